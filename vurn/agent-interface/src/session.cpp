#include "session.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <brolvane/common/log.hpp>

#include "vurn_proto/event_json.hpp"
#include "vurn_proto/frame.hpp"

namespace vurn_agent_ffi {

namespace log = brolvane::common::log;
using vurn_proto::AgentMsg;
using vurn_proto::ClientMsg;

asio::awaitable<void> sleep_until_opt(std::optional<std::chrono::steady_clock::time_point> deadline) {
  asio::steady_timer t(co_await asio::this_coro::executor);
  if (deadline) {
    t.expires_at(*deadline);
  } else {
    t.expires_at(std::chrono::steady_clock::time_point::max());
  }
  co_await t.async_wait(asio::use_awaitable);
}

namespace {

constexpr std::uint64_t kCapClipboard = 1, kCapLoupe = 2, kCapDisplays = 8, kCapStreamConfig = 16,
                        kCapAudio = 32, kCapQuality = 128, kCapOpus = 256, kCapApproval = 512;

// One thing for the session loop to act on.
struct VideoCfgChanged {};
struct DisplaysChanged {};
struct AudioCfgChanged {};
struct VideoOut {
  FramePtr frame;
};
struct AudioOut {
  std::shared_ptr<const vurn_proto::AudioFrame> frame;
};
struct AudioEnded {};
struct ClipboardOut {
  std::shared_ptr<const std::string> text;
};
struct LoupeOut {
  std::shared_ptr<const std::vector<std::uint8_t>> jpeg;
};
struct FromViewer {
  ClientMsg msg;
};
struct ReadEnded {
  bool application_close = false;
};
struct EndSession {};  // a channel or cell the session depends on went away
struct Wake {};        // flags changed (kick, resend, time limit, forced close)
using Item = std::variant<VideoCfgChanged, DisplaysChanged, AudioCfgChanged, VideoOut, AudioOut, AudioEnded,
                          ClipboardOut, LoupeOut, FromViewer, ReadEnded, EndSession, Wake>;
using Inbox = asio::experimental::channel<void(boost::system::error_code, Item)>;

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(std::shared_ptr<AgentShared> agent, QuicViewer v, asio::strand<asio::any_io_executor> strand)
      : agent_(std::move(agent)), conn_(std::move(v.conn)), ctrl_tx_(std::move(v.ctrl_tx)),
        ctrl_rx_(std::move(v.ctrl_rx)), hello_(std::move(v.hello)), keep_(std::move(v.keep)), strand_(strand),
        inbox_(strand, 4) {}

  ~Session() { stop_pumps(); }

  asio::awaitable<void> run();
  void abandon() {
    ended_ = true;
    stop_pumps();
    audio_.reset();
    subs.reset();
  }

 private:
  bool may_stream() const { return agent_->approval->may_stream(hello_.session_key); }
  bool cap(std::uint64_t bit) const { return (hello_.caps & bit) != 0; }

  // Starts a helper task on the session's strand; it is stopped when the session ends.
  template <class F>
  std::shared_ptr<asio::cancellation_signal> spawn(F&& body) {
    auto sig = std::make_shared<asio::cancellation_signal>();
    pumps_.push_back(sig);
    asio::co_spawn(strand_, std::forward<F>(body), asio::bind_cancellation_slot(sig->slot(), [sig](std::exception_ptr) {}));
    return sig;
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

  void start_pumps();
  void start_audio_pumps();
  void start_kick(const char* reason);
  asio::awaitable<bool> send_ctrl(const AgentMsg& msg);
  asio::awaitable<bool> send_media(vurn_net::SendStream& stream, std::span<const std::uint8_t> frame);
  asio::awaitable<void> handle(Item& item);
  asio::awaitable<void> dispatch_msg(ClientMsg& msg);
  asio::awaitable<void> send_video_config();
  asio::awaitable<void> handle_flags();
  void set_audio(bool on);
  static bool rate_ok(std::optional<std::chrono::steady_clock::time_point>& last, std::chrono::milliseconds interval);

  std::shared_ptr<AgentShared> agent_;
  vurn_net::Connection conn_;
  vurn_net::SendStream ctrl_tx_;
  vurn_net::RecvStream ctrl_rx_;
  ViewerHello hello_;
  std::shared_ptr<void> keep_;
  asio::strand<asio::any_io_executor> strand_;
  Inbox inbox_;
  std::vector<std::shared_ptr<asio::cancellation_signal>> pumps_;

 public:
  std::unique_ptr<ViewerSubscriptions> subs;

 private:
  std::shared_ptr<AudioSub> audio_;
  std::shared_ptr<asio::cancellation_signal> audio_pump_, audio_cfg_pump_;
  vurn_net::SendStream video_tx_, audio_tx_;
  bool view_only_ = false;
  bool ended_ = false;
  // Kick state, shared with the kick timeline task.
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

asio::awaitable<bool> Session::send_ctrl(const AgentMsg& msg) {
  auto frame = vurn_proto::encode_frame(msg);
  if (!frame) co_return false;
  auto r = co_await ctrl_tx_.write_all(*frame);
  co_return r.has_value();
}

asio::awaitable<bool> Session::send_media(vurn_net::SendStream& stream, std::span<const std::uint8_t> frame) {
  if (!stream.valid()) {
    auto s = co_await conn_.open_uni();
    if (!s) co_return false;
    stream = std::move(*s);
  }
  auto r = co_await stream.write_all(frame);
  co_return r.has_value();
}

void Session::start_pumps() {
  auto self = shared_from_this();
  // Configuration cells; both are marked changed so their values go out first.
  auto vrx = std::make_shared<VideoCell::Receiver>(agent_->video_cfg->subscribe(strand_));
  vrx->mark_changed();
  spawn([self, vrx]() -> asio::awaitable<void> {
    while (co_await vrx->changed()) co_await self->inbox_.async_send({}, Item{VideoCfgChanged{}}, asio::use_awaitable);
    co_await self->inbox_.async_send({}, Item{EndSession{}}, asio::use_awaitable);
  });
  auto drx = std::make_shared<DisplayCell::Receiver>(agent_->display_list->subscribe(strand_));
  drx->mark_changed();
  spawn([self, drx]() -> asio::awaitable<void> {
    while (co_await drx->changed()) co_await self->inbox_.async_send({}, Item{DisplaysChanged{}}, asio::use_awaitable);
    co_await self->inbox_.async_send({}, Item{EndSession{}}, asio::use_awaitable);
  });
  // The session's video queue.
  auto queue = subs->queue_ptr();
  spawn([self, queue]() -> asio::awaitable<void> {
    for (;;) {
      auto [ec, f] = co_await queue->async_receive(asio::as_tuple(asio::use_awaitable));
      if (ec) break;
      co_await self->inbox_.async_send({}, Item{VideoOut{std::move(f)}}, asio::use_awaitable);
    }
    co_await self->inbox_.async_send({}, Item{EndSession{}}, asio::use_awaitable);
  });
  // Host clipboard and magnifier tiles.
  std::shared_ptr<FanOut<std::string>::Receiver> crx = agent_->clipboard->subscribe(strand_);
  spawn([self, crx]() -> asio::awaitable<void> {
    for (;;) {
      auto r = co_await crx->recv();
      if (std::holds_alternative<FanOut<std::string>::Closed>(r)) break;
      if (auto* t = std::get_if<std::shared_ptr<const std::string>>(&r))
        co_await self->inbox_.async_send({}, Item{ClipboardOut{*t}}, asio::use_awaitable);
    }
    co_await self->inbox_.async_send({}, Item{EndSession{}}, asio::use_awaitable);
  });
  using TileFan = FanOut<std::vector<std::uint8_t>>;
  std::shared_ptr<TileFan::Receiver> lrx = agent_->loupe->subscribe(strand_);
  spawn([self, lrx]() -> asio::awaitable<void> {
    for (;;) {
      auto r = co_await lrx->recv();
      if (std::holds_alternative<TileFan::Closed>(r)) break;
      if (auto* t = std::get_if<std::shared_ptr<const std::vector<std::uint8_t>>>(&r))
        co_await self->inbox_.async_send({}, Item{LoupeOut{*t}}, asio::use_awaitable);
    }
    co_await self->inbox_.async_send({}, Item{EndSession{}}, asio::use_awaitable);
  });
  // Kicks are acted on here, not in the loop: the kick timeline must run even while the
  // loop is stuck writing to a viewer that stopped reading.
  std::shared_ptr<FanOut<std::uint64_t>::Receiver> krx = agent_->kicks->subscribe(strand_);
  spawn([self, krx]() -> asio::awaitable<void> {
    for (;;) {
      auto r = co_await krx->recv();
      if (std::holds_alternative<FanOut<std::uint64_t>::Closed>(r)) break;
      if (auto* k = std::get_if<std::shared_ptr<const std::uint64_t>>(&r)) {
        if (**k == 0 || **k == self->hello_.session_key) self->start_kick("disconnected by host");
      }
    }
    co_await self->inbox_.async_send({}, Item{EndSession{}}, asio::use_awaitable);
  });
  // Revocation of this session's share link.
  if (hello_.guest) {
    auto rrx = std::make_shared<LatestValue<std::uint64_t>::Receiver>(agent_->revocations->subscribe(strand_));
    rrx->mark_changed();
    spawn([self, rrx]() -> asio::awaitable<void> {
      while (co_await rrx->changed()) {
        if (self->agent_->share->is_revoked(self->hello_.guest->link_id)) {
          self->start_kick("disconnected by host");
          co_return;
        }
      }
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
  // The viewer's control stream.
  spawn([self]() -> asio::awaitable<void> {
    std::vector<std::uint8_t> body;
    for (;;) {
      std::array<std::uint8_t, 4> prefix{};
      auto r = co_await self->ctrl_rx_.read_exact(prefix);
      if (!r) break;
      auto len = vurn_proto::read_frame_len(prefix);
      if (!len) break;
      body.assign(*len, 0);
      if (*len != 0) {
        auto rb = co_await self->ctrl_rx_.read_exact(body);
        if (!rb) break;
      }
      auto msg = vurn_proto::decode_body<ClientMsg>(body);
      if (!msg) {
        log::debug("agent", "skipping undecodable control frame ({} bytes): {}", body.size(), msg.error().to_string());
        continue;
      }
      co_await self->inbox_.async_send({}, Item{FromViewer{std::move(*msg)}}, asio::use_awaitable);
    }
    co_await self->inbox_.async_send({}, Item{ReadEnded{vurn_net::is_application_close(self->conn_)}},
                                     asio::use_awaitable);
  });
}

// Kicked at once, then three resends 700 ms apart, then the connection is closed.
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
    log::warn("quic", "viewer ignored Kicked; force-closing");
    self->force_closed_ = true;
    self->conn_.close(0, "kicked");  // also fails a write that is stuck
    self->wake();
  });
}

void Session::start_audio_pumps() {
  auto self = shared_from_this();
  auto sub = audio_;
  audio_pump_ = spawn([self, sub]() -> asio::awaitable<void> {
    for (;;) {
      auto r = co_await sub->receiver().recv();
      if (std::holds_alternative<AudioFanOut::Closed>(r)) break;
      if (auto* f = std::get_if<std::shared_ptr<const vurn_proto::AudioFrame>>(&r))
        co_await self->inbox_.async_send({}, Item{AudioOut{*f}}, asio::use_awaitable);
    }
    co_await self->inbox_.async_send({}, Item{AudioEnded{}}, asio::use_awaitable);
  });
  auto arx = std::make_shared<AudioCfgCell::Receiver>(agent_->audio_cfg->subscribe(strand_));
  audio_cfg_pump_ = spawn([self, arx]() -> asio::awaitable<void> {
    while (co_await arx->changed()) co_await self->inbox_.async_send({}, Item{AudioCfgChanged{}}, asio::use_awaitable);
  });
}

void Session::set_audio(bool on) {
  if (on) {
    bool wish = cap(kCapOpus) && opus_negotiation_enabled();
    audio_ = std::shared_ptr<AudioSub>(agent_->audio->acquire(wish, strand_));
    start_audio_pumps();
  } else {
    stop_pump(audio_pump_);
    stop_pump(audio_cfg_pump_);
    audio_pump_.reset();
    audio_cfg_pump_.reset();
    audio_.reset();
    audio_tx_ = vurn_net::SendStream{};
  }
}

asio::awaitable<void> Session::send_video_config() {
  auto cfgs = agent_->video_cfg->get();
  if (cap(kCapStreamConfig)) {
    for (auto id : subs->ids()) {
      auto it = cfgs.find(id);
      if (it == cfgs.end()) continue;
      if (!co_await send_ctrl(AgentMsg::StreamConfig{id, vurn_proto::Codec::H264, it->second.width, it->second.height})) {
        ended_ = true;
        co_return;
      }
    }
    co_return;
  }
  auto ids = subs->ids();
  if (ids.empty()) co_return;
  std::uint32_t id = subs->subscribed(0) ? 0 : ids.front();
  auto it = cfgs.find(id);
  if (it == cfgs.end()) co_return;
  if (!co_await send_ctrl(AgentMsg::VideoConfig{vurn_proto::Codec::H264, it->second.width, it->second.height}))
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
    (void)co_await send_ctrl(AgentMsg::Kicked{kick_reason_});
  }
  while (resends_due_ > 0 && !force_closed_) {
    resends_due_ -= 1;
    (void)co_await send_ctrl(AgentMsg::Kicked{"disconnected by host"});
  }
  if (force_closed_) ended_ = true;
}

asio::awaitable<void> Session::dispatch_msg(ClientMsg& msg) {
  auto& ev = *agent_->events;
  // A viewer still waiting for approval may not reach the application with input,
  // clipboard text or microphone audio.
  bool gated = view_only_ || agent_->approval->is_pending(hello_.session_key);
  std::visit(
      [&](auto& m) {
        using M = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<M, ClientMsg::Resize>) {
          ev.try_send(event_resize(m.width, m.height, m.scale));
        } else if constexpr (std::is_same_v<M, ClientMsg::SelectDisplay>) {
          subs->select(m.id);
        } else if constexpr (std::is_same_v<M, ClientMsg::Input>) {
          if (!gated) ev.try_send(event_input(m.event));
        } else if constexpr (std::is_same_v<M, ClientMsg::Clipboard>) {
          if (!gated) ev.try_send(event_clipboard(m.text));
        } else if constexpr (std::is_same_v<M, ClientMsg::NetworkStats>) {
          if (rate_ok(last_stats_, std::chrono::milliseconds(250))) ev.try_send(event_network_stats(m.fps, m.gap));
        } else if constexpr (std::is_same_v<M, ClientMsg::RequestKeyframe>) {
          if (rate_ok(last_keyframe_, std::chrono::milliseconds(500))) ev.try_send(event_request_keyframe());
        } else if constexpr (std::is_same_v<M, ClientMsg::SetQuality>) {
          ev.try_send(event_set_quality(m.level, m.auto_));
        } else if constexpr (std::is_same_v<M, ClientMsg::SetLoupe>) {
          ev.try_send(event_set_loupe(m.on, m.region));
        } else if constexpr (std::is_same_v<M, ClientMsg::SubscribeDisplay>) {
          subs->subscribe(m.id);
        } else if constexpr (std::is_same_v<M, ClientMsg::UnsubscribeDisplay>) {
          subs->unsubscribe(m.id);
        } else if constexpr (std::is_same_v<M, ClientMsg::SetInputDisplay>) {
          ev.try_send(event_set_input_display(m.id));
        } else if constexpr (std::is_same_v<M, ClientMsg::SetMic>) {
          if (!gated) ev.try_send(event_set_mic(m.on));
        } else if constexpr (std::is_same_v<M, ClientMsg::MicConfig>) {
          if (!gated) ev.try_send(event_mic_config(m.sample_rate, m.channels, m.asc));
        } else if constexpr (std::is_same_v<M, ClientMsg::MicFrame>) {
          if (!gated) ev.try_send(event_mic_frame(m.frame.pts, m.frame.data));
        }
        // Hello and Pong change nothing.
      },
      msg.value);
  if (auto* a = msg.get_if<ClientMsg::SetAudio>()) {
    if (!cap(kCapAudio) || a->on == (audio_ != nullptr)) co_return;
    set_audio(a->on);
    if (a->on) {
      if (auto cfg = agent_->audio_cfg->get()) {
        if (!co_await send_ctrl(AgentMsg::AudioConfig{cfg->codec, cfg->sample_rate, cfg->channels, cfg->config}))
          ended_ = true;
      }
    }
  }
}

asio::awaitable<void> Session::handle(Item& item) {
  if (std::holds_alternative<VideoCfgChanged>(item)) {
    co_await send_video_config();
  } else if (std::holds_alternative<DisplaysChanged>(item)) {
    auto list = agent_->display_list->get();
    if (list && cap(kCapDisplays))
      if (!co_await send_ctrl(AgentMsg::Displays{list->displays, list->active})) ended_ = true;
  } else if (std::holds_alternative<AudioCfgChanged>(item)) {
    if (!audio_) co_return;
    if (auto cfg = agent_->audio_cfg->get())
      if (!co_await send_ctrl(AgentMsg::AudioConfig{cfg->codec, cfg->sample_rate, cfg->channels, cfg->config}))
        ended_ = true;
  } else if (auto* v = std::get_if<VideoOut>(&item)) {
    if (!may_stream()) co_return;
    auto frame = vurn_proto::encode_frame(*v->frame);
    if (!frame || !co_await send_media(video_tx_, *frame)) ended_ = true;
  } else if (auto* a = std::get_if<AudioOut>(&item)) {
    if (!audio_ || !may_stream()) co_return;
    auto frame = vurn_proto::encode_frame(*a->frame);
    if (!frame || !co_await send_media(audio_tx_, *frame)) ended_ = true;
  } else if (std::holds_alternative<AudioEnded>(item)) {
    if (audio_) {
      stop_pump(audio_cfg_pump_);
      audio_cfg_pump_.reset();
      audio_pump_.reset();
      audio_.reset();
    }
  } else if (auto* c = std::get_if<ClipboardOut>(&item)) {
    if (cap(kCapClipboard) && may_stream())
      if (!co_await send_ctrl(AgentMsg::Clipboard{*c->text})) ended_ = true;
  } else if (auto* l = std::get_if<LoupeOut>(&item)) {
    if (cap(kCapLoupe) && may_stream())
      if (!co_await send_ctrl(AgentMsg::LoupeTile{*l->jpeg})) ended_ = true;
  } else if (auto* m = std::get_if<FromViewer>(&item)) {
    co_await dispatch_msg(m->msg);
  } else if (auto* r = std::get_if<ReadEnded>(&item)) {
    subs->set_stop_now(r->application_close);
    ended_ = true;
  } else if (std::holds_alternative<EndSession>(item)) {
    ended_ = true;
  }
}

asio::awaitable<void> Session::run() {
  view_only_ = hello_.guest && hello_.guest->view_only;
  if (cap(kCapQuality)) (void)co_await send_ctrl(AgentMsg::QualityOptions{agent_quality_options()});
  if (agent_->approval->is_pending(hello_.session_key) && cap(kCapApproval))
    (void)co_await send_ctrl(AgentMsg::PendingApproval{});
  start_pumps();
  while (!ended_) {
    co_await handle_flags();
    if (ended_) break;
    auto [ec, item] = co_await inbox_.async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) break;
    co_await handle(item);
    if (!ended_) co_await handle_flags();
  }
  ended_ = true;
  stop_pumps();
  audio_.reset();
  audio_tx_ = vurn_net::SendStream{};
  video_tx_ = vurn_net::SendStream{};
}

}  // namespace

asio::awaitable<void> run_quic_session(std::shared_ptr<AgentShared> agent, QuicViewer viewer,
                                       asio::strand<asio::any_io_executor> strand) {
  const auto hello = viewer.hello;
  const std::uint64_t key = hello.session_key;
  std::optional<std::uint64_t> link;
  if (hello.guest) link = hello.guest->link_id;

  std::uint64_t kicked = agent->last_kicked->load();
  if (kicked != 0 && kicked == key) {
    if (auto f = vurn_proto::encode_frame(AgentMsg{AgentMsg::Kicked{"disconnected by host"}}))
      (void)co_await viewer.ctrl_tx.write_all(*f);
    co_return;
  }
  {
    std::lock_guard lk(agent->sessions->mu);
    // Approval and kicks name sessions by their key: a second live connection with the
    // same key would share the first one's approval, so it is turned away.
    if (agent->sessions->map.count(key)) {
      viewer.conn.close(1, "handshake failed");
      co_return;
    }
    agent->sessions->map[key] = SessionInfo{link};
  }
  agent->viewer_connected->store(true, std::memory_order_release);
  agent->events->try_send(event_connected(hello.name, hello.width, hello.height, hello.scale, key, link));

  auto session = std::make_shared<Session>(agent, std::move(viewer), strand);
  session->subs = std::make_unique<ViewerSubscriptions>(agent->displays, agent->events, strand,
                                                        agent->tearing_down);
  session->subs->subscribe(0);

  // Cancellation (agent stopping) unwinds from here: the session's structures are
  // released, no "disconnected" is written and the table entry stays.
  struct Abandon {
    std::shared_ptr<Session> s;
    ~Abandon() {
      if (s) s->abandon();
    }
  } abandon{session};
  co_await session->run();
  abandon.s.reset();

  agent->approval->revoke(key);
  {
    std::lock_guard lk(agent->sessions->mu);
    agent->sessions->map.erase(key);
    if (agent->sessions->map.empty()) agent->viewer_connected->store(false, std::memory_order_release);
  }
  agent->events->try_send(event_disconnected(key, link));
  session->subs.reset();
}

}  // namespace vurn_agent_ffi
