#pragma once
// What the clients of mutter's remote-desktop interfaces share: the bus names, the time
// limit of each call, a session-bus connection of their own and a call's reply or error.
#include <systemd/sd-bus.h>

#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <expected>
#include <string>

namespace mutter_bus {

constexpr const char* kRemoteDesktop = "org.gnome.Mutter.RemoteDesktop";
constexpr const char* kRemoteDesktopSession = "org.gnome.Mutter.RemoteDesktop.Session";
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

}  // namespace mutter_bus
