// Completions delivered by threads outside the io_context, also after it is gone.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <future>
#include <thread>

#include "brolvane/common/async/foreign_completion.hpp"

namespace {

namespace asio = boost::asio;
using brolvane::common::async::ForeignCompletion;

// An operation that hands its completion to the caller's thread-side slot.
template <class Token>
auto async_foreign(std::function<void(std::function<void(int)>)> start, Token&& token) {
  return asio::async_initiate<Token, void(int)>(
      [](auto handler, std::function<void(std::function<void(int)>)> st) {
        auto done = ForeignCompletion<decltype(handler)>::make(std::move(handler));
        st([done](int v) { done->complete(v); });
      },
      token, std::move(start));
}

TEST(ForeignCompletion, DeliversOnTheCallersContext) {
  asio::io_context io;
  std::thread worker;
  int got = 0;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        got = co_await async_foreign(
            [&](std::function<void(int)> done) { worker = std::thread([done] { done(42); }); }, asio::use_awaitable);
      },
      asio::detached);
  io.run();
  worker.join();
  EXPECT_EQ(got, 42);
}

TEST(ForeignCompletion, LateCompletionAfterTheContextIsGoneDoesNothing) {
  std::function<void(int)> late;
  bool abandoned = false;
  {
    asio::io_context io;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          (void)co_await async_foreign([&](std::function<void(int)> done) { late = done; }, asio::use_awaitable);
          ADD_FAILURE() << "resumed after the context went";
        },
        asio::detached);
    io.run_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(late);
    abandoned = true;
  }  // the suspended coroutine goes with the context
  ASSERT_TRUE(abandoned);
  late(7);  // must neither post to nor release anything of the destroyed context
}

}  // namespace
