#pragma once
// What the clients of a compositor's remote-desktop interfaces on the session bus share
// (mutter's own and the desktop portal's): the time limit of each call, a session-bus
// connection of their own, a call's reply or error, waiting for a signal, sending an
// input call without waiting for its reply, and a thread that processes a bus.
#include <systemd/sd-bus.h>

#include <poll.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <expected>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "runtime/EventFd.hpp"

namespace session_bus {

constexpr uint64_t kCallTimeoutUsec = 5'000'000;

// A reply or error of one call, freed at the end of the scope.
struct Reply {
  sd_bus_message* m = nullptr;
  sd_bus_error error = SD_BUS_ERROR_NULL;
  Reply() = default;
  Reply(const Reply&) = delete;
  Reply& operator=(const Reply&) = delete;
  ~Reply() {
    sd_bus_message_unref(m);
    sd_bus_error_free(&error);
  }
  std::string why(int r) const { return error.message ? error.message : std::strerror(-r); }
};

// A connection of its own to the session bus, with the call time limit.
inline std::expected<sd_bus*, std::string> openBus() {
  sd_bus* bus = nullptr;
  const int r = sd_bus_open_user(&bus);
  if (r < 0) return std::unexpected("no session bus: " + std::string(std::strerror(-r)));
  sd_bus_set_method_call_timeout(bus, kCallTimeoutUsec);
  return bus;
}

// Processes what comes on `bus` until `done()` holds or `deadline` passes; a negative errno
// when the connection fails, else 0 (check `done()` for whether it came in time).
template <typename Done>
int waitUntil(sd_bus* bus, Done done, std::chrono::steady_clock::time_point deadline) {
  while (!done() && std::chrono::steady_clock::now() < deadline) {
    const int r = sd_bus_process(bus, nullptr);
    if (r < 0) return r;
    if (r == 0) {
      const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - std::chrono::steady_clock::now());
      sd_bus_wait(bus, static_cast<uint64_t>(std::clamp<int64_t>(left.count(), 0, 200'000)));
    }
  }
  return 0;
}

// Whether an error reply says the session, its owner or the connection is no more.
inline bool sessionGoneBy(const sd_bus_error* error) {
  return sd_bus_error_has_name(error, SD_BUS_ERROR_UNKNOWN_OBJECT) ||
         sd_bus_error_has_name(error, SD_BUS_ERROR_SERVICE_UNKNOWN) ||
         sd_bus_error_has_name(error, SD_BUS_ERROR_UNKNOWN_METHOD) ||
         sd_bus_error_has_name(error, SD_BUS_ERROR_ACCESS_DENIED) ||
         sd_bus_error_has_name(error, SD_BUS_ERROR_DISCONNECTED);
}

// Finishes and sends an input call of a remote-desktop session without waiting for its
// reply: `m` (taken) was made with the result `built`, `types` and `ap` are the arguments
// still to append. The reply comes to whoever processes the bus next (a BusThread): an
// error that says the session is no more sets `gone`, which must outlive the bus and is
// read and written under the lock that guards the bus. False when the call could not be
// sent.
inline bool sendInputCall(sd_bus* bus, sd_bus_message* m, int built, const char* types, va_list ap, bool& gone) {
  int r = built;
  if (r >= 0) r = sd_bus_message_appendv(m, types, ap);
  if (r >= 0)
    r = sd_bus_call_async(
        bus, nullptr, m,
        [](sd_bus_message* reply, void* data, sd_bus_error*) {
          if (sd_bus_message_is_method_error(reply, nullptr) && sessionGoneBy(sd_bus_message_get_error(reply)))
            *static_cast<bool*>(data) = true;
          return 0;
        },
        &gone, kCallTimeoutUsec);
  sd_bus_message_unref(m);
  if (r < 0 && !sd_bus_is_open(bus)) gone = true;
  return r >= 0;
}

// A thread that processes what comes on a bus (replies, signals) and sends what is queued,
// with `mutex` held while it does and released while it waits. Whoever uses the bus holds
// `mutex` and calls wake() after queueing something to send.
class BusThread {
 public:
  // `afterEach` (may be empty) runs under `mutex` after each round of processing.
  BusThread(sd_bus* bus, std::mutex& mutex, std::function<void()> afterEach = {})
      : bus_(bus), mutex_(mutex), afterEach_(std::move(afterEach)) {
    thread_ = std::thread([this] { run(); });
  }
  ~BusThread() {
    stop_ = true;
    wake();
    thread_.join();
  }
  BusThread(const BusThread&) = delete;
  BusThread& operator=(const BusThread&) = delete;
  void wake() { wake_.tell(); }

 private:
  void run() {
    while (!stop_) {
      pollfd fds[2] = {{-1, 0, 0}, {wake_.fd(), POLLIN, 0}};
      int timeoutMs = -1;
      {
        std::lock_guard lock(mutex_);
        while (sd_bus_process(bus_, nullptr) > 0) {
        }
        if (afterEach_) afterEach_();
        if (!sd_bus_is_open(bus_)) return;
        fds[0].fd = sd_bus_get_fd(bus_);
        const int events = sd_bus_get_events(bus_);
        fds[0].events = static_cast<short>(events > 0 ? events : POLLIN);
        uint64_t until = 0;
        if (sd_bus_get_timeout(bus_, &until) > 0 && until != UINT64_MAX) {
          timespec now{};
          clock_gettime(CLOCK_MONOTONIC, &now);
          const uint64_t nowUsec = static_cast<uint64_t>(now.tv_sec) * 1'000'000 + now.tv_nsec / 1000;
          timeoutMs = until > nowUsec ? static_cast<int>(std::min<uint64_t>((until - nowUsec + 999) / 1000, 60'000)) : 0;
        }
      }
      if (fds[0].fd < 0) return;
      poll(fds, 2, timeoutMs);
      if (fds[1].revents & POLLIN) wake_.drain();
    }
  }
  sd_bus* bus_;
  std::mutex& mutex_;
  std::function<void()> afterEach_;
  EventFd wake_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace session_bus
