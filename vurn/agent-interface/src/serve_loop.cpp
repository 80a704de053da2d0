// The serve loop: accepts direct QUIC viewers all the time, each served in a task of its
// own, and waits on every configured relay listener at once for one relayed viewer,
// which it serves inline (one relayed viewer at a time). A relay listener that fails
// tries again by itself after its back-off's pause (listener_backoff.hpp), while the
// others keep waiting.
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <brolvane/common/async/close_signal.hpp>
#include <array>
#include <functional>
#include <list>
#include <optional>

#include "agent.hpp"
#include "cloudflare.hpp"
#include "listener_backoff.hpp"
#include "relay_data.hpp"
#include "vurn_proto/event_json.hpp"

namespace vurn_agent_ffi {

using namespace boost::asio::experimental::awaitable_operators;

namespace {

constexpr std::chrono::seconds kPause{2};

struct StopOutcome {};
struct QuicViewer {
  vurn_net::AgentConn viewer;
};
struct RelayViewer {
  RelayDataAgent transport;
};
struct ErrorOutcome {};
using Outcome = std::variant<StopOutcome, QuicViewer, RelayViewer, ErrorOutcome>;

// Completes once the agent is asked to stop.
asio::awaitable<Outcome> stop_step(async::CloseSignal stop) {
  co_await stop.wait();
  co_return StopOutcome{};
}

// A listener that is not configured: waits for ever (until the round is dropped).
asio::awaitable<Outcome> disabled_step() {
  co_await sleep_until_opt(std::nullopt);
  co_return ErrorOutcome{};
}

// One attempt of a relay listener: a viewer, or why it ended without one.
using Attempt = std::expected<Outcome, cloudflare::AcceptError>;

asio::awaitable<Attempt> quic_relay_attempt(vurn_net::VurnServer& server, const RelayCfg& cfg) {
  bool registered = false;
  auto r = co_await server.serve_one_via_relay(cfg.host, cfg.port, cfg.fingerprint, cfg.room,
                                               [&registered] { registered = true; });
  // Once the relay has taken the room, the attempt's end (a viewer that failed its
  // handshake, the relay letting the room go) is no refusal of the host: anyone who knows
  // the room must not keep the host off the relay.
  if (!r) co_return std::unexpected(cloudflare::AcceptError{r.error().to_string(), registered});
  co_return Outcome(QuicViewer{std::move(*r)});
}

asio::awaitable<Attempt> relay_attempt(asio::awaitable<cloudflare::Accepted> accepting) {
  auto r = co_await std::move(accepting);
  if (!r) co_return std::unexpected(std::move(r.error()));
  co_return Outcome(RelayViewer{std::move(*r)});
}

// What the host tells the application of its relay (a "relay" event): that a relay
// connection stands, once one is let in while none was said to stand; that the relay
// cannot be reached, once every configured listener has failed since (with the last
// failure). A listener let in whose connection then ended (a wait that ran out, a viewer
// served) tries again and fails nothing. Used on the serve loop's strand.
class RelayReach {
 public:
  enum Listener { quic_relay, webrtc, cloud_stream, standalone_stream, kListeners };

  explicit RelayReach(const ServeLoopInputs& in)
      : shared_(in.shared), configured_{bool(in.relay), bool(in.cloud), bool(in.cloud), bool(in.standalone_ws)} {}
  void let_in(Listener l) { set(l, State::standing); }
  void trying(Listener l) { set(l, State::trying); }
  void failed(Listener l, std::string error) {
    last_error_ = std::move(error);
    set(l, State::failing);
  }

 private:
  enum class State { trying, standing, failing };
  void set(Listener l, State s) {
    state_[l] = s;
    bool any = false, standing = false, all_failing = true;
    for (int i = 0; i < kListeners; ++i) {
      if (!configured_[i]) continue;
      any = true;
      standing = standing || state_[i] == State::standing;
      all_failing = all_failing && state_[i] == State::failing;
    }
    std::optional<bool> reachable;
    if (standing) reachable = true;
    else if (any && all_failing) reachable = false;
    if (!reachable || reachable == said_) return;
    said_ = reachable;
    shared_->events.push_past_limit(event_relay(*reachable, last_error_));
  }

  std::shared_ptr<AgentShared> shared_;
  std::array<bool, kListeners> configured_{};
  std::array<State, kListeners> state_{};
  std::string last_error_;
  std::optional<bool> said_;
};

// A relay listener's attempts one after the other until a viewer comes through, each
// when the listener's back-off lets it start. A round dropped during an attempt ends
// the step where it stands: that attempt's end is no failure of the listener.
asio::awaitable<Outcome> retried(ListenerBackoff& backoff, RelayReach& reach, RelayReach::Listener which,
                                 std::function<asio::awaitable<Attempt>()> attempt) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    if (auto at = backoff.next_attempt(); at && *at > ListenerBackoff::Clock::now()) {
      asio::steady_timer pause(ex, *at);
      co_await pause.async_wait(asio::use_awaitable);
    }
    const auto began = ListenerBackoff::Clock::now();
    Attempt r = co_await attempt();
    if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none)
      co_return ErrorOutcome{};
    if (r) {
      backoff.succeeded();
      reach.let_in(which);
      co_return std::move(*r);
    }
    backoff.failed(r.error().text, r.error().admitted, began, ListenerBackoff::Clock::now());
    // The back-off counts refusals only, not a wait that ended.
    if (backoff.failures() > 0) reach.failed(which, r.error().text);
    else reach.trying(which);
  }
}

// What each relay listener keeps from round to round.
struct RelayListeners {
  RelayListeners(const RetryPolicy& policy, const ServeLoopInputs& in)
      : quic_relay("QUIC relay", policy),
        webrtc("WebRTC", policy),
        cloud_stream("cloud stream relay", policy),
        standalone_stream("self-hosted stream relay", policy),
        reach(in) {}
  ListenerBackoff quic_relay, webrtc, cloud_stream, standalone_stream;
  // The signalling connection, kept while it stays open.
  std::unique_ptr<vurn_webrtc::ws::WsSignaling> signaling;
  cloudflare::TicketNotes tickets;
  RelayReach reach;
  // What a listener runs once it is let in.
  cloudflare::LetIn let_in(RelayReach::Listener which) {
    return [this, which] { reach.let_in(which); };
  }
};

asio::awaitable<Outcome> quic_relay_step(vurn_net::VurnServer& server, const std::optional<RelayCfg>& cfg,
                                         RelayListeners& l) {
  if (!cfg) co_return co_await disabled_step();
  co_return co_await retried(l.quic_relay, l.reach, RelayReach::quic_relay,
                             [&] { return quic_relay_attempt(server, *cfg); });
}

asio::awaitable<Outcome> webrtc_step(const std::optional<CloudCfg>& cfg, RelayListeners& l) {
  if (!cfg) co_return co_await disabled_step();
  co_return co_await retried(l.webrtc, l.reach, RelayReach::webrtc, [&] {
    return relay_attempt(cloudflare::accept_cf(*cfg, l.signaling, l.let_in(RelayReach::webrtc)));
  });
}

asio::awaitable<Outcome> cloud_stream_step(const std::optional<CloudCfg>& cfg, RelayListeners& l) {
  if (!cfg) co_return co_await disabled_step();
  co_return co_await retried(l.cloud_stream, l.reach, RelayReach::cloud_stream, [&] {
    return relay_attempt(cloudflare::accept_cloud_stream(*cfg, l.tickets, l.let_in(RelayReach::cloud_stream)));
  });
}

asio::awaitable<Outcome> standalone_stream_step(const std::optional<StandaloneWsCfg>& cfg, RelayListeners& l) {
  if (!cfg) co_return co_await disabled_step();
  co_return co_await retried(l.standalone_stream, l.reach, RelayReach::standalone_stream, [&] {
    return relay_attempt(cloudflare::accept_standalone_stream(*cfg, l.let_in(RelayReach::standalone_stream)));
  });
}

template <class V>
Outcome flatten(V&& v) {
  return std::visit([](auto&& o) -> Outcome { return std::move(o); }, std::forward<V>(v));
}

// One direct session task: its stop signal, its strand and its end.
struct SessionTask {
  std::shared_ptr<asio::cancellation_signal> sig;
  asio::strand<asio::any_io_executor> strand;
  async::CloseSignal done;
};

// The direct QUIC listener and its session tasks; used on the serve loop's strand.
struct DirectSessions {
  std::list<SessionTask> tasks;
};

// Accepts direct viewers until cancelled, each served in a task of its own. It runs
// beside the relay listeners, so it keeps accepting while a relayed viewer is served
// and during pauses; a failure of the endpoint is followed by a pause of 2 s.
asio::awaitable<void> direct_listener(std::shared_ptr<vurn_net::VurnServer> server,
                                      std::shared_ptr<DirectSessions> direct, asio::any_io_executor runtime,
                                      std::shared_ptr<AgentShared> shared) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    direct->tasks.remove_if([](const SessionTask& t) { return t.done.is_closed(); });
    auto r = co_await server->accept();
    if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) co_return;
    if (!r) {
      asio::steady_timer pause(ex, kPause);
      co_await pause.async_wait(asio::use_awaitable);
      continue;
    }
    auto strand = asio::make_strand(runtime);
    SessionTask& t = direct->tasks.emplace_back(SessionTask{std::make_shared<asio::cancellation_signal>(), strand, {}});
    asio::co_spawn(strand, run_quic_session(shared, std::move(*r), strand),
                   asio::bind_cancellation_slot(t.sig->slot(), [done = t.done](std::exception_ptr) mutable {
                     done.close();
                   }));
  }
}

}  // namespace

asio::awaitable<void> serve_loop(ServeLoopInputs in) {
  auto ex = co_await asio::this_coro::executor;
  auto& server = *in.server;

  // What the relay data sessions check viewers against; failed attempts on every
  // transport count toward the server's one lock-out.
  RelayContext relay_ctx;
  if (in.standalone_ws) relay_ctx.token = in.standalone_ws->agent_token;
  else if (in.cloud) relay_ctx.token = in.cloud->agent_token;
  relay_ctx.room = server.identity().fingerprint;
  relay_ctx.throttle = server.throttle();
  relay_ctx.guest = in.shared->share->guest();
  RelayListeners listeners(in.retry, in);

  auto direct = std::make_shared<DirectSessions>();
  auto direct_stop = std::make_shared<asio::cancellation_signal>();
  async::CloseSignal direct_done;
  asio::co_spawn(ex, direct_listener(in.server, direct, in.runtime, in.shared),
                 asio::bind_cancellation_slot(direct_stop->slot(),
                                              [done = direct_done](std::exception_ptr) mutable { done.close(); }));

  const bool any_relay = in.relay || in.cloud || in.standalone_ws;
  for (;;) {
    if (!any_relay) {
      co_await in.stop.wait();
      break;
    }
    Outcome outcome = flatten(co_await (stop_step(in.stop) || quic_relay_step(server, in.relay, listeners) ||
                                        webrtc_step(in.cloud, listeners) || cloud_stream_step(in.cloud, listeners) ||
                                        standalone_stream_step(in.standalone_ws, listeners)));
    if (std::holds_alternative<StopOutcome>(outcome)) break;
    // A relay step pauses between its own attempts: it ends in an error only when its
    // round is dropped, after another step has completed.
    if (std::holds_alternative<ErrorOutcome>(outcome)) continue;
    // A relayed viewer is served inline: no other relayed viewer is accepted meanwhile.
    auto strand = asio::make_strand(in.runtime);
    asio::awaitable<void> session =
        std::holds_alternative<QuicViewer>(outcome)
            ? run_quic_session(in.shared, std::move(std::get<QuicViewer>(outcome).viewer), strand)
            : serve_one_relay_data(in.shared, std::move(std::get<RelayViewer>(outcome).transport), relay_ctx, strand);
    auto r = co_await (asio::co_spawn(strand, std::move(session), asio::use_awaitable) || stop_step(in.stop));
    if (r.index() == 1) break;
  }

  // Exit: stop the direct listener, abort every session task, then wait for each in turn.
  direct_stop->emit(asio::cancellation_type::terminal);
  co_await direct_done.wait();
  for (auto& t : direct->tasks) {
    if (t.done.is_closed()) continue;
    asio::dispatch(t.strand, [sig = t.sig] { sig->emit(asio::cancellation_type::terminal); });
  }
  for (auto& t : direct->tasks) co_await t.done.wait();
  in.server->close();
  in.server.reset();
  in.finished->store(true, std::memory_order_release);
}

}  // namespace vurn_agent_ffi
