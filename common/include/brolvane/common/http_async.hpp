#pragma once
// Runs an HTTP call (http.hpp) off the caller's threads, so that no runtime thread ever
// waits on the network: the call runs on a thread of its own and completes on the
// caller's executor. Cancelling the operation (any cancellation type) cancels the request
// at once; it then completes with Error::Kind::Cancelled. When the caller's io_context is
// destroyed first, the call is cancelled and its handler released with the context.
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>

#include <thread>
#include <utility>

#include "brolvane/common/async/foreign_completion.hpp"
#include "brolvane/common/http.hpp"

namespace brolvane::common::http {

template <class CompletionToken>
auto async_perform(Request request, CompletionToken&& token) {
  namespace asio = boost::asio;
  namespace async = brolvane::common::async;
  using Signature = void(std::expected<Response, Error>);
  return asio::async_initiate<CompletionToken, Signature>(
      [](auto handler, Request req) {
        CancelToken cancel;
        auto slot = asio::get_associated_cancellation_slot(handler);
        if (slot.is_connected()) slot.assign([cancel](asio::cancellation_type) mutable { cancel.cancel(); });
        auto done = async::ForeignCompletion<decltype(handler)>::make(std::move(handler));
        done->on_abandon([cancel]() mutable { cancel.cancel(); });
        std::thread([done, req = std::move(req), cancel]() mutable {
          auto result = perform(req, &cancel);
          done->complete(std::move(result));
        }).detach();
      },
      token, std::move(request));
}

}  // namespace brolvane::common::http
