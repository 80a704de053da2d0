// The serve loop: listens for viewers on every configured transport at once, runs
// direct QUIC sessions as tasks of their own and relayed ones inline.
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <brolvane/common/async/close_signal.hpp>
#include <list>

#include "agent.hpp"

namespace vurn_agent_ffi {

using namespace boost::asio::experimental::awaitable_operators;

namespace {

struct StopOutcome {};
struct ViewerOutcome {
  vurn_net::AgentConn viewer;
  bool relayed = false;
};
struct ErrorOutcome {};
using Outcome = std::variant<StopOutcome, ViewerOutcome, ErrorOutcome>;

// Completes once the agent is asked to stop.
asio::awaitable<Outcome> stop_step(async::CloseSignal stop) {
  co_await stop.wait();
  co_return StopOutcome{};
}

asio::awaitable<Outcome> direct_step(vurn_net::VurnServer& server) {
  auto r = co_await server.accept();
  if (!r) co_return ErrorOutcome{};
  co_return ViewerOutcome{std::move(*r), false};
}

asio::awaitable<Outcome> relay_step(vurn_net::VurnServer& server, const std::optional<RelayCfg>& cfg) {
  if (!cfg) {
    co_await sleep_until_opt(std::nullopt);
    co_return ErrorOutcome{};
  }
  auto r = co_await server.serve_one_via_relay(cfg->host, cfg->port, cfg->fingerprint, cfg->room);
  if (!r) co_return ErrorOutcome{};
  co_return ViewerOutcome{std::move(*r), true};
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

}  // namespace

asio::awaitable<void> serve_loop(ServeLoopInputs in) {
  auto ex = co_await asio::this_coro::executor;
  std::list<SessionTask> tasks;
  auto& server = *in.server;

  for (;;) {
    tasks.remove_if([](const SessionTask& t) { return t.done.is_closed(); });

    Outcome outcome =
        flatten(co_await (stop_step(in.stop) || direct_step(server) || relay_step(server, in.relay)));

    if (std::holds_alternative<StopOutcome>(outcome)) break;
    if (std::holds_alternative<ErrorOutcome>(outcome)) {
      asio::steady_timer pause(ex, std::chrono::seconds(2));
      auto r = co_await (pause.async_wait(asio::use_awaitable) || stop_step(in.stop));
      if (r.index() == 1) break;
      continue;
    }
    auto& vo = std::get<ViewerOutcome>(outcome);
    auto strand = asio::make_strand(in.runtime);
    if (!vo.relayed) {
      SessionTask& t = tasks.emplace_back(SessionTask{std::make_shared<asio::cancellation_signal>(), strand, {}});
      asio::co_spawn(strand, run_quic_session(in.shared, std::move(vo.viewer), strand),
                     asio::bind_cancellation_slot(t.sig->slot(), [done = t.done](std::exception_ptr) mutable {
                       done.close();
                     }));
      continue;
    }
    // A relayed viewer is served inline: nobody else is accepted meanwhile.
    auto r = co_await (asio::co_spawn(strand, run_quic_session(in.shared, std::move(vo.viewer), strand),
                                      asio::use_awaitable) ||
                       stop_step(in.stop));
    if (r.index() == 1) break;
  }

  // Exit: abort every session task, then wait for each in turn.
  for (auto& t : tasks) {
    if (t.done.is_closed()) continue;
    asio::dispatch(t.strand, [sig = t.sig] { sig->emit(asio::cancellation_type::terminal); });
  }
  for (auto& t : tasks) co_await t.done.wait();
  in.server->close();
  in.server.reset();
  in.finished->store(true, std::memory_order_release);
}

}  // namespace vurn_agent_ffi
