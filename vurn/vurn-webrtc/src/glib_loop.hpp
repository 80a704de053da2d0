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

#include "brolvane/common/async/foreign_completion.hpp"

namespace vurn_webrtc::detail {

// A move-only callable, always on the heap (moves never relocate the callable).
template <class Sig>
class UniqueFn;
template <class R, class... A>
class UniqueFn<R(A...)> {
  struct Base {
    virtual ~Base() = default;
    virtual R call(A... a) = 0;
  };
  template <class F>
  struct Holder final : Base {
    F f;
    explicit Holder(F&& fn) : f(std::move(fn)) {}
    R call(A... a) override { return f(std::forward<A>(a)...); }
  };
  std::unique_ptr<Base> p_;

 public:
  UniqueFn() = default;
  UniqueFn(std::nullptr_t) {}
  template <class F>
    requires(!std::is_same_v<std::remove_cvref_t<F>, UniqueFn>)
  UniqueFn(F f) : p_(std::make_unique<Holder<F>>(std::move(f))) {}
  R operator()(A... a) { return p_->call(std::forward<A>(a)...); }
  explicit operator bool() const noexcept { return p_ != nullptr; }
};

// Initialises GStreamer once and starts the loop thread.
void glib_init();
// Runs `fn` on the loop thread (soon, never inline).
void glib_invoke(UniqueFn<void()> fn);
// Runs `fn` on the loop thread after `ms` milliseconds.
void glib_after(unsigned ms, UniqueFn<void()> fn);

struct Unit {};

// Starts an operation on the loop thread: `start(done)` runs there and calls `done(r)`
// once, from any thread, with the result; the coroutine resumes on its own executor.
// When the coroutine's io_context is destroyed first, its handler goes with it and the
// later `done` does nothing. (Plain functions, not coroutines: the callables are moved
// exactly once.)
template <class R, class Start>
boost::asio::awaitable<R> glib_async(Start start) {
  namespace asio = boost::asio;
  auto holder = std::make_unique<Start>(std::move(start));
  return asio::async_initiate<const asio::use_awaitable_t<>, void(R)>(
      [](auto handler, Start* raw) {
        std::unique_ptr<Start> st(raw);
        auto done = brolvane::common::async::ForeignCompletion<decltype(handler)>::make(std::move(handler));
        glib_invoke([st = std::shared_ptr<Start>(std::move(st)), done]() mutable {
          (*st)(UniqueFn<void(R)>([done](R r) mutable { done->complete(std::move(r)); }));
        });
      },
      asio::use_awaitable, holder.release());
}

// Runs `fn` on the loop thread and returns its result.
template <class F>
auto on_glib(F fn) -> boost::asio::awaitable<std::conditional_t<std::is_void_v<std::invoke_result_t<F>>, Unit,
                                                                 std::invoke_result_t<F>>> {
  using Raw = std::invoke_result_t<F>;
  using R = std::conditional_t<std::is_void_v<Raw>, Unit, Raw>;
  return glib_async<R>([fn = std::move(fn)](UniqueFn<void(R)> done) mutable {
    if constexpr (std::is_void_v<Raw>) {
      fn();
      done(Unit{});
    } else {
      done(fn());
    }
  });
}

}  // namespace vurn_webrtc::detail
