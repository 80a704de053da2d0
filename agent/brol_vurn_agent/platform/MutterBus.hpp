#pragma once
// What the clients of mutter's remote-desktop interfaces share: the bus names, the time
// limit of each call, a session-bus connection of their own and a call's reply or error.
#include <systemd/sd-bus.h>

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

}  // namespace mutter_bus
