#pragma once
// Asynchronous building blocks on Boost.Asio (C++20 coroutines): latest-value cell,
// overwrite-oldest fan-out, bounded queue and one-shot close signal.
//
// Every waiting operation is an Asio asynchronous operation (default token use_awaitable) that
// completes on the waiter's executor and honours per-operation cancellation, so a wait can be
// raced against others with the awaitable operators:
//
//   using namespace boost::asio::experimental::awaitable_operators;
//   auto r = co_await (queue.pop() || timer.async_wait(boost::asio::use_awaitable));
//
// Nothing is taken by a wait that loses such a race, provided the racing coroutine runs on a
// strand (or on a single thread): on an io_context run by several threads without a strand two
// branches can finish at the same instant, and the losing branch's result is dropped by the
// awaitable operators themselves.
// Worse, racing waits without a strand can crash inside Asio (use-after-free in timer cancellation).
//
// Pending waits bound to an io_context are discarded when it is destroyed.

#include "brolvane/common/async/bounded_queue.hpp"
#include "brolvane/common/async/close_signal.hpp"
#include "brolvane/common/async/fan_out.hpp"
#include "brolvane/common/async/latest_value.hpp"
