#include "session.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <brolvane/common/log.hpp>
#include <deque>
#include <set>

#include "vurn_proto/event_json.hpp"
#include "vurn_proto/frame.hpp"

namespace vurn_agent_ffi {

namespace log = brolvane::common::log;
using vurn_proto::AgentMsg;
using vurn_proto::ClientMsg;
using namespace boost::asio::experimental::awaitable_operators;

asio::awaitable<void> sleep_until_opt(std::optional<std::chrono::steady_clock::time_point> deadline) {
  asio::steady_timer t(co_await asio::this_coro::executor);
  t.expires_at(deadline ? *deadline : std::chrono::steady_clock::time_point::max());
  co_await t.async_wait(asio::use_awaitable);
}

namespace {

constexpr std::uint64_t kCapClipboard = vurn_net::kCapClipboard, kCapLoupe = vurn_net::kCapLoupe,
                        kCapDisplays = vurn_net::kCapDisplayList, kCapStreamConfig = vurn_net::kCapStreamConfig,
                        kCapAudio = vurn_net::kCapAudioOnRequest, kCapQuality = vurn_net::kCapQualityOptions,
                        kCapOpus = vurn_net::kCapOpus, kCapApproval = vurn_net::kCapNumericRejections;

// What a viewer holds down is let go for it once nothing at all came from it for
// kHeldSilence: the desktop repeats a held key by itself, and a held button drags on,
// while the viewer that would let go is gone or cut off. While it holds something its
// traffic is watched closely: over QUIC the connection's own keep-alive (every
// kHeldCheck) draws the viewer's acknowledgements; over the relay data transports the
// viewer sends a message of its own every kHeldCheck (and the host's pings, every
// kHeldCheck, draw answers from viewers that do not), each counted when it arrives.
constexpr std::chrono::milliseconds kHeldCheck{250};
constexpr std::chrono::milliseconds kHeldSilence{1000};
// Messages of the viewer that wait for the loop (which may be busy sending): past
// kIncomingDroppable those that the next one of their kind replaces are dropped, past
// kIncomingLimit the reader waits.
constexpr std::size_t kIncomingDroppable = 256;
constexpr std::size_t kIncomingLimit = 4096;

bool replaceable(const ClientMsg& msg) {
  if (auto* in = msg.get_if<ClientMsg::Input>()) return in->event.is<vurn_proto::InputEvent::MouseMove>();
  return msg.is<ClientMsg::Pong>() || msg.is<ClientMsg::NetworkStats>();
}

// One thing for the session loop to act on. Helper tasks ("pumps") wait on the session's
// sources and hand what they get to the loop through its inbox.
struct VideoCfgChanged {};
struct DisplaysChanged {};
struct TroubleChanged {};
struct AudioCfgChanged {};
struct VideoOut {
  FramePtr frame;
};
struct AudioOut {
  AudioPtr frame;
};
struct AudioEnded {};
struct ClipboardOut {
  TextPtr text;
};
struct LoupeOut {
  BytesPtr jpeg;
};
struct NotTypedOut {
  TextPtr text;
};
struct FromViewer {
  ClientMsg msg;
};
struct ReadEnded {};
struct EndSession {};  // a channel or cell the session depends on went away
struct Wake {};        // kick state changed (kick, resend, time limit, forced close)
struct Tick {};        // relay data transports: ping or silence check, every 2 s
struct Lost {};        // relay data transports: the transport reported its loss
using Item = std::variant<VideoCfgChanged, DisplaysChanged, TroubleChanged, AudioCfgChanged, VideoOut, AudioOut, AudioEnded,
                          ClipboardOut, LoupeOut, NotTypedOut, FromViewer, ReadEnded, EndSession, Wake, Tick, Lost>;
// How long after a viewer's text the desktop's word that it could not type some of it is
// taken for that text's (the desktop types it at once; opening its input may take a while).
constexpr std::chrono::seconds kTextNotTypedWindow{10};
using Inbox = asio::experimental::channel<void(boost::system::error_code, Item)>;

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(std::shared_ptr<AgentShared> agent, std::shared_ptr<ViewerLink> link, vurn_net::ClientHello hello,
          asio::strand<asio::any_io_executor> strand)
      : agent_(std::move(agent)), link_(std::move(link)), hello_(std::move(hello)), strand_(strand), inbox_(strand, 4) {}

  ~Session() { stop_pumps(); }

  asio::awaitable<void> run(bool opening_sent);
  // The agent is stopping: release what the session holds without further messages.
  void abandon() {
    ended_ = true;
    stop_pumps();
    audio_.reset();
    subs.reset();
  }

  // Lets go of everything the viewer holds down: its releases go to the application as
  // its own input would, those of keys and buttons no other viewer holds.
  void release_held() {
    auto [keys, buttons] = held_.take_all();
    for (auto code : keys) release_key(code);
    for (auto button : buttons) release_button(button);
  }

  std::unique_ptr<ViewerSubscriptions> subs;
  // Taken when the viewer arrives, before it is reported, so nothing sent after
  // "connected" is missed.
  std::optional<async::FanOutReceiver<TextPtr>> clipboard_rx;
  std::optional<async::FanOutReceiver<BytesPtr>> loupe_rx;
  std::optional<async::FanOutReceiver<KickOrder>> kick_rx;

 private:
  bool may_stream() const { return agent_->approval->may_stream(hello_.session_key); }
  bool cap(std::uint64_t bit) const { return (hello_.caps & bit) != 0; }

  // Starts a pump on the session's strand; it is stopped when the session ends.
  template <class F>
  std::shared_ptr<asio::cancellation_signal> spawn(F&& body) {
    auto sig = std::make_shared<asio::cancellation_signal>();
    pumps_.push_back(sig);
    asio::co_spawn(strand_, std::forward<F>(body),
                   asio::bind_cancellation_slot(sig->slot(), [sig](std::exception_ptr) {}));
    return sig;
  }
  // A pump of a fan-out: each entry goes to the loop as the item `wrap` makes of it; the
  // session ends when the fan-out closes.
  template <class T, class Wrap>
  void pump(async::FanOutReceiver<T> rx, Wrap wrap) {
    spawn([self = shared_from_this(), rx = std::move(rx), wrap]() mutable -> asio::awaitable<void> {
      for (;;) {
        auto r = co_await rx.recv();
        if (r) {
          Item item = wrap(std::move(*r));
          co_await self->post(std::move(item));
        } else if (std::holds_alternative<async::Closed>(r.error())) {
          break;
        }
      }
      co_await self->post(EndSession{});
    });
  }
  void stop_pump(const std::shared_ptr<asio::cancellation_signal>& sig) {
    if (!sig || agent_->tearing_down->load()) return;
    asio::dispatch(strand_, [sig] { sig->emit(asio::cancellation_type::terminal); });
  }
  void stop_pumps() {
    for (auto& s : pumps_) stop_pump(s);
    pumps_.clear();
  }
  void wake() { inbox_.try_send(boost::system::error_code{}, Item{Wake{}}); }
  // Not a coroutine; callers name what they post (g++ 12 destroys temporaries of a
  // co_await expression twice).
  auto post(Item item) { return inbox_.async_send({}, std::move(item), asio::use_awaitable); }

  void start_pumps();
  void start_audio_pumps();
  void start_kick(const char* reason);
  // The viewer's input on its way to the application, with what it holds noted.
  void forward_input(const vurn_proto::InputEvent& event);
  // What the viewer held is let go on the desktop, unless another viewer holds it too.
  void release_key(std::uint16_t code);
  void release_button(vurn_proto::MouseButton button);
  // Wakes the watch of what the viewer holds.
  void held_changed() { held_wake_.try_send(boost::system::error_code{}); }
  asio::awaitable<void> watch_held();
  // Callers pass named values: g++ 12 destroys temporaries of a co_await expression twice.
  asio::awaitable<bool> send_ctrl(AgentMsg msg);
  asio::awaitable<void> handle(Item& item);
  asio::awaitable<void> on_tick();
  asio::awaitable<void> dispatch_msg(ClientMsg& msg);
  asio::awaitable<void> send_video_config();
  asio::awaitable<void> handle_flags();
  void set_audio(bool on);
  static bool rate_ok(std::optional<std::chrono::steady_clock::time_point>& last, std::chrono::milliseconds interval);

  std::shared_ptr<AgentShared> agent_;
  std::shared_ptr<ViewerLink> link_;
  vurn_net::ClientHello hello_;
  asio::strand<asio::any_io_executor> strand_;
  Inbox inbox_;
  std::vector<std::shared_ptr<asio::cancellation_signal>> pumps_;

  std::unique_ptr<AudioSub> audio_;
  std::shared_ptr<asio::cancellation_signal> audio_pump_, audio_cfg_pump_;
  bool view_only_ = false;
  // The viewer was told why the picture does not come.
  bool trouble_told_ = false;
  // When the viewer last sent text to type.
  std::optional<std::chrono::steady_clock::time_point> last_text_;
  // When the last message from the viewer arrived, and the ping counter.
  std::chrono::steady_clock::time_point last_activity_ = std::chrono::steady_clock::now();
  std::uint64_t pings_ = 0;
  HeldInput held_;
  asio::experimental::channel<void(boost::system::error_code)> held_wake_{strand_, 1};
  bool ping_due_ = false;  // the viewer holds something: the loop pings it (relay data transports)
  // The viewer's messages as they arrived, for the loop; whether its side has ended.
  std::deque<ClientMsg> incoming_;
  bool read_ended_ = false;
  bool ended_ = false;
  // Kick state, shared with the kick timeline task (same strand).
  bool kick_due_ = false;
  const char* kick_reason_ = "disconnected by host";
  int resends_due_ = 0;
  bool kicking_ = false;
  bool force_closed_ = false;
  std::optional<std::chrono::steady_clock::time_point> last_stats_, last_keyframe_;
};

bool Session::rate_ok(std::optional<std::chrono::steady_clock::time_point>& last, std::chrono::milliseconds interval) {
  auto now = std::chrono::steady_clock::now();
  if (last && now - *last < interval) return false;
  last = now;
  return true;
}

asio::awaitable<bool> Session::send_ctrl(AgentMsg msg) { co_return co_await link_->send_msg(std::move(msg)); }

void Session::start_pumps() {
  auto self = shared_from_this();
  // Configuration cells: their current values go out first, then every change.
  spawn([self, rx = agent_->video_cfg->subscribe()]() mutable -> asio::awaitable<void> {
    co_await self->post(VideoCfgChanged{});
    while (co_await rx.changed()) co_await self->post(VideoCfgChanged{});
    co_await self->post(EndSession{});
  });
  spawn([self, rx = agent_->display_list->subscribe()]() mutable -> asio::awaitable<void> {
    co_await self->post(DisplaysChanged{});
    while (co_await rx.changed()) co_await self->post(DisplaysChanged{});
    co_await self->post(EndSession{});
  });
  spawn([self, rx = agent_->picture_trouble->subscribe()]() mutable -> asio::awaitable<void> {
    co_await self->post(TroubleChanged{});
    while (co_await rx.changed()) co_await self->post(TroubleChanged{});
    co_await self->post(EndSession{});
  });
  // The session's video queue.
  spawn([self, queue = subs->queue()]() mutable -> asio::awaitable<void> {
    for (;;) {
      auto f = co_await queue.pop();
      if (!f) break;
      Item item = VideoOut{std::move(*f)};
        co_await self->post(std::move(item));
    }
    co_await self->post(EndSession{});
  });
  // Host clipboard, magnifier tiles and text the desktop could not type; entries missed
  // while behind are simply lost.
  pump(std::move(*clipboard_rx), [](TextPtr text) { return Item{ClipboardOut{std::move(text)}}; });
  pump(std::move(*loupe_rx), [](BytesPtr jpeg) { return Item{LoupeOut{std::move(jpeg)}}; });
  pump(agent_->not_typed->subscribe(), [](TextPtr text) { return Item{NotTypedOut{std::move(text)}}; });
  // Kicks are acted on here, not in the loop: the kick timeline must run even while the
  // loop is stuck writing to a viewer that stopped reading.
  spawn([self, rx = std::move(*kick_rx)]() mutable -> asio::awaitable<void> {
    for (;;) {
      auto r = co_await rx.recv();
      if (r) {
        if (r->key == 0 || r->key == self->hello_.session_key) self->start_kick(r->reason);
      } else if (std::holds_alternative<async::Closed>(r.error())) {
        break;
      }
    }
    co_await self->post(EndSession{});
  });
  // Revocation of this session's share link.
  if (hello_.guest) {
    spawn([self, rx = agent_->revocations->subscribe()]() mutable -> asio::awaitable<void> {
      do {
        if (self->agent_->share->is_revoked(self->hello_.guest->link_id)) {
          self->start_kick("disconnected by host");
          co_return;
        }
      } while (co_await rx.changed());
    });
  }
  // Share-link time limit.
  if (hello_.guest && hello_.guest->max_seconds != 0) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(hello_.guest->max_seconds);
    spawn([self, deadline]() -> asio::awaitable<void> {
      co_await sleep_until_opt(deadline);
      self->start_kick("share link time limit reached");
    });
  }
  // The viewer's messages (undecodable ones are skipped by the transport). They count as
  // heard from it when they arrive and are read on while the loop is busy sending: they
  // wait for it in `incoming_`.
  spawn([self]() -> asio::awaitable<void> {
    asio::steady_timer room(self->strand_);
    for (;;) {
      while (self->incoming_.size() >= kIncomingLimit) {
        room.expires_after(std::chrono::milliseconds(20));
        co_await room.async_wait(asio::use_awaitable);
      }
      auto msg = co_await self->link_->recv();
      if (!msg) break;
      self->last_activity_ = std::chrono::steady_clock::now();
      if (self->incoming_.size() >= kIncomingDroppable && replaceable(*msg)) continue;
      self->incoming_.push_back(std::move(*msg));
      self->wake();
    }
    self->read_ended_ = true;
    self->wake();
  });
  // What the viewer holds: watched while it does, let go of after silence. This runs
  // beside the loop, so a loop stuck writing to a viewer that went does not keep it.
  spawn([self]() -> asio::awaitable<void> { co_await self->watch_held(); });
  if (link_->relayed()) {
    // Pings and the silence check every 2 s, the first at once; the transport's loss.
    spawn([self]() -> asio::awaitable<void> {
      asio::steady_timer t(self->strand_);
      for (;;) {
        co_await self->post(Tick{});
        t.expires_after(std::chrono::seconds(2));
        co_await t.async_wait(asio::use_awaitable);
      }
    });
    spawn([self]() -> asio::awaitable<void> {
      co_await self->link_->lost();
      co_await self->post(Lost{});
    });
  }
}

// Kicked at once, then three resends 700 ms apart, then the connection is closed. The
// close also fails a write that is stuck on a viewer that stopped reading, so a kick, a
// revocation or a time limit always ends the session.
void Session::start_kick(const char* reason) {
  kick_due_ = true;
  kick_reason_ = reason;
  agent_->last_kicked->store(hello_.session_key);
  wake();
  if (kicking_) return;
  kicking_ = true;
  auto self = shared_from_this();
  spawn([self]() -> asio::awaitable<void> {
    asio::steady_timer t(self->strand_);
    for (int i = 0; i < 3; ++i) {
      t.expires_after(kKickResendInterval);
      co_await t.async_wait(asio::use_awaitable);
      self->resends_due_ += 1;
      self->wake();
    }
    t.expires_after(kKickResendInterval);
    co_await t.async_wait(asio::use_awaitable);
    if (self->ended_) co_return;
    log::warn(self->link_->label(), "viewer ignored Kicked; force-closing");
    // The close also fails a write that is stuck on a viewer that stopped reading.
    t.expires_after(std::chrono::seconds(2));
    (void)co_await (self->link_->close() || t.async_wait(asio::use_awaitable));
    self->force_closed_ = true;
    self->wake();
  });
}

void Session::start_audio_pumps() {
  auto self = shared_from_this();
  // The pump holds the receiver: cancelled, it still finishes the wait it was in after the
  // session has let go of the subscription.
  audio_pump_ = spawn([self, rx = audio_->receiver()]() -> asio::awaitable<void> {
    for (;;) {
      auto r = co_await rx->recv();
      if (r) {
        Item item = AudioOut{std::move(*r)};
        co_await self->post(std::move(item));
      } else if (std::holds_alternative<async::Closed>(r.error())) {
        break;
      }
    }
    co_await self->post(AudioEnded{});
  });
  audio_cfg_pump_ = spawn([self, rx = agent_->audio_cfg->subscribe()]() mutable -> asio::awaitable<void> {
    while (co_await rx.changed()) co_await self->post(AudioCfgChanged{});
  });
}

void Session::set_audio(bool on) {
  if (on) {
    bool wish = cap(kCapOpus) && opus_negotiation_enabled();
    audio_ = agent_->audio->acquire(wish);
    start_audio_pumps();
  } else {
    // The pump is stopped and the subscription released at once.
    if (audio_pump_) audio_pump_->emit(asio::cancellation_type::terminal);
    if (audio_cfg_pump_) audio_cfg_pump_->emit(asio::cancellation_type::terminal);
    std::erase(pumps_, audio_pump_);
    std::erase(pumps_, audio_cfg_pump_);
    audio_pump_.reset();
    audio_cfg_pump_.reset();
    audio_.reset();
    link_->audio_stopped();
  }
}

asio::awaitable<void> Session::send_video_config() {
  auto cfgs = agent_->video_cfg->get();
  auto ids = subs->ids();
  if (cap(kCapStreamConfig)) {
    for (auto id : ids) {
      auto it = cfgs.find(id);
      if (it == cfgs.end()) continue;
      AgentMsg m = AgentMsg::StreamConfig{id, vurn_proto::Codec::H264, it->second.width, it->second.height};
      if (!co_await send_ctrl(std::move(m))) {
        ended_ = true;
        co_return;
      }
    }
    co_return;
  }
  if (ids.empty()) co_return;
  std::uint32_t id = subs->subscribed(0) ? 0 : ids.front();  // ids are in ascending order
  auto it = cfgs.find(id);
  if (it == cfgs.end()) co_return;
  AgentMsg m = AgentMsg::VideoConfig{vurn_proto::Codec::H264, it->second.width, it->second.height};
  if (!co_await send_ctrl(std::move(m)))
    ended_ = true;
}

asio::awaitable<void> Session::handle_flags() {
  if (force_closed_) {
    ended_ = true;
    co_return;
  }
  if (kick_due_) {
    kick_due_ = false;
    resends_due_ = 0;
    AgentMsg m = AgentMsg::Kicked{kick_reason_};
    (void)co_await send_ctrl(std::move(m));
  }
  while (resends_due_ > 0 && !force_closed_) {
    resends_due_ -= 1;
    AgentMsg m = AgentMsg::Kicked{"disconnected by host"};
    (void)co_await send_ctrl(std::move(m));
  }
  if (force_closed_) ended_ = true;
  if (ping_due_ && !ended_) {
    ping_due_ = false;
    AgentMsg ping = AgentMsg::Ping{++pings_};
    (void)co_await send_ctrl(std::move(ping));
  }
}

asio::awaitable<void> Session::dispatch_msg(ClientMsg& msg) {
  auto& ev = agent_->events;
  // A viewer still waiting for approval may not reach the application with input,
  // clipboard text or microphone audio.
  bool gated = view_only_ || agent_->approval->is_pending(hello_.session_key);
  std::visit(
      [&](auto& m) {
        using M = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<M, ClientMsg::Resize>) {
          ev.try_push(event_resize(m.width, m.height, m.scale));
        } else if constexpr (std::is_same_v<M, ClientMsg::SelectDisplay>) {
          subs->select(m.id);
        } else if constexpr (std::is_same_v<M, ClientMsg::Input>) {
          if (!gated) forward_input(m.event);
        } else if constexpr (std::is_same_v<M, ClientMsg::Clipboard>) {
          if (!gated) ev.try_push(event_clipboard(m.text));
        } else if constexpr (std::is_same_v<M, ClientMsg::NetworkStats>) {
          if (rate_ok(last_stats_, std::chrono::milliseconds(250))) ev.try_push(event_network_stats(m.fps, m.gap));
        } else if constexpr (std::is_same_v<M, ClientMsg::RequestKeyframe>) {
          if (rate_ok(last_keyframe_, std::chrono::milliseconds(500))) ev.try_push(event_request_keyframe());
        } else if constexpr (std::is_same_v<M, ClientMsg::SetQuality>) {
          ev.try_push(event_set_quality(m.level, m.auto_));
        } else if constexpr (std::is_same_v<M, ClientMsg::SetLoupe>) {
          ev.try_push(event_set_loupe(m.on, m.region));
        } else if constexpr (std::is_same_v<M, ClientMsg::SubscribeDisplay>) {
          subs->subscribe(m.id);
        } else if constexpr (std::is_same_v<M, ClientMsg::UnsubscribeDisplay>) {
          subs->unsubscribe(m.id);
        } else if constexpr (std::is_same_v<M, ClientMsg::SetInputDisplay>) {
          ev.try_push(event_set_input_display(m.id));
        } else if constexpr (std::is_same_v<M, ClientMsg::SetMic>) {
          if (!gated) ev.try_push(event_set_mic(m.on));
        } else if constexpr (std::is_same_v<M, ClientMsg::MicConfig>) {
          if (!gated) ev.try_push(event_mic_config(m.sample_rate, m.channels, m.asc));
        } else if constexpr (std::is_same_v<M, ClientMsg::MicFrame>) {
          if (!gated) ev.try_push(event_mic_frame(m.frame.pts, m.frame.data));
        }
        // Hello and Pong change nothing; SetAudio below.
      },
      msg.value);
  if (auto* a = std::get_if<ClientMsg::SetAudio>(&msg.value)) {
    if (!cap(kCapAudio) || a->on == (audio_ != nullptr)) co_return;
    set_audio(a->on);
    if (a->on) {
      if (auto cfg = agent_->audio_cfg->get()) {
        AgentMsg m = AgentMsg::AudioConfig{cfg->codec, cfg->sample_rate, cfg->channels, cfg->config};
        if (!co_await send_ctrl(std::move(m))) ended_ = true;
      }
    }
  }
}

asio::awaitable<void> Session::handle(Item& item) {
  if (std::holds_alternative<VideoCfgChanged>(item)) {
    co_await send_video_config();
  } else if (std::holds_alternative<DisplaysChanged>(item)) {
    auto list = agent_->display_list->get();
    if (list && cap(kCapDisplays)) {
      AgentMsg m = AgentMsg::Displays{list->displays, list->active};
      if (!co_await send_ctrl(std::move(m))) ended_ = true;
    }
  } else if (std::holds_alternative<TroubleChanged>(item)) {
    // Why the picture does not come; once told, that it comes again (an empty text).
    std::string trouble = agent_->picture_trouble->get();
    if (trouble.empty() && !trouble_told_) co_return;
    trouble_told_ = !trouble.empty();
    AgentMsg m = AgentMsg::Error{std::move(trouble)};
    (void)co_await send_ctrl(std::move(m));
  } else if (std::holds_alternative<AudioCfgChanged>(item)) {
    if (!audio_) co_return;
    if (auto cfg = agent_->audio_cfg->get()) {
      AgentMsg m = AgentMsg::AudioConfig{cfg->codec, cfg->sample_rate, cfg->channels, cfg->config};
      if (!co_await send_ctrl(std::move(m))) ended_ = true;
    }
  } else if (auto* v = std::get_if<VideoOut>(&item)) {
    if (!may_stream()) co_return;
    if (!co_await link_->send_video(v->frame)) ended_ = true;
  } else if (auto* a = std::get_if<AudioOut>(&item)) {
    if (!audio_ || !may_stream()) co_return;
    if (!co_await link_->send_audio(a->frame)) ended_ = true;
  } else if (std::holds_alternative<AudioEnded>(item)) {
    if (audio_) set_audio(false);
  } else if (auto* c = std::get_if<ClipboardOut>(&item)) {
    if (cap(kCapClipboard) && may_stream()) {
      AgentMsg m = AgentMsg::Clipboard{*c->text};
      if (!co_await send_ctrl(std::move(m))) ended_ = true;
    }
  } else if (auto* l = std::get_if<LoupeOut>(&item)) {
    if (cap(kCapLoupe) && may_stream()) {
      AgentMsg m = AgentMsg::LoupeTile{*l->jpeg};
      if (!co_await send_ctrl(std::move(m))) ended_ = true;
    }
  } else if (auto* n = std::get_if<NotTypedOut>(&item)) {
    const bool typedLately = last_text_ && std::chrono::steady_clock::now() - *last_text_ < kTextNotTypedWindow;
    if (cap(kCapApproval) && typedLately) {
      AgentMsg m = AgentMsg::Rejected{vurn_net::kRejectTextNotTyped, *n->text};
      if (!co_await send_ctrl(std::move(m))) ended_ = true;
    }
  } else if (auto* m = std::get_if<FromViewer>(&item)) {
    // Over the relay data transports a second Hello ends the session.
    if (link_->relayed() && m->msg.is<ClientMsg::Hello>()) {
      ended_ = true;
      co_return;
    }
    co_await dispatch_msg(m->msg);
  } else if (std::holds_alternative<ReadEnded>(item)) {
    subs->set_stop_now(link_->closed_by_viewer());
    ended_ = true;
  } else if (std::holds_alternative<Tick>(item)) {
    co_await on_tick();
  } else if (std::holds_alternative<Lost>(item)) {
    log::warn(link_->label(), "relay connection dropped; ending session");
    ended_ = true;
  } else if (std::holds_alternative<EndSession>(item)) {
    ended_ = true;
  }
}

void Session::forward_input(const vurn_proto::InputEvent& event) {
  using E = vurn_proto::InputEvent;
  using Kind = DesktopHolds::Kind;
  auto& ev = agent_->events;
  auto& holds = *agent_->holds;
  const std::uint64_t me = hello_.session_key;
  const auto now = std::chrono::steady_clock::now();
  // A press the queue has no room for is lost, and nothing more is held for it; the release
  // of what is held must never be lost.
  if (auto* k = event.get_if<E::KeyDown>()) {
    if (!ev.try_push(event_input(event))) return;
    held_.key_down(k->keycode, now);
    holds.press(Kind::key, k->keycode, me);
    held_changed();
  } else if (auto* u = event.get_if<E::KeyUp>()) {
    if (held_.key_up(u->keycode, now)) {
      if (holds.release(Kind::key, u->keycode, me)) ev.push_past_limit(event_input(event));
      held_changed();
    } else if (!holds.held(Kind::key, u->keycode)) {
      ev.try_push(event_input(event));  // held by no one: the desktop makes nothing of it
    }
  } else if (auto* d = event.get_if<E::MouseDown>()) {
    if (!ev.try_push(event_input(event))) return;
    held_.button_down(d->button);
    holds.press(Kind::button, static_cast<std::uint32_t>(d->button), me);
    held_changed();
  } else if (auto* b = event.get_if<E::MouseUp>()) {
    if (held_.button_up(b->button)) {
      if (holds.release(Kind::button, static_cast<std::uint32_t>(b->button), me)) ev.push_past_limit(event_input(event));
      held_changed();
    } else if (!holds.held(Kind::button, static_cast<std::uint32_t>(b->button))) {
      ev.try_push(event_input(event));
    }
  } else {
    if (event.is<E::Text>()) last_text_ = now;
    ev.try_push(event_input(event));
  }
}

void Session::release_key(std::uint16_t code) {
  if (agent_->holds->release(DesktopHolds::Kind::key, code, hello_.session_key))
    agent_->events.push_past_limit(event_input(vurn_proto::InputEvent::KeyUp{code, 0}));
}

void Session::release_button(vurn_proto::MouseButton button) {
  if (agent_->holds->release(DesktopHolds::Kind::button, static_cast<std::uint32_t>(button), hello_.session_key))
    agent_->events.push_past_limit(event_input(vurn_proto::InputEvent::MouseUp{button}));
}

asio::awaitable<void> Session::watch_held() {
  using Clock = std::chrono::steady_clock;
  asio::steady_timer t(strand_);
  bool watching = false;  // the transport is told to keep the viewer's traffic coming
  Clock::time_point next_ping{};
  for (;;) {
    const auto now = Clock::now();
    for (auto code : held_.take_stopped_repeats(now)) {
      log::info(link_->label(), "the viewer's repeats of key {} stopped; letting go of it", code);
      release_key(code);
    }
    std::optional<Clock::time_point> wake_at;
    if (!held_.empty()) {
      const auto heard = std::max(last_activity_, link_->last_heard());
      if (now - heard >= kHeldSilence) {
        log::info(link_->label(), "viewer silent {}ms; letting go of the keys and buttons it holds",
                  std::chrono::duration_cast<std::chrono::milliseconds>(now - heard).count());
        release_held();
        continue;
      }
      wake_at = heard + kHeldSilence;
      if (link_->relayed()) {
        if (now >= next_ping) {
          ping_due_ = true;
          wake();
          next_ping = now + kHeldCheck;
        }
        wake_at = std::min(*wake_at, next_ping);
      }
      if (auto stop = held_.next_repeat_stop()) wake_at = std::min(*wake_at, *stop);
    }
    if (watching != !held_.empty()) {
      watching = !held_.empty();
      link_->watch_closely(watching);
    }
    t.expires_at(wake_at ? *wake_at : Clock::time_point::max());
    (void)co_await (t.async_wait(asio::use_awaitable) || held_wake_.async_receive(asio::use_awaitable));
  }
}

asio::awaitable<void> Session::on_tick() {
  const auto silent = std::chrono::steady_clock::now() - last_activity_;
  if (silent <= std::chrono::seconds(8)) {
    AgentMsg ping = AgentMsg::Ping{++pings_};
    (void)co_await send_ctrl(std::move(ping));
    co_return;
  }
  log::warn(link_->label(), "viewer silent {}s — ending session",
            std::chrono::duration_cast<std::chrono::seconds>(silent).count());
  asio::steady_timer limit(strand_, std::chrono::seconds(2));
  (void)co_await (link_->close() || limit.async_wait(asio::use_awaitable));
  ended_ = true;
}

asio::awaitable<void> Session::run(bool opening_sent) {
  view_only_ = hello_.guest && hello_.guest->view_only;
  if (!opening_sent) {
    if (cap(kCapQuality)) {
      AgentMsg m = AgentMsg::QualityOptions{agent_quality_options()};
      (void)co_await send_ctrl(std::move(m));
    }
    if (agent_->approval->is_pending(hello_.session_key) && cap(kCapApproval)) {
      AgentMsg m = AgentMsg::PendingApproval{};
      (void)co_await send_ctrl(std::move(m));
    }
  }
  start_pumps();
  while (!ended_) {
    co_await handle_flags();
    if (ended_) break;
    // The viewer's messages first, in the order they came; its end after them.
    if (!incoming_.empty() || read_ended_) {
      Item next = incoming_.empty() ? Item{ReadEnded{}} : Item{FromViewer{std::move(incoming_.front())}};
      if (!incoming_.empty()) incoming_.pop_front();
      co_await handle(next);
      continue;
    }
    auto [ec, item] = co_await inbox_.async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) break;
    co_await handle(item);
  }
  ended_ = true;
  stop_pumps();
  audio_.reset();
}

// The QUIC transport: control messages on the control stream, video and audio on
// unidirectional streams opened on first use.
class QuicLink final : public ViewerLink {
 public:
  explicit QuicLink(vurn_net::AgentConn::Parts parts)
      : tx_(std::move(parts.tx)), rx_(std::move(parts.rx)), conn_(std::move(parts.conn)),
        endpoint_(std::move(parts.endpoint)) {}

  const char* label() const override { return "quic"; }
  bool relayed() const override { return false; }
  asio::awaitable<bool> send_msg(AgentMsg msg) override {
    auto r = co_await tx_.send(msg);
    co_return r.has_value();
  }
  asio::awaitable<bool> send_video(FramePtr frame) override { co_return co_await send_media(video_tx_, *frame); }
  asio::awaitable<bool> send_audio(AudioPtr frame) override {
    // The viewer takes the first unidirectional stream for video and the second for audio,
    // whatever order their bytes arrive in: audio that comes before any video frame first
    // opens the (still empty) video stream, so that it holds the lower stream id.
    if (!video_tx_.valid()) {
      auto s = co_await conn_.open_uni();
      if (!s) co_return false;
      video_tx_ = std::move(*s);
    }
    co_return co_await send_media(audio_tx_, *frame);
  }
  void audio_stopped() override {
    // The next audio subscription opens a new stream.
    if (audio_tx_.valid()) audio_tx_.finish();
    audio_tx_ = vurn_net::SendStream{};
  }
  asio::awaitable<std::optional<ClientMsg>> recv() override {
    auto msg = co_await rx_.recv();
    if (msg) co_return std::move(*msg);
    by_viewer_ = vurn_net::is_application_close(conn_);
    co_return std::nullopt;
  }
  // The end of a QUIC viewer shows in its reads.
  asio::awaitable<void> lost() override { co_await sleep_until_opt(std::nullopt); }
  bool closed_by_viewer() const override { return by_viewer_; }
  std::chrono::steady_clock::time_point last_heard() const override { return conn_.stats().last_received; }
  // The connection's keep-alive draws the viewer's acknowledgements; the protocol's pings
  // are not for QUIC viewers.
  void watch_closely(bool on) override {
    conn_.set_keep_alive(on ? std::optional<std::chrono::milliseconds>(kHeldCheck) : std::nullopt);
  }
  asio::awaitable<void> close() override {
    conn_.close(0, "kicked");
    co_return;
  }

 private:
  template <class Frame>
  asio::awaitable<bool> send_media(vurn_net::SendStream& stream, const Frame& frame) {
    auto bytes = vurn_proto::encode_frame(frame);
    if (!bytes) co_return false;  // over the frame limit
    if (!stream.valid()) {
      auto s = co_await conn_.open_uni();
      if (!s) co_return false;
      stream = std::move(*s);
    }
    auto r = co_await vurn_net::write_encoded_frame(stream, *bytes);
    co_return r.has_value();
  }

  vurn_net::AgentCtrlTx tx_;
  vurn_net::AgentCtrlRx rx_;
  vurn_net::Connection conn_;
  std::optional<vurn_net::Endpoint> endpoint_;
  vurn_net::SendStream video_tx_, audio_tx_;
  bool by_viewer_ = false;
};

}  // namespace

namespace {
// Approval and kicks name sessions by their key: a second live connection with the same
// key would share the first one's approval. The table's lock is held.
bool key_free_locked(const SessionTable& table, std::uint64_t key) { return key != 0 && !table.map.count(key); }
}  // namespace

bool enter_session(AgentShared& agent, std::uint64_t key, std::optional<std::uint64_t> link) {
  std::lock_guard lk(agent.sessions->mu);
  if (!key_free_locked(*agent.sessions, key)) return false;
  agent.sessions->map[key] = SessionInfo{link};
  return true;
}

bool quic_session_admissible(const AgentShared& agent, std::uint64_t key) {
  const std::uint64_t kicked = agent.last_kicked->load();
  if (kicked != 0 && kicked == key) return true;
  std::lock_guard lk(agent.sessions->mu);
  return key_free_locked(*agent.sessions, key);
}

asio::awaitable<void> serve_admitted(std::shared_ptr<AgentShared> agent, std::shared_ptr<ViewerLink> link,
                                     vurn_net::ClientHello hello, SessionReceivers receivers, bool opening_sent,
                                     asio::strand<asio::any_io_executor> strand) {
  const std::uint64_t key = hello.session_key;
  std::optional<std::uint64_t> link_id;
  if (hello.guest) link_id = hello.guest->link_id;
  agent->viewer_connected->store(true, std::memory_order_release);
  agent->events.push_past_limit(event_connected(hello.name, hello.width, hello.height, hello.scale, key, link_id));
  if (link->relayed()) log::info(link->label(), "viewer connected; streaming video over relay");

  auto session = std::make_shared<Session>(agent, link, hello, strand);
  session->clipboard_rx.emplace(std::move(receivers.clipboard));
  session->loupe_rx.emplace(std::move(receivers.loupe));
  session->kick_rx.emplace(std::move(receivers.kicks));
  session->subs = std::make_unique<ViewerSubscriptions>(agent->displays, agent->events, strand, agent->tearing_down);
  session->subs->subscribe(0);

  // Cancellation (agent stopping) unwinds from here: the session's structures are
  // released, no "disconnected" is written and the table entry stays.
  struct Abandon {
    std::shared_ptr<Session> s;
    ~Abandon() {
      if (s) s->abandon();
    }
  } abandon{session};
  co_await session->run(opening_sent);
  abandon.s.reset();
  // Whatever way the session ended, nothing the viewer held stays held.
  session->release_held();

  agent->approval->revoke(key);
  {
    std::lock_guard lk(agent->sessions->mu);
    agent->sessions->map.erase(key);
    if (agent->sessions->map.empty()) agent->viewer_connected->store(false, std::memory_order_release);
  }
  agent->events.push_past_limit(event_disconnected(key, link_id));
  session->subs.reset();
}

asio::awaitable<void> run_quic_session(std::shared_ptr<AgentShared> agent, vurn_net::AgentConn viewer,
                                       asio::strand<asio::any_io_executor> strand) {
  vurn_net::ClientHello hello = viewer.hello;
  const std::uint64_t key = hello.session_key;
  std::optional<std::uint64_t> link_id;
  if (hello.guest) link_id = hello.guest->link_id;
  auto parts = std::move(viewer).split();
  auto receivers = SessionReceivers::take(*agent);

  std::uint64_t kicked = agent->last_kicked->load();
  if (kicked != 0 && kicked == key) {
    const AgentMsg kicked_msg = AgentMsg::Kicked{"disconnected by host"};
    (void)co_await parts.tx.send(kicked_msg);
    // Give the message a moment to reach the viewer before the connection goes.
    parts.tx.stream().finish();
    asio::steady_timer limit(strand, std::chrono::seconds(1));
    (void)co_await (parts.tx.stream().flushed() || limit.async_wait(asio::use_awaitable));
    co_return;
  }
  if (!enter_session(*agent, key, link_id)) {
    parts.conn.close(1, "handshake failed");
    co_return;
  }
  auto link = std::make_shared<QuicLink>(std::move(parts));
  co_await serve_admitted(std::move(agent), std::move(link), std::move(hello), std::move(receivers), false, strand);
}

}  // namespace vurn_agent_ffi
