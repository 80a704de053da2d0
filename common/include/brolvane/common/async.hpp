#pragma once
// Asynchronous building blocks on Boost.Asio (C++20 coroutines): latest-value cell,
// overwrite-oldest fan-out, bounded queue and one-shot close signal.

#include "brolvane/common/async/bounded_queue.hpp"
#include "brolvane/common/async/close_signal.hpp"
#include "brolvane/common/async/fan_out.hpp"
#include "brolvane/common/async/latest_value.hpp"
