/*
 * Watches for logind's PrepareForSleep signal and reports the end of a sleep through a callback in
 * the Qt main loop. start() connects, subscribes and ties the bus socket and a timer to
 * Impl::process. That lets sd-bus work off what is pending and then rearms the notifier and timer
 * for its next need. The signal handler only queues the callback, which runs later from the event
 * loop.
 */
#include "platform/logind/LogindWakeMonitor.hpp"

#include <poll.h>
#include <systemd/sd-bus.h>
#include <time.h>

#include <QSocketNotifier>
#include <QTimer>
#include <cstdio>
#include <cstring>

// One sd-bus connection driven by the Qt main loop: its socket in two notifiers (write
// only while sd-bus has output queued) and its next time-out in a timer.
struct LogindWakeMonitor::Impl {
  sd_bus* bus = nullptr;
  sd_bus_slot* slot = nullptr;
  std::function<void()> onWake;
  std::unique_ptr<QSocketNotifier> readable;
  std::unique_ptr<QSocketNotifier> writable;
  QTimer timer;

  ~Impl() {
    // The notifiers go before the connection, which closes the descriptor they watch.
    readable.reset();
    writable.reset();
    if (slot) sd_bus_slot_unref(slot);
    if (bus) sd_bus_flush_close_unref(bus);
  }

  static int onSignal(sd_bus_message* m, void* userdata, sd_bus_error*) {
    int sleeping = 0;
    if (sd_bus_message_read(m, "b", &sleeping) < 0) return 0;
    auto* self = static_cast<Impl*>(userdata);
    // The signal carries true before sleep and false after it, so only false counts. The queued
    // call is tied to the timer object and is dropped if Impl is destroyed first.
    if (!sleeping && self->onWake) {
      // Not from inside sd_bus_process: the handler may take a while.
      QTimer::singleShot(0, &self->timer, [self] {
        if (self->onWake) self->onWake();
      });
    }
    return 0;
  }

  void process() {
    // One call handles only one step, and messages already read into sd-bus's queue would not make
    // the socket readable again, so this repeats until nothing is left.
    for (;;) {
      const int r = sd_bus_process(bus, nullptr);
      if (r <= 0) break;
    }
    rearm();
  }

  void rearm() {
    int events = sd_bus_get_events(bus);
    // An idle socket is nearly always writable, so a notifier left on would fire without pause.
    if (writable) writable->setEnabled(events > 0 && (events & POLLOUT));
    uint64_t usec = 0;
    if (sd_bus_get_timeout(bus, &usec) >= 0 && usec != UINT64_MAX) {
      timespec now{};
      clock_gettime(CLOCK_MONOTONIC, &now);
      const uint64_t nowUs = static_cast<uint64_t>(now.tv_sec) * 1000000u + static_cast<uint64_t>(now.tv_nsec) / 1000u;
      // The deadline is absolute, in microseconds. The wait is rounded up so the timer does not
      // fire early: 1500 left gives 2 ms. A deadline already past gives 0 instead of wrapping
      // around.
      const uint64_t waitMs = usec > nowUs ? (usec - nowUs + 999) / 1000 : 0;
      timer.start(static_cast<int>(std::min<uint64_t>(waitMs, 60'000)));
    } else {
      timer.stop();
    }
  }
};

LogindWakeMonitor::LogindWakeMonitor(std::string busAddress) : address_(std::move(busAddress)) {}

LogindWakeMonitor::~LogindWakeMonitor() = default;

void LogindWakeMonitor::start(std::function<void()> onWake) {
  if (impl_) return;
  auto impl = std::make_unique<Impl>();
  impl->onWake = std::move(onWake);
  int r = 0;
  if (address_.empty()) {
    r = sd_bus_open_system(&impl->bus);
  } else {
    r = sd_bus_new(&impl->bus);
    if (r >= 0) r = sd_bus_set_address(impl->bus, address_.c_str());
    if (r >= 0) r = sd_bus_set_bus_client(impl->bus, 1);
    if (r >= 0) r = sd_bus_start(impl->bus);
  }
  if (r >= 0)
    r = sd_bus_match_signal_async(impl->bus, &impl->slot, "org.freedesktop.login1", "/org/freedesktop/login1",
                                  "org.freedesktop.login1.Manager", "PrepareForSleep", &Impl::onSignal, nullptr,
                                  impl.get());
  if (r < 0) {
    std::fprintf(stderr, "brol-vurn: wake from sleep cannot be observed (system bus: %s)\n", std::strerror(-r));
    return;
  }
  const int fd = sd_bus_get_fd(impl->bus);
  Impl* raw = impl.get();
  impl->readable = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
  impl->writable = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Write);
  QObject::connect(impl->readable.get(), &QSocketNotifier::activated, &impl->timer, [raw] { raw->process(); });
  QObject::connect(impl->writable.get(), &QSocketNotifier::activated, &impl->timer, [raw] { raw->process(); });
  impl->timer.setSingleShot(true);
  QObject::connect(&impl->timer, &QTimer::timeout, &impl->timer, [raw] { raw->process(); });
  // Moving the pointer leaves the Impl at the same address, so the raw pointers held by the signal
  // match and the lambdas stay valid.
  impl_ = std::move(impl);
  raw->process();
}
