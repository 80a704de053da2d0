#pragma once
// The GLib main context that every GStreamer call of this module runs on, and the
// bridge that hands results back to Asio coroutines.
#include <functional>
#include <memory>
#include <type_traits>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vurn_webrtc::detail {

// Initialises GStreamer once and starts the loop thread.
void glib_init();
// Runs `fn` on the loop thread (soon, never inline).
void glib_invoke(std::move_only_function<void()> fn);
// Runs `fn` on the loop thread after `ms` milliseconds.
void glib_after(unsigned ms, std::move_only_function<void()> fn);

struct Unit {};

// Starts an operation on the loop thread: `start(done)` runs there and calls `done(r)`
// once, from any thread, with the result; the coroutine resumes on its own executor.
template <class R, class Start>
boost::asio::awaitable<R> glib_async(Start start) {
  namespace asio = boost::asio;
  auto ex = co_await asio::this_coro::executor;
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(R)>(
      [ex](auto handler, Start start) mutable {
        auto work = asio::prefer(ex, asio::execution::outstanding_work.tracked);
        auto h = std::make_shared<decltype(handler)>(std::move(handler));
        glib_invoke([start = std::move(start), h, work]() mutable {
          start(std::move_only_function<void(R)>([h, work](R r) mutable {
            auto hex = asio::get_associated_executor(*h, work);
            asio::post(hex, [h, r = std::move(r)]() mutable { std::move (*h)(std::move(r)); });
          }));
        });
      },
      asio::use_awaitable, std::move(start));
}

// Runs `fn` on the loop thread and returns its result.
template <class F>
auto on_glib(F fn) -> boost::asio::awaitable<std::conditional_t<std::is_void_v<std::invoke_result_t<F>>, Unit,
                                                                 std::invoke_result_t<F>>> {
  using Raw = std::invoke_result_t<F>;
  using R = std::conditional_t<std::is_void_v<Raw>, Unit, Raw>;
  co_return co_await glib_async<R>([fn = std::move(fn)](std::move_only_function<void(R)> done) mutable {
    if constexpr (std::is_void_v<Raw>) {
      fn();
      done(Unit{});
    } else {
      done(fn());
    }
  });
}

}  // namespace vurn_webrtc::detail
