#include "platform/wayland/WaylandKeymapWatch.hpp"

#include <poll.h>

#include <algorithm>
#include <cstring>

#include <wayland-client.h>

#include "platform/wayland/SeatKeyboard.hpp"

namespace {
// After the compositor went away (or before it came), the next try to connect.
constexpr int kReconnectMs = 2000;

struct Globals {
  wl_seat* seat = nullptr;
  std::unique_ptr<SeatKeyboard> keyboard;
  SeatKeyboard::OnKeymap onKeymap;
};

void global(void* data, wl_registry* registry, uint32_t name, const char* iface, uint32_t version) {
  auto* g = static_cast<Globals*>(data);
  if (std::strcmp(iface, wl_seat_interface.name) != 0 || g->seat) return;
  g->seat = static_cast<wl_seat*>(wl_registry_bind(registry, name, &wl_seat_interface, std::min(version, 5u)));
  g->keyboard = SeatKeyboard::following(g->seat, g->onKeymap);
}
void globalRemove(void*, wl_registry*, uint32_t) {}
const wl_registry_listener kRegistryListener{global, globalRemove};
}  // namespace

WaylandKeymapWatch::WaylandKeymapWatch(std::string displayName) {
  if (!stop_.ok()) return;
  thread_ = std::thread([this, name = std::move(displayName)] { run(name); });
}

WaylandKeymapWatch::~WaylandKeymapWatch() {
  if (thread_.joinable()) {
    stop_.tell();
    thread_.join();
  }
}

std::shared_ptr<const std::string> WaylandKeymapWatch::keymap() const {
  std::lock_guard lock(mutex_);
  return keymap_;
}

bool WaylandKeymapWatch::pause(int ms) {
  pollfd p{stop_.fd(), POLLIN, 0};
  return ::poll(&p, 1, ms) == 0;
}

void WaylandKeymapWatch::run(const std::string& displayName) {
  for (;;) {
    wl_display* display = wl_display_connect(displayName.empty() ? nullptr : displayName.c_str());
    if (display) {
      const bool going = serve(display);
      wl_display_disconnect(display);
      if (!going) return;
    }
    if (!pause(kReconnectMs)) return;
  }
}

bool WaylandKeymapWatch::serve(wl_display* display) {
  Globals g;
  g.onKeymap = [this](const std::string& text) {
    auto keymap = std::make_shared<const std::string>(text);
    std::lock_guard lock(mutex_);
    keymap_ = std::move(keymap);
  };
  wl_registry* registry = wl_display_get_registry(display);
  wl_registry_add_listener(registry, &kRegistryListener, &g);
  bool going = true;
  // Until the compositor goes (or breaks the connection) or the watch stops.
  for (bool connected = true; connected && going;) {
    bool prepared = false;
    while (!prepared && connected) {
      prepared = wl_display_prepare_read(display) == 0;
      if (!prepared) connected = wl_display_dispatch_pending(display) >= 0;
    }
    if (!connected) break;
    wl_display_flush(display);
    pollfd fds[2] = {{wl_display_get_fd(display), POLLIN, 0}, {stop_.fd(), POLLIN, 0}};
    const int ready = ::poll(fds, 2, -1);
    going = (fds[1].revents & POLLIN) == 0;
    if (ready <= 0 || !going || !(fds[0].revents & POLLIN)) {
      wl_display_cancel_read(display);
      connected = ready < 0 || fds[0].revents == 0;  // a hang-up or error ends it
      continue;
    }
    connected = wl_display_read_events(display) >= 0 && wl_display_dispatch_pending(display) >= 0;
  }
  g.keyboard.reset();
  if (g.seat) wl_seat_destroy(g.seat);
  wl_registry_destroy(registry);
  return going;
}
