/*
 * Adapts a VurnViewer session to the ViewerConnection interface. The opener unpacks a request into
 * VurnViewer::open and wraps the session it returns; after that the wrapper forwards each call and
 * keeps no state of its own besides the session pointer.
 */
#include "viewer/ViewerConnection.hpp"

namespace {
class VurnViewerConnection final : public ViewerConnection {
 public:
  explicit VurnViewerConnection(std::shared_ptr<VurnViewer> viewer) : viewer_(std::move(viewer)) {}
  std::optional<Event> pollEvent(int64_t timeoutMs) override { return viewer_->pollEvent(timeoutMs); }
  std::optional<Frame> pollFrame(int64_t timeoutMs) override { return viewer_->pollFrame(timeoutMs); }
  bool isClosed() const override { return viewer_->isClosed(); }
  void requestStop() override { viewer_->requestStop(); }
  bool isStopRequested() const override { return viewer_->isStopRequested(); }
  void requestKeyframe() override { viewer_->requestKeyframe(); }
  void sendKey(uint16_t keycode, uint8_t modifiers, bool down) override { viewer_->sendKey(keycode, modifiers, down); }
  void sendText(const std::string& utf8) override { viewer_->sendText(utf8); }
  void sendMouseButton(uint8_t button, bool down) override { viewer_->sendMouseButton(button, down); }
  void sendMouseMove(double x, double y) override { viewer_->sendMouseMove(x, y); }
  void sendScroll(double dx, double dy) override { viewer_->sendScroll(dx, dy); }
  void setQuality(int level, bool autoDowngrade) override { viewer_->setQuality(level, autoDowngrade); }
  // Must be forwarded like the rest: the base class has a default of false, so leaving this out
  // would compile and hide a view-only host.
  bool desktopViewOnly() const override { return viewer_->desktopViewOnly(); }

 private:
  // Shared ownership keeps the session object alive at least as long as this wrapper.
  std::shared_ptr<VurnViewer> viewer_;
};
}  // namespace

ViewerOpener vurnViewerOpener() {
  return [](const ViewerOpenRequest& r) -> ViewerOpenResult {
    auto opened = VurnViewer::open(r.pairing, r.name, r.width, r.height, r.scale, r.timeoutSeconds, r.cloudApiBase,
                                   r.authToken, r.connectionKey);
    // The open error is passed on unchanged, so the caller can still tell the reasons apart.
    if (!opened) return std::unexpected(opened.error());
    return std::make_shared<VurnViewerConnection>(std::move(*opened));
  };
}
