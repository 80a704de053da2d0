#pragma once
// What the clients of a compositor's remote-desktop interfaces on the session bus share
// (mutter's own and the desktop portal's): the time limit of each call, a session-bus
// connection of their own, a call's reply or error, waiting for a signal, and sending an
// input call.
#include <systemd/sd-bus.h>

#include <chrono>
#include <algorithm>
#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <expected>
#include <string>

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

// Finishes and sends an input call of a remote-desktop session: `m` (taken) was made with
// the result `built`, `types` and `ap` are the arguments still to append. Signals that
// came meanwhile are of no use after the session's start and are dropped. False on any
// error; `gone` becomes true when the error says the session, its owner or the connection
// is no more.
inline bool sendInputCall(sd_bus* bus, sd_bus_message* m, int built, const char* types, va_list ap, bool& gone) {
  int r = built;
  if (r >= 0) r = sd_bus_message_appendv(m, types, ap);
  Reply reply;
  if (r >= 0) r = sd_bus_call(bus, m, kCallTimeoutUsec, &reply.error, &reply.m);
  sd_bus_message_unref(m);
  while (sd_bus_process(bus, nullptr) > 0) {
  }
  if (r < 0 && (sd_bus_error_has_name(&reply.error, SD_BUS_ERROR_UNKNOWN_OBJECT) ||
                sd_bus_error_has_name(&reply.error, SD_BUS_ERROR_SERVICE_UNKNOWN) ||
                sd_bus_error_has_name(&reply.error, SD_BUS_ERROR_UNKNOWN_METHOD) ||
                sd_bus_error_has_name(&reply.error, SD_BUS_ERROR_ACCESS_DENIED) || !sd_bus_is_open(bus)))
    gone = true;
  return r >= 0;
}

}  // namespace session_bus
