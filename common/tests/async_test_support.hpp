#pragma once
// Helpers shared by the async primitive tests: spawning coroutines and running an io_context
// with a safety time limit (a hung test fails instead of blocking ctest).

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace async_test {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Runs `make_task()` (a function returning asio::awaitable<void>) on `ex`; an exception escaping
// the coroutine fails the test.
template <class ExecutionContextOrExecutor, class F>
void spawn(ExecutionContextOrExecutor&& ex, F&& make_task) {
  asio::co_spawn(std::forward<ExecutionContextOrExecutor>(ex), std::forward<F>(make_task), [](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      ADD_FAILURE() << "coroutine failed: " << ex.what();
    }
  });
}

// Runs `ctx` on `threads` threads until it has no work left. Stops it and fails the test when
// that takes longer than `limit`.
inline void run(asio::io_context& ctx, int threads = 1, std::chrono::seconds limit = 60s) {
  std::mutex mutex;
  std::condition_variable cv;
  bool done = false;
  bool timed_out = false;
  std::thread watchdog([&] {
    std::unique_lock lock(mutex);
    if (!cv.wait_for(lock, limit, [&] { return done; })) {
      timed_out = true;
      ctx.stop();
    }
  });
  std::vector<std::thread> runners;
  for (int i = 1; i < threads; ++i) runners.emplace_back([&] { ctx.run(); });
  ctx.run();
  for (auto& t : runners) t.join();
  {
    std::lock_guard lock(mutex);
    done = true;
  }
  cv.notify_all();
  watchdog.join();
  EXPECT_FALSE(timed_out) << "io_context did not finish within " << limit.count() << " s";
}

// A timer wait usable on the right of `||`.
inline asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace async_test
