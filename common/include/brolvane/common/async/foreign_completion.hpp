#pragma once
// The handler of an asynchronous operation that a thread outside the io_context
// completes (a GLib loop, a blocking HTTP call on a thread of its own).
//
// Such a thread must neither post to nor release anything of an io_context that has
// been destroyed meanwhile. A ForeignCompletion registers with a service of the
// handler's execution context: when the context shuts down first, the service releases
// the handler and its work there and then (while the context is still whole), and the
// foreign thread's later complete() does nothing.
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>

#include <boost/asio/associated_cancellation_slot.hpp>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace brolvane::common::async {

namespace detail {

struct Abandonable {
  virtual ~Abandonable() = default;
  // Releases the handler; runs during the execution context's shutdown.
  virtual void abandon() = 0;
};

// The completions of one execution context still waiting for their foreign thread.
class ForeignCompletions : public boost::asio::detail::execution_context_service_base<ForeignCompletions> {
 public:
  explicit ForeignCompletions(boost::asio::execution_context& ctx)
      : boost::asio::detail::execution_context_service_base<ForeignCompletions>(ctx) {}

  void add(const std::shared_ptr<Abandonable>& c) {
    std::lock_guard lock(mutex_);
    std::erase_if(pending_, [](const std::weak_ptr<Abandonable>& w) { return w.expired(); });
    pending_.push_back(c);
  }

  void shutdown() override {
    std::vector<std::weak_ptr<Abandonable>> pending;
    {
      std::lock_guard lock(mutex_);
      pending.swap(pending_);
    }
    for (auto& w : pending)
      if (auto c = w.lock()) c->abandon();
  }

 private:
  std::mutex mutex_;
  std::vector<std::weak_ptr<Abandonable>> pending_;
};

}  // namespace detail

template <class Handler>
class ForeignCompletion final : public detail::Abandonable {
  using Executor = boost::asio::associated_executor_t<Handler>;
  using Work = std::decay_t<decltype(boost::asio::prefer(
      std::declval<Executor>(), boost::asio::execution::outstanding_work.tracked))>;

 public:
  // Takes the handler; the operation counts as work of its executor until completed.
  static std::shared_ptr<ForeignCompletion> make(Handler handler) {
    auto ex = boost::asio::get_associated_executor(handler);
    auto c = std::make_shared<ForeignCompletion>(Private{}, std::move(handler), ex);
    auto& ctx = boost::asio::query(ex, boost::asio::execution::context);
    boost::asio::use_service<detail::ForeignCompletions>(ctx).add(c);
    return c;
  }

  struct Private {};
  ForeignCompletion(Private, Handler handler, const Executor& ex)
      : handler_(std::move(handler)), work_(boost::asio::prefer(ex, boost::asio::execution::outstanding_work.tracked)) {}

  // From any thread, once: posts the handler with these arguments to its executor.
  template <class... Args>
  void complete(Args... args) {
    std::lock_guard lock(mutex_);
    if (!handler_) return;  // the context is gone
    auto ex = boost::asio::get_associated_executor(*handler_, *work_);
    boost::asio::post(ex, [h = std::move(*handler_), ... a = std::move(args)]() mutable {
      // A cancellation hook the operation left in the handler's slot goes first.
      boost::asio::get_associated_cancellation_slot(h).clear();
      std::move(h)(std::move(a)...);
    });
    handler_.reset();
    work_.reset();
  }

  // Runs when the context goes first (to stop the foreign work early).
  void on_abandon(std::function<void()> f) {
    std::lock_guard lock(mutex_);
    on_abandon_ = std::move(f);
  }

  void abandon() override {
    std::optional<Handler> h;
    std::optional<Work> w;
    std::function<void()> f;
    {
      std::lock_guard lock(mutex_);
      if (handler_) h.emplace(std::move(*handler_));
      if (work_) w.emplace(std::move(*work_));
      handler_.reset();
      work_.reset();
      f.swap(on_abandon_);
    }
    if (f) f();
    // h and w go here, while the context can still take what they release.
  }

 private:
  std::mutex mutex_;
  std::optional<Handler> handler_;
  std::optional<Work> work_;
  std::function<void()> on_abandon_;
};

}  // namespace brolvane::common::async
