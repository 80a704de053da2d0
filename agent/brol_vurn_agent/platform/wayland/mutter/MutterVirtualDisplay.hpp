#pragma once
// A monitor that exists only in software on a GNOME Wayland desktop, sized like a
// viewer's screen: a virtual monitor of mutter's screen cast, there while a stream of it
// runs. It lives as long as the object; dropping the object ends the stream and mutter
// removes the monitor. Mutter lists it like any monitor, so it can be streamed.
#include <expected>
#include <memory>
#include <string>

class PipeWireScreenGrabber;

class MutterVirtualDisplay {
 public:
  static std::expected<std::unique_ptr<MutterVirtualDisplay>, std::string> create(int widthPx, int heightPx);
  ~MutterVirtualDisplay();
  MutterVirtualDisplay(const MutterVirtualDisplay&) = delete;
  MutterVirtualDisplay& operator=(const MutterVirtualDisplay&) = delete;

  int widthPx() const { return widthPx_; }
  int heightPx() const { return heightPx_; }

 private:
  MutterVirtualDisplay() = default;
  int widthPx_ = 0;
  int heightPx_ = 0;
  std::unique_ptr<PipeWireScreenGrabber> stream_;  // holds the monitor's session
};
