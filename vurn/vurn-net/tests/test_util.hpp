#pragma once
// Runs coroutines on a two-thread io_context with a time limit per wait.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <random>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/executor_work_guard.hpp>

namespace test_util {

namespace asio = boost::asio;

class IoThreads {
 public:
  explicit IoThreads(int n = 2) : guard_(asio::make_work_guard(io_)) {
    for (int i = 0; i < n; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~IoThreads() {
    guard_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  asio::any_io_executor ex() { return io_.get_executor(); }
  asio::io_context& io() { return io_; }

  // Runs the task to completion; a task that overruns `limit` fails the test hard. The
  // task runs on a strand of its own, as every coroutine that races waits (`||`, `&&`)
  // must on two threads: otherwise a finished branch cancels the other one on one thread
  // while that one completes on the other.
  template <class T>
  T run(asio::awaitable<T> task, std::chrono::seconds limit = std::chrono::seconds(30)) {
    auto fut = asio::co_spawn(asio::make_strand(io_), std::move(task), asio::use_future);
    if (fut.wait_for(limit) != std::future_status::ready) {
      ADD_FAILURE() << "task did not finish within " << limit.count() << " s";
      std::fflush(nullptr);
      std::_Exit(1);
    }
    return fut.get();
  }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
};

inline asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor);
  t.expires_after(d);
  co_await t.async_wait(asio::use_awaitable);
}

// A fresh folder under the test temp dir, removed at destruction.
class TempDir {
 public:
  TempDir() {
    std::random_device rd;
    path_ = std::filesystem::temp_directory_path() / ("vurn-net-" + std::to_string(rd()) + std::to_string(rd()));
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace test_util

// Assertions for coroutine bodies (gtest's ASSERT_* use `return`).
#define CO_ASSERT_MSG(cond, msg)                                   \
  do {                                                             \
    if (!(cond)) {                                                 \
      ADD_FAILURE() << "assertion failed: " #cond << ": " << msg;  \
      co_return;                                                   \
    }                                                              \
  } while (0)
#define CO_ASSERT_TRUE(cond) CO_ASSERT_MSG((cond), "")
#define CO_ASSERT_FALSE(cond) CO_ASSERT_MSG(!(cond), "")
#define CO_ASSERT_EQ(a, b) CO_ASSERT_MSG((a) == (b), "")
