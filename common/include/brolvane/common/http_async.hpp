#pragma once
// Runs an HTTP call (http.hpp) off the caller's threads, so that no runtime thread ever
// waits on the network: the call runs on a thread of its own and completes on the
// caller's executor. Cancelling the operation (any cancellation type) cancels the request
// at once; it then completes with Error::Kind::Cancelled.
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>

#include <thread>
#include <utility>

#include "brolvane/common/http.hpp"

namespace brolvane::common::http {

template <class CompletionToken>
auto async_perform(Request request, CompletionToken&& token) {
  namespace asio = boost::asio;
  using Signature = void(std::expected<Response, Error>);
  return asio::async_initiate<CompletionToken, Signature>(
      [](auto handler, Request req) {
        CancelToken cancel;
        auto slot = asio::get_associated_cancellation_slot(handler);
        if (slot.is_connected()) slot.assign([cancel](asio::cancellation_type) mutable { cancel.cancel(); });
        auto work = asio::make_work_guard(asio::get_associated_executor(handler));
        std::thread([handler = std::move(handler), req = std::move(req), cancel, work = std::move(work)]() mutable {
          auto result = perform(req, &cancel);
          auto ex = work.get_executor();
          asio::post(ex, [handler = std::move(handler), result = std::move(result)]() mutable {
            // The slot's handler refers to this call; it goes before the completion runs.
            asio::get_associated_cancellation_slot(handler).clear();
            std::move(handler)(std::move(result));
          });
          work.reset();
        }).detach();
      },
      token, std::move(request));
}

}  // namespace brolvane::common::http
