#include "platform/wayland/mutter/MutterDisplays.hpp"

#include <systemd/sd-bus.h>

#include <cmath>
#include <cstring>

#include "platform/dbus/SessionBus.hpp"
#include "platform/wayland/mutter/MutterInterfaces.hpp"

namespace {
using mutter::kDisplayConfig;
using session_bus::openBus;
using session_bus::Reply;

// Skips one complete value of the message at its current position.
int skip(sd_bus_message* m) {
  char type = 0;
  const char* contents = nullptr;
  int r = sd_bus_message_peek_type(m, &type, &contents);
  if (r <= 0) return r;
  return sd_bus_message_skip(m, nullptr);
}

// The displays of GetCurrentState asked on `bus`.
std::expected<ShareableContent, std::string> readDisplays(sd_bus* bus) {
  Reply reply;
  int r = sd_bus_call_method(bus, kDisplayConfig, mutter::kDisplayConfigPath, kDisplayConfig,
                             "GetCurrentState", &reply.error, &reply.m, "");
  if (r < 0) return std::unexpected("GetCurrentState: " + reply.why(r));
  sd_bus_message* m = reply.m;
  uint32_t serial = 0;
  auto bad = [](int r) { return std::unexpected("unexpected display state: " + std::string(std::strerror(-r))); };
  if ((r = sd_bus_message_read(m, "u", &serial)) < 0) return bad(r);
  // Monitors: connector and the current mode's size.
  struct Monitor {
    std::string connector;
    int width = 0, height = 0;
  };
  std::vector<Monitor> monitors;
  if ((r = sd_bus_message_enter_container(m, 'a', "((ssss)a(siiddada{sv})a{sv})")) < 0) return bad(r);
  while ((r = sd_bus_message_enter_container(m, 'r', "(ssss)a(siiddada{sv})a{sv}")) > 0) {
    Monitor mon;
    const char *connector, *vendor, *product, *serialText;
    if ((r = sd_bus_message_read(m, "(ssss)", &connector, &vendor, &product, &serialText)) < 0) return bad(r);
    mon.connector = connector;
    if ((r = sd_bus_message_enter_container(m, 'a', "(siiddada{sv})")) < 0) return bad(r);
    while ((r = sd_bus_message_enter_container(m, 'r', "siiddada{sv}")) > 0) {
      const char* id;
      int32_t w, h;
      double rate, preferredScale;
      if ((r = sd_bus_message_read(m, "siidd", &id, &w, &h, &rate, &preferredScale)) < 0) return bad(r);
      if ((r = skip(m)) < 0) return bad(r);  // supported scales
      bool current = false;
      if ((r = sd_bus_message_enter_container(m, 'a', "{sv}")) < 0) return bad(r);
      while ((r = sd_bus_message_enter_container(m, 'e', "sv")) > 0) {
        const char* key;
        if ((r = sd_bus_message_read(m, "s", &key)) < 0) return bad(r);
        if (std::strcmp(key, "is-current") == 0) {
          int b = 0;
          if ((r = sd_bus_message_read(m, "v", "b", &b)) < 0) return bad(r);
          current = b != 0;
        } else if ((r = skip(m)) < 0) {
          return bad(r);
        }
        sd_bus_message_exit_container(m);
      }
      sd_bus_message_exit_container(m);
      if (current) mon.width = w, mon.height = h;
      sd_bus_message_exit_container(m);
    }
    sd_bus_message_exit_container(m);
    if ((r = skip(m)) < 0) return bad(r);  // monitor properties
    sd_bus_message_exit_container(m);
    monitors.push_back(mon);
  }
  sd_bus_message_exit_container(m);
  // Logical monitors: position, scale, primary flag and their monitors.
  struct Logical {
    int32_t x, y;
    double scale;
    uint32_t transform;
    bool primary;
    std::string first;
  };
  std::vector<Logical> logicals;
  if ((r = sd_bus_message_enter_container(m, 'a', "(iiduba(ssss)a{sv})")) < 0) return bad(r);
  while ((r = sd_bus_message_enter_container(m, 'r', "iiduba(ssss)a{sv}")) > 0) {
    Logical l;
    int primary;
    if ((r = sd_bus_message_read(m, "iidub", &l.x, &l.y, &l.scale, &l.transform, &primary)) < 0) return bad(r);
    l.primary = primary != 0;
    if ((r = sd_bus_message_enter_container(m, 'a', "(ssss)")) < 0) return bad(r);
    const char *connector, *vendor, *product, *serialText;
    while ((r = sd_bus_message_read(m, "(ssss)", &connector, &vendor, &product, &serialText)) > 0)
      if (l.first.empty()) l.first = connector;
    sd_bus_message_exit_container(m);
    if ((r = skip(m)) < 0) return bad(r);
    sd_bus_message_exit_container(m);
    logicals.push_back(l);
  }
  sd_bus_message_exit_container(m);
  // The layout mode: 1, logical monitors sized in logical pixels (the mode's size over the
  // scale); 2, in physical pixels (the mode's size).
  uint32_t layoutMode = 1;
  if ((r = sd_bus_message_enter_container(m, 'a', "{sv}")) < 0) return bad(r);
  while ((r = sd_bus_message_enter_container(m, 'e', "sv")) > 0) {
    const char* key;
    if ((r = sd_bus_message_read(m, "s", &key)) < 0) return bad(r);
    if (std::strcmp(key, "layout-mode") == 0) {
      if ((r = sd_bus_message_read(m, "v", "u", &layoutMode)) < 0) return bad(r);
    } else if ((r = skip(m)) < 0) {
      return bad(r);
    }
    sd_bus_message_exit_container(m);
  }
  ShareableContent content;
  for (const auto& l : logicals)
    for (const auto& mon : monitors) {
      if (mon.connector != l.first || mon.width <= 0) continue;
      CaptureDisplay d;
      d.id = displayIDForName(l.first);
      d.name = l.first;
      d.x = l.x;
      d.y = l.y;
      // A monitor's stream has the pixels of its mode, turned as the monitor shows them.
      const bool turned = l.transform % 2 == 1;
      d.streamWidth = turned ? mon.height : mon.width;
      d.streamHeight = turned ? mon.width : mon.height;
      const double scale = layoutMode == 2 || l.scale <= 0 ? 1.0 : l.scale;
      d.width = static_cast<int>(std::lround(d.streamWidth / scale));
      d.height = static_cast<int>(std::lround(d.streamHeight / scale));
      content.displays.push_back(d);
      if (l.primary || content.mainDisplayID == 0) content.mainDisplayID = d.id;
    }
  if (content.displays.empty()) return std::unexpected(std::string("the compositor shows no monitor"));
  return content;
}
}  // namespace

std::expected<ShareableContent, std::string> mutterDisplays() {
  auto bus = openBus();
  if (!bus) return std::unexpected(bus.error());
  auto content = readDisplays(*bus);
  sd_bus_flush_close_unref(*bus);
  return content;
}

std::shared_ptr<MutterDisplayWatch> MutterDisplayWatch::start() {
  std::shared_ptr<MutterDisplayWatch> w(new MutterDisplayWatch());
  auto bus = openBus();
  if (!bus) {
    w->current_ = std::unexpected(bus.error());
    return w;
  }
  w->bus_ = *bus;
  sd_bus_match_signal(
      w->bus_, nullptr, kDisplayConfig, mutter::kDisplayConfigPath, kDisplayConfig, "MonitorsChanged",
      [](sd_bus_message*, void* data, sd_bus_error*) {
        static_cast<MutterDisplayWatch*>(data)->stale_ = true;
        return 0;
      },
      w.get());
  w->current_ = readDisplays(w->bus_);
  // Replies and signals of this connection come to its thread alone; a new layout is
  // read there too, after a change or while none could be read.
  w->thread_ = std::make_unique<session_bus::BusThread>(w->bus_, w->busMutex_, [raw = w.get()] {
    if (!raw->stale_) return;
    raw->stale_ = false;
    auto content = readDisplays(raw->bus_);
    std::lock_guard lock(raw->mutex_);
    raw->current_ = std::move(content);
  });
  return w;
}

MutterDisplayWatch::~MutterDisplayWatch() {
  thread_.reset();
  if (bus_) sd_bus_flush_close_unref(bus_);
}

std::expected<ShareableContent, std::string> MutterDisplayWatch::displays() {
  std::lock_guard lock(mutex_);
  if (!current_ && thread_) {
    stale_ = true;
    thread_->wake();
  }
  return current_;
}

