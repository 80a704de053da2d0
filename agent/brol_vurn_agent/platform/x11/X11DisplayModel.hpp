#pragma once
// The display model on X11: every RandR 1.5 monitor of the screen is a display. A
// display's identifier is its monitor name's atom, which stays the same for the life
// of the X server; the main display is the primary monitor (else the first).
#include <expected>
#include <memory>
#include <mutex>
#include <string>

#include "media/MediaTypes.hpp"

// Thread support and a process-wide X error handler that reports instead of exiting.
// Called before the first connection is opened; safe to call more than once.
void initX11();

// Opens a connection (the default display when the name is empty), null when it cannot.
// A connection that breaks (the server ended) ends the process at once with status 1.
// Every connection of the process is opened here: libXext makes its process-wide list of
// generic-event connections, without a lock, the first time any connection uses an
// extension; two threads doing that at once each make a list, and one is lost with what
// it holds. The first connection makes the list, alone, while the others wait.
struct _XDisplay* openX11Display(const std::string& name);

// While it lives, the X errors of one connection are collected here instead of logged.
class X11ErrorTrap {
 public:
  explicit X11ErrorTrap(struct _XDisplay* display);
  ~X11ErrorTrap();
  X11ErrorTrap(const X11ErrorTrap&) = delete;
  X11ErrorTrap& operator=(const X11ErrorTrap&) = delete;
  // Waits until the server has handled every request sent so far; the code of the first
  // error since the trap was set or last checked, 0 when there was none.
  int check();

 private:
  struct _XDisplay* display_;
};

class X11DisplayModel {
 public:
  // Connects to `displayName`, or $DISPLAY when empty.
  static std::expected<std::shared_ptr<X11DisplayModel>, std::string> open(const std::string& displayName = {});
  ~X11DisplayModel();

  std::expected<ShareableContent, std::string> content();
  const std::string& displayName() const { return name_; }

 private:
  X11DisplayModel() = default;
  std::mutex mutex_;
  struct _XDisplay* display_ = nullptr;
  std::string name_;
};

// Reads the monitors of an open connection (no locking).
std::expected<ShareableContent, std::string> readMonitors(struct _XDisplay* display);
