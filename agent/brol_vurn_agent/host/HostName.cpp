/*
 * Any bus failure or blank pretty name becomes an empty string, which sends machineDisplayName()
 * on to gethostname().
 */
#include "host/HostName.hpp"

#include <systemd/sd-bus.h>
#include <unistd.h>

#include <climits>

namespace {

QString prettyHostName() {
  sd_bus* bus = nullptr;
  if (sd_bus_open_system(&bus) < 0) return {};
  sd_bus_set_method_call_timeout(bus, 2'000'000);
  sd_bus_error error = SD_BUS_ERROR_NULL;
  char* value = nullptr;
  QString name;
  if (sd_bus_get_property_string(bus, "org.freedesktop.hostname1", "/org/freedesktop/hostname1",
                                 "org.freedesktop.hostname1", "PrettyHostname", &error, &value) >= 0 &&
      value)
    name = QString::fromUtf8(value).trimmed();
  // The string belongs to the caller. The cleanup also runs after a failed call, where value is
  // still null and free() does nothing.
  free(value);
  sd_bus_error_free(&error);
  sd_bus_flush_close_unref(bus);
  return name;
}

}  // namespace

QString machineDisplayName() {
  QString name = prettyHostName();
  if (!name.isEmpty()) return name;
  char buf[HOST_NAME_MAX + 1] = {0};
  // One byte is held back, so even a truncated name stays null-terminated.
  if (gethostname(buf, sizeof buf - 1) == 0) return QString::fromLocal8Bit(buf);
  return {};
}
