/*
 * Keeps a current answer to which desktop services own their names on the session bus. A single
 * thread owns the bus connection: it adds the matches, asks for the state at the start, then loops
 * over the bus's signals. The signal handler only notes changes in plain fields, and the loop
 * turns them into a new offer, published through answer_, which is what callers read.
 */
#include "platform/wayland/SessionBusOffer.hpp"

#include <poll.h>
#include <systemd/sd-bus.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <iterator>
#include <string>
#include <thread>

#include "platform/wayland/WatchedAnswer.hpp"
#include "runtime/EventFd.hpp"

namespace {
// The position of a name here is also its index in mutterOwned_.
constexpr const char* kMutterNames[] = {"org.gnome.Mutter.RemoteDesktop", "org.gnome.Mutter.ScreenCast",
                                        "org.gnome.Mutter.DisplayConfig"};
constexpr const char* kPortalName = "org.freedesktop.portal.Desktop";
constexpr uint64_t kBusTimeoutUsec = 3'000'000;

// Which of the names a Wayland host needs have owners on the session bus, watched on a
// thread of its own through the bus's NameOwnerChanged signals: checks read what was
// seen last and never call the bus. The names are asked once at the start; the portal's
// interfaces are asked for when its name gets an owner (and once at the start, which
// starts a portal that the bus starts on demand).
class OfferWatch {
 public:
  static OfferWatch& instance() {
    static OfferWatch watch;
    return watch;
  }

  using Offer = SessionBusOffer;
  Offer offer() { return answer_.read(); }

 private:
  OfferWatch() { thread_ = std::thread([this] { run(); }); }
  ~OfferWatch() {
    stop_.tell();
    if (thread_.joinable()) thread_.join();
  }

  void publish(const Offer& offer) { answer_.publish(offer); }

  // A call that fails or times out counts as no owner.
  static bool hasOwner(sd_bus* bus, const char* name) {
    sd_bus_message* reply = nullptr;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    int owned = 0;
    if (sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
                           &error, &reply, "s", name) < 0 ||
        sd_bus_message_read(reply, "b", &owned) < 0)
      owned = 0;
    sd_bus_message_unref(reply);
    sd_bus_error_free(&error);
    return owned != 0;
  }

  // Runs inside sd_bus_process on the watching thread, so the fields need no lock. An empty new
  // owner means that the name was given up. The portal's interfaces are not asked for here but
  // left to the loop through portalToAsk_.
  static int onOwnerChanged(sd_bus_message* m, void* data, sd_bus_error*) {
    auto* self = static_cast<OfferWatch*>(data);
    const char *name = nullptr, *before = nullptr, *after = nullptr;
    if (sd_bus_message_read(m, "sss", &name, &before, &after) < 0 || !name) return 0;
    const bool owned = after && *after;
    for (size_t i = 0; i < std::size(kMutterNames); ++i)
      if (std::strcmp(name, kMutterNames[i]) == 0) self->mutterOwned_[i] = owned;
    if (std::strcmp(name, kPortalName) == 0) {
      self->portalOwned_ = owned;
      self->portalToAsk_ = owned;
    }
    self->changed_ = true;
    return 0;
  }

  Offer current() const {
    // Starts with mutter as true, which one unowned name turns false. Interfaces learned from an
    // earlier owner are withheld while the portal has none.
    Offer o{true, portalOwned_, portalOwned_ ? portalInterfaces_ : PortalInterfaces{}};
    for (bool owned : mutterOwned_) o.mutter = o.mutter && owned;
    return o;
  }

  void run() {
    sd_bus* bus = nullptr;
    // Without a bus an empty offer is still published, as the first reader waits for an answer.
    if (!stop_.ok() || sd_bus_open_user(&bus) < 0) return publish({});
    sd_bus_set_method_call_timeout(bus, kBusTimeoutUsec);
    bool watching = true;
    for (const char* name : kMutterNames) watching = watching && watch(bus, name);
    watching = watching && watch(bus, kPortalName);
    // Asked after the watch is in place, so that no change falls between.
    for (size_t i = 0; i < std::size(kMutterNames); ++i) mutterOwned_[i] = hasOwner(bus, kMutterNames[i]);
    portalInterfaces_ = portalInterfacesOffered();
    // An interface that answered proves an owner, so the bus is asked for one only when neither is
    // there.
    portalOwned_ = portalInterfaces_.screenCast || portalInterfaces_.remoteDesktop || hasOwner(bus, kPortalName);
    publish(current());
    while (watching) {
      int r;
      // Emptied before polling: messages that sd-bus has already read into its queue would not
      // make the descriptor readable again.
      while ((r = sd_bus_process(bus, nullptr)) > 0) {
      }
      if (r < 0) break;
      // Asked before publishing, so that a new owner is not shown with the interfaces of the one
      // before. Several changes handled in one round cost one asking.
      if (portalToAsk_) {
        portalToAsk_ = false;
        portalInterfaces_ = portalInterfacesOffered();
      }
      if (changed_) {
        changed_ = false;
        publish(current());
      }
      pollfd fds[2] = {{sd_bus_get_fd(bus), static_cast<short>(sd_bus_get_events(bus)), 0}, {stop_.fd(), POLLIN, 0}};
      uint64_t usec = UINT64_MAX;
      // An absolute CLOCK_MONOTONIC time in microseconds, UINT64_MAX for none; poll wants
      // milliseconds from now.
      sd_bus_get_timeout(bus, &usec);
      int timeout = -1;
      if (usec != UINT64_MAX) {
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        const uint64_t nowUsec = static_cast<uint64_t>(now.tv_sec) * 1'000'000 + static_cast<uint64_t>(now.tv_nsec) / 1000;
        // Rounded up, so that 1500 microseconds left give 2 ms and 1 gives 1 rather than a busy
        // loop of zero waits; the cap of a minute keeps the value within int.
        timeout = usec > nowUsec ? static_cast<int>(std::min<uint64_t>((usec - nowUsec + 999) / 1000, 60'000)) : 0;
      }
      if (poll(fds, 2, timeout) < 0 && errno != EINTR) break;
      if (fds[1].revents) break;
    }
    sd_bus_flush_close_unref(bus);
  }

  bool watch(sd_bus* bus, const char* name) {
    const std::string rule = std::string("type='signal',sender='org.freedesktop.DBus',path='/org/freedesktop/DBus',"
                                         "interface='org.freedesktop.DBus',member='NameOwnerChanged',arg0='") +
                             name + "'";
    // No slot is kept, so the match lives as long as the bus connection.
    return sd_bus_add_match(bus, nullptr, rule.c_str(), &OfferWatch::onOwnerChanged, this) >= 0;
  }

  // The watching thread's.
  bool mutterOwned_[std::size(kMutterNames)] = {};
  bool portalOwned_ = false, portalToAsk_ = false, changed_ = false;
  PortalInterfaces portalInterfaces_;

  WatchedAnswer<Offer> answer_;
  EventFd stop_;
  std::thread thread_;
};
}  // namespace

SessionBusOffer sessionBusOffer() { return OfferWatch::instance().offer(); }
