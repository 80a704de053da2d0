// The serve loop: listens for viewers on every configured transport at once, runs
// direct QUIC sessions as tasks of their own and relayed ones inline.
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <list>

#include "agent.hpp"

namespace vurn_agent_ffi {

using namespace boost::asio::experimental::awaitable_operators;

namespace {

struct StopOutcome {};
struct ViewerOutcome {
  QuicViewer viewer;
  bool relayed = false;
};
struct ErrorOutcome {
  std::string error;
};
using Outcome = std::variant<StopOutcome, ViewerOutcome, ErrorOutcome>;

asio::awaitable<Outcome> stop_step(std::shared_ptr<StopCell> stop) {
  auto rx = stop->subscribe(co_await asio::this_coro::executor);
  while (!rx.get()) {
    if (!co_await rx.changed()) break;  // the sender is gone
  }
  co_return StopOutcome{};
}

asio::awaitable<Outcome> direct_step(std::shared_ptr<HostServer> server) {
  auto r = co_await server->accept();
  if (!r) co_return ErrorOutcome{r.error()};
  co_return ViewerOutcome{std::move(*r), false};
}

asio::awaitable<Outcome> relay_step(std::shared_ptr<HostServer> server, std::optional<RelayCfg> cfg) {
  if (!cfg) {
    co_await sleep_until_opt(std::nullopt);
    co_return ErrorOutcome{};
  }
  auto r = co_await server->serve_one_via_relay(cfg->host, cfg->port, cfg->fingerprint, cfg->room);
  if (!r) co_return ErrorOutcome{r.error()};
  co_return ViewerOutcome{std::move(*r), true};
}

template <class V>
Outcome flatten(V&& v) {
  return std::visit([](auto&& o) -> Outcome { return std::move(o); }, std::forward<V>(v));
}

// One direct session task, its stop signal and whether it has finished.
struct SessionTask {
  std::shared_ptr<asio::cancellation_signal> sig;
  asio::strand<asio::any_io_executor> strand;
  std::shared_ptr<std::atomic<bool>> done;
};

}  // namespace

asio::awaitable<void> serve_loop(ServeLoopInputs in) {
  auto ex = co_await asio::this_coro::executor;
  auto loop_strand = asio::make_strand(ex);
  std::list<SessionTask> tasks;
  auto tasks_changed = std::make_shared<Notify>(ex);

  for (;;) {
    tasks.remove_if([](const SessionTask& t) { return t.done->load(); });

    Outcome outcome = flatten(co_await (stop_step(in.stop) || direct_step(in.server) || relay_step(in.server, in.relay)));

    if (std::holds_alternative<StopOutcome>(outcome)) break;
    if (std::holds_alternative<ErrorOutcome>(outcome)) {
      asio::steady_timer pause(ex, std::chrono::seconds(2));
      auto r = co_await (pause.async_wait(asio::use_awaitable) || stop_step(in.stop));
      if (r.index() == 1) break;
      continue;
    }
    auto& vo = std::get<ViewerOutcome>(outcome);
    auto strand = asio::make_strand(ex);
    if (!vo.relayed) {
      auto sig = std::make_shared<asio::cancellation_signal>();
      auto done = std::make_shared<std::atomic<bool>>(false);
      tasks.push_back(SessionTask{sig, strand, done});
      asio::co_spawn(strand, run_quic_session(in.shared, std::move(vo.viewer), strand),
                     asio::bind_cancellation_slot(sig->slot(), [sig, done, tasks_changed](std::exception_ptr) {
                       done->store(true);
                       tasks_changed->notify();
                     }));
      continue;
    }
    // A relayed viewer is served inline: nobody else is accepted meanwhile.
    auto r = co_await (asio::co_spawn(strand, run_quic_session(in.shared, std::move(vo.viewer), strand), asio::use_awaitable) ||
                       stop_step(in.stop));
    if (r.index() == 1) break;
  }

  // Exit: abort every session task and wait for each to finish.
  for (auto& t : tasks) {
    if (t.done->load()) continue;
    auto sig = t.sig;
    asio::dispatch(t.strand, [sig] { sig->emit(asio::cancellation_type::terminal); });
  }
  for (;;) {
    bool all = true;
    for (auto& t : tasks) {
      if (!t.done->load()) all = false;
    }
    if (all) break;
    co_await tasks_changed->wait();
  }
  in.server->close();
  in.server.reset();
  in.finished->store(true, std::memory_order_release);
}

}  // namespace vurn_agent_ffi
