#include "vurn_webrtc/peer.hpp"

#define GST_USE_UNSTABLE_API 1
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>

#include <atomic>
#include <nlohmann/json.hpp>

#include <brolvane/common/log.hpp>

#include "glib_loop.hpp"
#include "stun_probe.hpp"

namespace vurn_webrtc {

using detail::glib_async;
using detail::glib_invoke;
using detail::on_glib;
using detail::Unit;
namespace log = brolvane::common::log;

namespace {

std::mutex g_opts_m;
IceOptions g_opts;

// A handler slot that GStreamer threads read while its owner may replace or clear it.
template <class Sig>
class Slot {
 public:
  void set(std::function<Sig> f) {
    auto p = f ? std::make_shared<std::function<Sig>>(std::move(f)) : nullptr;
    std::lock_guard lk(m_);
    f_ = std::move(p);
  }
  std::shared_ptr<std::function<Sig>> get() {
    std::lock_guard lk(m_);
    return f_;
  }

 private:
  std::mutex m_;
  std::shared_ptr<std::function<Sig>> f_;
};

// Ties a heap copy of a shared pointer to a signal connection.
template <class T>
gulong connect_shared(gpointer instance, const char* signal, GCallback cb, const std::shared_ptr<T>& data) {
  return g_signal_connect_data(
      instance, signal, cb, new std::shared_ptr<T>(data),
      [](gpointer d, GClosure*) { delete static_cast<std::shared_ptr<T>*>(d); }, GConnectFlags(0));
}
template <class T>
T& from(gpointer d) {
  return **static_cast<std::shared_ptr<T>*>(d);
}

std::string gerror_text(GError* err, const char* fallback) {
  std::string s = err && err->message ? err->message : fallback;
  if (err) g_error_free(err);
  return s;
}

// Reads a promise reply: the error text when it holds one, else nothing.
std::optional<std::string> promise_error(GstPromise* promise) {
  if (gst_promise_wait(promise) != GST_PROMISE_RESULT_REPLIED) return std::string("operation interrupted");
  const GstStructure* reply = gst_promise_get_reply(promise);
  if (reply && gst_structure_has_field(reply, "error")) {
    GError* err = nullptr;
    gst_structure_get(reply, "error", G_TYPE_ERROR, &err, nullptr);
    return gerror_text(err, "unknown error");
  }
  return std::nullopt;
}

template <class R>
struct PromiseCtx {
  detail::UniqueFn<void(R)> done;
  detail::UniqueFn<R(GstPromise*)> read;
};

// A promise whose reply is turned into R by `read` and handed to `done`.
template <class R>
GstPromise* make_promise(detail::UniqueFn<void(R)> done, detail::UniqueFn<R(GstPromise*)> read) {
  auto* ctx = new PromiseCtx<R>{std::move(done), std::move(read)};
  return gst_promise_new_with_change_func(
      [](GstPromise* p, gpointer d) {
        auto* c = static_cast<PromiseCtx<R>*>(d);
        c->done(c->read(p));
      },
      ctx, [](gpointer d) { delete static_cast<PromiseCtx<R>*>(d); });
}

std::string pct(const std::string& s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (g_ascii_isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// "turn:host:port?transport=udp" + credentials -> "turn://user:pass@host:port?transport=udp".
std::string gst_ice_url(const std::string& url, const std::string& user, const std::string& pass, bool& is_turn) {
  auto colon = url.find(':');
  std::string scheme = colon == std::string::npos ? url : url.substr(0, colon);
  std::string rest = colon == std::string::npos ? "" : url.substr(colon + 1);
  if (rest.rfind("//", 0) == 0) rest = rest.substr(2);
  is_turn = scheme == "turn" || scheme == "turns";
  if (is_turn && (!user.empty() || !pass.empty())) return scheme + "://" + pct(user) + ":" + pct(pass) + "@" + rest;
  return scheme + "://" + rest;
}

}  // namespace

void set_ice_options(IceOptions options) {
  std::lock_guard lk(g_opts_m);
  g_opts = std::move(options);
}
IceOptions ice_options() {
  std::lock_guard lk(g_opts_m);
  return g_opts;
}

// ---------------------------------------------------------------------------------------
// Data channels

struct ChannelHooks {
  Slot<void(std::span<const uint8_t>)> message;
  Slot<void()> open;
  Slot<void()> close;
  std::atomic<bool> is_open{false};
};

struct DataChannel::Impl {
  GstWebRTCDataChannel* ch = nullptr;
  std::string label;
  std::shared_ptr<ChannelHooks> hooks = std::make_shared<ChannelHooks>();

  ~Impl() {
    hooks->message.set(nullptr);
    hooks->open.set(nullptr);
    hooks->close.set(nullptr);
    GstWebRTCDataChannel* c = ch;
    glib_invoke([c] {
      g_signal_handlers_disconnect_matched(c, G_SIGNAL_MATCH_FUNC, 0, 0, nullptr, nullptr, nullptr);
      g_object_unref(c);
    });
  }
};

namespace {

void on_msg_data(GstWebRTCDataChannel*, GBytes* data, gpointer d) {
  auto& h = from<ChannelHooks>(d);
  if (auto f = h.message.get(); f && data) {
    gsize n = 0;
    auto* p = static_cast<const uint8_t*>(g_bytes_get_data(data, &n));
    (*f)(std::span<const uint8_t>(p, n));
  }
}
void on_ch_open(GstWebRTCDataChannel*, gpointer d) {
  auto& h = from<ChannelHooks>(d);
  h.is_open = true;
  if (auto f = h.open.get()) (*f)();
}
void on_ch_close(GstWebRTCDataChannel*, gpointer d) {
  auto& h = from<ChannelHooks>(d);
  h.is_open = false;
  if (auto f = h.close.get()) (*f)();
}

// Takes a reference to `ch` and connects the handlers; any thread.
std::shared_ptr<DataChannel> wrap_channel(GstWebRTCDataChannel* ch) {
  auto impl = std::make_unique<DataChannel::Impl>();
  impl->ch = GST_WEBRTC_DATA_CHANNEL(g_object_ref(ch));
  gchar* label = nullptr;
  GstWebRTCDataChannelState st{};
  g_object_get(ch, "label", &label, "ready-state", &st, nullptr);
  impl->label = label ? label : "";
  g_free(label);
  connect_shared(ch, "on-message-data", G_CALLBACK(on_msg_data), impl->hooks);
  connect_shared(ch, "on-open", G_CALLBACK(on_ch_open), impl->hooks);
  connect_shared(ch, "on-close", G_CALLBACK(on_ch_close), impl->hooks);
  if (st == GST_WEBRTC_DATA_CHANNEL_STATE_OPEN) impl->hooks->is_open = true;
  return std::make_shared<DataChannel>(std::move(impl));
}

}  // namespace

DataChannel::DataChannel(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
DataChannel::~DataChannel() = default;
const std::string& DataChannel::label() const noexcept { return impl_->label; }
bool DataChannel::is_open() const { return impl_->hooks->is_open; }
void DataChannel::on_message(std::function<void(std::span<const uint8_t>)> handler) {
  impl_->hooks->message.set(std::move(handler));
}
void DataChannel::on_open(std::function<void()> handler) {
  impl_->hooks->open.set(handler);
  if (handler && impl_->hooks->is_open) handler();
}
void DataChannel::on_close(std::function<void()> handler) { impl_->hooks->close.set(std::move(handler)); }

boost::asio::awaitable<Result<void>> DataChannel::send(std::vector<Chunk> messages) {
  GstWebRTCDataChannel* ch = GST_WEBRTC_DATA_CHANNEL(g_object_ref(impl_->ch));
  auto job0 = [ch, msgs = std::move(messages)]() mutable -> Result<void> {
    Result<void> out;
    for (auto& m : msgs) {
      auto* v = new Chunk(std::move(m));
      GBytes* b = g_bytes_new_with_free_func(v->data(), v->size(), [](gpointer p) { delete static_cast<Chunk*>(p); }, v);
      GError* err = nullptr;
      gboolean ok = gst_webrtc_data_channel_send_data_full(ch, b, &err);
      g_bytes_unref(b);
      if (!ok) {
        out = webrtc_error(gerror_text(err, "data channel send failed"));
        break;
      }
    }
    g_object_unref(ch);
    return out;
  };
  auto r = co_await on_glib(std::move(job0));
  co_return r;
}

boost::asio::awaitable<Result<void>> DataChannel::send(Chunk message) {
  std::vector<Chunk> v;
  v.push_back(std::move(message));
  co_return co_await send(std::move(v));
}

uint64_t DataChannel::buffered_amount() const {
  guint64 n = 0;
  g_object_get(impl_->ch, "buffered-amount", &n, nullptr);
  return n;
}

void DataChannel::close() {
  GstWebRTCDataChannel* ch = GST_WEBRTC_DATA_CHANNEL(g_object_ref(impl_->ch));
  glib_invoke([ch] {
    gst_webrtc_data_channel_close(ch);
    g_object_unref(ch);
  });
}

// ---------------------------------------------------------------------------------------
// Peer connections

struct PcHooks {
  Slot<void(PcState)> state;
  Slot<void(std::shared_ptr<DataChannel>)> channel;
  Slot<void(unsigned, std::string)> candidate;
  std::atomic<bool> closed{false};
  std::atomic<int> last_state{0};
  std::mutex gather_m;
  std::vector<detail::UniqueFn<void(Unit)>> gather_waiters;
};

struct PeerConnection::Impl {
  GstElement* pipeline = nullptr;
  GstElement* webrtc = nullptr;
  std::shared_ptr<PcHooks> hooks = std::make_shared<PcHooks>();
  std::atomic<bool> torn_down{false};

  // Stops the pipeline on the loop thread; runs once.
  void teardown(detail::UniqueFn<void()> then) {
    hooks->closed = true;
    if (torn_down.exchange(true)) {
      if (then) glib_invoke(std::move(then));
      return;
    }
    GstElement* p = pipeline;
    GstElement* w = webrtc;
    glib_invoke([p, w, then = std::move(then)]() mutable {
      g_signal_handlers_disconnect_matched(w, G_SIGNAL_MATCH_FUNC, 0, 0, nullptr, nullptr, nullptr);
      gst_element_set_state(p, GST_STATE_NULL);
      gst_object_unref(w);
      gst_object_unref(p);
      if (then) then();
    });
  }
  ~Impl() { teardown(nullptr); }
};

namespace {

void on_pc_state(GstElement* w, GParamSpec*, gpointer d) {
  auto& h = from<PcHooks>(d);
  GstWebRTCPeerConnectionState st{};
  g_object_get(w, "connection-state", &st, nullptr);
  h.last_state = static_cast<int>(st);
  if (h.closed) return;
  if (auto f = h.state.get()) (*f)(static_cast<PcState>(st));
}
void on_pc_channel(GstElement*, GObject* ch, gpointer d) {
  auto& h = from<PcHooks>(d);
  if (h.closed) return;
  auto f = h.channel.get();
  if (!f) return;
  (*f)(wrap_channel(GST_WEBRTC_DATA_CHANNEL(ch)));
}
void on_pc_candidate(GstElement*, guint mline, gchar* cand, gpointer d) {
  auto& h = from<PcHooks>(d);
  if (h.closed || !cand) return;
  if (auto f = h.candidate.get()) (*f)(mline, std::string(cand));
}
void wake_gatherers(PcHooks& h) {
  std::vector<detail::UniqueFn<void(Unit)>> ws;
  {
    std::lock_guard lk(h.gather_m);
    ws.swap(h.gather_waiters);
  }
  for (auto& w : ws) w(Unit{});
}
void on_pc_gathering(GstElement* w, GParamSpec*, gpointer d) {
  GstWebRTCICEGatheringState st{};
  g_object_get(w, "ice-gathering-state", &st, nullptr);
  if (st == GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE) wake_gatherers(from<PcHooks>(d));
}

}  // namespace

PeerConnection::PeerConnection(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
PeerConnection::~PeerConnection() = default;

void PeerConnection::on_state(std::function<void(PcState)> handler) { impl_->hooks->state.set(std::move(handler)); }
void PeerConnection::on_data_channel(std::function<void(std::shared_ptr<DataChannel>)> handler) {
  impl_->hooks->channel.set(std::move(handler));
}
void PeerConnection::on_local_candidate(std::function<void(unsigned, std::string)> handler) {
  impl_->hooks->candidate.set(std::move(handler));
}
PcState PeerConnection::state() const { return static_cast<PcState>(impl_->hooks->last_state.load()); }

boost::asio::awaitable<Result<std::shared_ptr<DataChannel>>> PeerConnection::create_data_channel(
    std::string label, DataChannelInit init) {
  auto impl = impl_;
  auto job1 = [impl, label = std::move(label), init]() -> Result<std::shared_ptr<DataChannel>> {
    GstStructure* opts = gst_structure_new("options", "ordered", G_TYPE_BOOLEAN, init.ordered ? TRUE : FALSE, nullptr);
    if (init.max_packet_lifetime_ms)
      gst_structure_set(opts, "max-packet-lifetime", G_TYPE_INT, *init.max_packet_lifetime_ms, nullptr);
    GstWebRTCDataChannel* ch = nullptr;
    g_signal_emit_by_name(impl->webrtc, "create-data-channel", label.c_str(), opts, &ch);
    gst_structure_free(opts);
    if (!ch) return webrtc_error(fmt::format("could not create data channel {}", label));
    auto dc = wrap_channel(ch);
    g_object_unref(ch);
    return dc;
  };
  co_return co_await on_glib(std::move(job1));
}

namespace {

boost::asio::awaitable<Result<std::string>> create_description(std::shared_ptr<PeerConnection::Impl> impl,
                                                               bool offer) {
  auto job2 = [impl, offer](detail::UniqueFn<void(Result<std::string>)> done) {
    const char* field = offer ? "offer" : "answer";
    GstPromise* p = make_promise<Result<std::string>>(std::move(done), [field](GstPromise* p) -> Result<std::string> {
      if (auto e = promise_error(p)) return webrtc_error(*e);
      const GstStructure* reply = gst_promise_get_reply(p);
      GstWebRTCSessionDescription* desc = nullptr;
      if (!reply || !gst_structure_get(reply, field, GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &desc, nullptr) || !desc)
        return webrtc_error(fmt::format("no {} created", field));
      gchar* text = gst_sdp_message_as_text(desc->sdp);
      std::string s = text ? text : "";
      g_free(text);
      gst_webrtc_session_description_free(desc);
      return s;
    });
    g_signal_emit_by_name(impl->webrtc, offer ? "create-offer" : "create-answer", nullptr, p);
    gst_promise_unref(p);
  };
  co_return co_await glib_async<Result<std::string>>(std::move(job2));
}

boost::asio::awaitable<Result<void>> set_description(std::shared_ptr<PeerConnection::Impl> impl, bool local,
                                                     bool offer, std::string sdp) {
  auto job = [impl, local, offer, sdp = std::move(sdp)](detail::UniqueFn<void(Result<void>)> done) mutable {
        GstSDPMessage* msg = nullptr;
        if (gst_sdp_message_new_from_text(sdp.c_str(), &msg) != GST_SDP_OK || !msg) {
          if (msg) gst_sdp_message_free(msg);
          done(webrtc_error("invalid session description"));
          return;
        }
        GstWebRTCSessionDescription* desc =
            gst_webrtc_session_description_new(offer ? GST_WEBRTC_SDP_TYPE_OFFER : GST_WEBRTC_SDP_TYPE_ANSWER, msg);
        GstPromise* p = make_promise<Result<void>>(std::move(done), [](GstPromise* p) -> Result<void> {
          if (auto e = promise_error(p)) return webrtc_error(*e);
          return {};
        });
        g_signal_emit_by_name(impl->webrtc, local ? "set-local-description" : "set-remote-description", desc, p);
        gst_promise_unref(p);
        gst_webrtc_session_description_free(desc);
      };
  co_return co_await glib_async<Result<void>>(std::move(job));
}

}  // namespace

boost::asio::awaitable<Result<std::string>> PeerConnection::create_offer() {
  co_return co_await create_description(impl_, true);
}
boost::asio::awaitable<Result<std::string>> PeerConnection::create_answer() {
  co_return co_await create_description(impl_, false);
}
boost::asio::awaitable<Result<void>> PeerConnection::set_local_description(bool offer, std::string sdp) {
  co_return co_await set_description(impl_, true, offer, std::move(sdp));
}
boost::asio::awaitable<Result<void>> PeerConnection::set_remote_description(bool offer, std::string sdp) {
  co_return co_await set_description(impl_, false, offer, std::move(sdp));
}

boost::asio::awaitable<std::optional<std::string>> PeerConnection::local_sdp() {
  auto impl = impl_;
  auto job3 = [impl]() -> std::optional<std::string> {
    GstWebRTCSessionDescription* desc = nullptr;
    g_object_get(impl->webrtc, "local-description", &desc, nullptr);
    if (!desc) return std::nullopt;
    gchar* text = gst_sdp_message_as_text(desc->sdp);
    std::string s = text ? text : "";
    g_free(text);
    gst_webrtc_session_description_free(desc);
    return s;
  };
  co_return co_await on_glib(std::move(job3));
}

boost::asio::awaitable<void> PeerConnection::gathering_complete() {
  auto impl = impl_;
  auto job4 = [impl](detail::UniqueFn<void(Unit)> done) {
    {
      std::lock_guard lk(impl->hooks->gather_m);
      impl->hooks->gather_waiters.push_back(std::move(done));
    }
    GstWebRTCICEGatheringState st{};
    g_object_get(impl->webrtc, "ice-gathering-state", &st, nullptr);
    if (st == GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE) wake_gatherers(*impl->hooks);
  };
  co_await glib_async<Unit>(std::move(job4));
}

bool PeerConnection::add_remote_candidate_json(const std::string& json) {
  auto v = nlohmann::json::parse(json, nullptr, false);
  if (v.is_discarded() || !v.is_object()) return false;
  auto c = v.find("candidate");
  if (c == v.end() || !c->is_string()) return false;
  unsigned mline = 0;
  if (auto m = v.find("sdpMLineIndex"); m != v.end() && m->is_number_unsigned()) mline = m->get<unsigned>();
  std::string cand = c->get<std::string>();
  if (cand.empty()) return true;  // end of candidates
  auto impl = impl_;
  glib_invoke([impl, mline, cand = std::move(cand)] {
    if (impl->hooks->closed) return;
    g_signal_emit_by_name(impl->webrtc, "add-ice-candidate", mline, cand.c_str());
  });
  return true;
}

boost::asio::awaitable<void> PeerConnection::close() {
  auto impl = impl_;
  auto job5 = [impl](detail::UniqueFn<void(Unit)> done) mutable {
    impl->teardown([done = std::move(done)]() mutable { done(Unit{}); });
  };
  co_await glib_async<Unit>(std::move(job5));
}

boost::asio::awaitable<Result<std::shared_ptr<PeerConnection>>> build_pc(const IceConfig& ice) {
  detail::glib_init();
  auto servers = ice.to_rtc();
  auto opts = ice_options();
  // The stack's ICE agent takes one STUN server: of several, the first that answers.
  std::vector<std::string> stun_urls;
  for (const auto& s : servers)
    for (const auto& url : s.urls)
      if (url.starts_with("stun:")) stun_urls.push_back(url);
  const std::optional<std::string> stun = co_await detail::choose_stun_url(stun_urls, opts.stun_probe_limit);
  auto job6 = [servers, opts, stun]() -> Result<std::shared_ptr<PeerConnection::Impl>> {
    auto impl = std::make_shared<PeerConnection::Impl>();
    impl->pipeline = gst_pipeline_new(nullptr);
    impl->webrtc = gst_element_factory_make("webrtcbin", nullptr);
    if (!impl->pipeline || !impl->webrtc) {
      if (impl->webrtc) gst_object_unref(impl->webrtc);
      if (impl->pipeline) gst_object_unref(impl->pipeline);
      impl->torn_down = true;
      return webrtc_error("webrtcbin is not available");
    }
    gst_object_ref(impl->webrtc);
    gst_bin_add(GST_BIN(impl->pipeline), impl->webrtc);
    g_object_set(impl->webrtc, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, nullptr);
    if (opts.relay_only) g_object_set(impl->webrtc, "ice-transport-policy", GST_WEBRTC_ICE_TRANSPORT_POLICY_RELAY, nullptr);
    GstWebRTCICE* agent = nullptr;
    g_object_get(impl->webrtc, "ice-agent", &agent, nullptr);
    if (agent) {
      g_object_set(agent, "ice-tcp", FALSE, nullptr);
      for (const auto& a : opts.local_addresses) {
        gboolean ok = FALSE;
        g_signal_emit_by_name(agent, "add-local-ip-address", a.c_str(), &ok);
      }
      gst_object_unref(agent);
    }
    for (const auto& s : servers) {
      for (const auto& url : s.urls) {
        bool is_turn = false;
        std::string u = gst_ice_url(url, s.username, s.credential, is_turn);
        if (is_turn) {
          gboolean ok = FALSE;
          g_signal_emit_by_name(impl->webrtc, "add-turn-server", u.c_str(), &ok);
          if (!ok) log::warn("webrtc", "TURN server refused: {}", url);
        } else if (stun && url == *stun) {
          g_object_set(impl->webrtc, "stun-server", u.c_str(), nullptr);
        }
      }
    }
    connect_shared(impl->webrtc, "notify::connection-state", G_CALLBACK(on_pc_state), impl->hooks);
    connect_shared(impl->webrtc, "notify::ice-gathering-state", G_CALLBACK(on_pc_gathering), impl->hooks);
    connect_shared(impl->webrtc, "on-data-channel", G_CALLBACK(on_pc_channel), impl->hooks);
    connect_shared(impl->webrtc, "on-ice-candidate", G_CALLBACK(on_pc_candidate), impl->hooks);
    if (gst_element_set_state(impl->pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
      return webrtc_error("could not start the peer connection");
    }
    return impl;
  };
  auto r = co_await on_glib(std::move(job6));
  if (!r) co_return std::unexpected(r.error());
  co_return std::make_shared<PeerConnection>(std::move(*r));
}

boost::asio::awaitable<Result<std::string>> local_sdp_after_gathering(PeerConnection& pc, bool offer,
                                                                      std::string description) {
  if (auto r = co_await pc.set_local_description(offer, std::move(description)); !r) co_return std::unexpected(r.error());
  co_await pc.gathering_complete();
  auto sdp = co_await pc.local_sdp();
  if (!sdp) co_return webrtc_error("no local description after gathering");
  co_return *sdp;
}

boost::asio::awaitable<Result<std::string>> local_sdp_for(PeerConnection& pc, bool offer, std::string description,
                                                          bool trickle) {
  if (!trickle) co_return co_await local_sdp_after_gathering(pc, offer, std::move(description));
  if (auto r = co_await pc.set_local_description(offer, std::move(description)); !r) co_return std::unexpected(r.error());
  auto sdp = co_await pc.local_sdp();
  if (!sdp) co_return webrtc_error("no local description");
  co_return *sdp;
}

bool CandidateQueue::try_push(std::string text) {
  std::lock_guard lk(m_);
  if (closed_ || q_.size() >= cap_) return false;
  q_.push_back(std::move(text));
  return true;
}
std::vector<std::string> CandidateQueue::drain() {
  std::lock_guard lk(m_);
  std::vector<std::string> out(std::make_move_iterator(q_.begin()), std::make_move_iterator(q_.end()));
  q_.clear();
  return out;
}
void CandidateQueue::close() {
  std::lock_guard lk(m_);
  closed_ = true;
}

void forward_local_candidates(PeerConnection& pc, std::shared_ptr<CandidateQueue> queue) {
  pc.on_local_candidate([queue](unsigned mline, std::string cand) {
    nlohmann::json j;
    j["candidate"] = cand;
    j["sdpMid"] = std::to_string(mline);
    j["sdpMLineIndex"] = mline;
    std::string ufrag;
    if (auto pos = cand.find(" ufrag "); pos != std::string::npos) {
      auto start = pos + 7;
      ufrag = cand.substr(start, cand.find(' ', start) - start);
    }
    if (ufrag.empty()) j["usernameFragment"] = nullptr;
    else j["usernameFragment"] = ufrag;
    queue->try_push(j.dump());
  });
}

}  // namespace vurn_webrtc
