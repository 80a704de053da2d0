#pragma once
// The session a viewer window drives: the operations of VurnViewer behind an interface,
// so that the window runs against a stand-in in tests. ViewerOpener opens one pairing.
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "VurnViewer.hpp"
#include "cloud/CloudAPI.hpp"

class ViewerConnection {
 public:
  using Event = VurnViewer::Event;
  using Frame = VurnViewer::Frame;
  virtual ~ViewerConnection() = default;

  virtual std::optional<Event> pollEvent(int64_t timeoutMs) = 0;
  virtual std::optional<Frame> pollFrame(int64_t timeoutMs) = 0;
  virtual bool isClosed() const = 0;
  virtual void requestStop() = 0;
  virtual bool isStopRequested() const = 0;
  virtual void requestKeyframe() = 0;
  virtual void sendKey(uint16_t keycode, uint8_t modifiers, bool down) = 0;
  virtual void sendText(const std::string& utf8) = 0;
  virtual void sendMouseButton(uint8_t button, bool down) = 0;
  virtual void sendMouseMove(double x, double y) = 0;
  virtual void sendScroll(double dx, double dy) = 0;
  virtual void setQuality(int level, bool autoDowngrade) = 0;
  // The host said that its desktop can be watched but not controlled: input sent is not
  // applied there.
  virtual bool desktopViewOnly() const { return false; }
};

// The arguments of one open attempt.
struct ViewerOpenRequest {
  CloudAPI::VurnHostEntry::Route route = CloudAPI::VurnHostEntry::Route::plain;  // where the pairing comes from
  std::string pairing;
  std::string name;
  int64_t width = 0;
  int64_t height = 0;
  double scale = 1;
  int64_t timeoutSeconds = 0;
  std::optional<std::string> cloudApiBase;
  std::optional<std::string> authToken;
  std::optional<std::string> connectionKey;
  bool operator==(const ViewerOpenRequest&) const = default;
};

using ViewerOpenResult = std::expected<std::shared_ptr<ViewerConnection>, VurnViewer::OpenError>;
// Blocks until the attempt has connected or failed; runs on a worker thread.
using ViewerOpener = std::function<ViewerOpenResult(const ViewerOpenRequest&)>;

// Opens sessions with VurnViewer::open (the vurn_viewer_* interface).
ViewerOpener vurnViewerOpener();
