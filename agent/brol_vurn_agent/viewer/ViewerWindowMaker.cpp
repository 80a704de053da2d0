/*
 * Gives the remote desktops side a factory for viewer windows. Each call builds a controller from
 * the host and the account's cloud values, then wraps it in an adapter that owns it and relays its
 * close signal.
 */
#include "viewer/ViewerWindowMaker.hpp"

namespace {

// Hands the controller's window through the controller's view of a window: the window
// object stays owned here and announces its close as the controller expects.
class ControlledViewerWindow final : public RemoteViewerWindow {
 public:
  explicit ControlledViewerWindow(std::unique_ptr<VurnViewerWindow> window) : window_(std::move(window)) {
    connect(window_.get(), &VurnViewerWindow::closed, this, &RemoteViewerWindow::windowClosed);
  }
  const CloudAPI::VurnHostEntry& host() const override { return window_->host(); }
  bool closed() const override { return window_->isClosed(); }
  void show() override { window_->show(); }
  void focus() override { window_->focus(); }
  void close() override { window_->close(); }

 private:
  std::unique_ptr<VurnViewerWindow> window_;
};

std::optional<std::string> toStd(const std::optional<QString>& s) {
  // Absent stays absent, while a present but empty string stays present.
  if (!s) return std::nullopt;
  return s->toStdString();
}

}  // namespace

RemoteViewerWindowMaker viewerWindowMaker(VurnViewerController::Services services) {
  return [services = std::move(services)](const CloudAPI::VurnHostEntry& host,
                                          const ViewerCloudAccess& access) -> std::unique_ptr<RemoteViewerWindow> {
    // `services` is copied here, not moved, because the maker can be called again for another
    // desktop.
    auto window = std::make_unique<VurnViewerController>(host, toStd(access.cloudBase), toStd(access.cloudToken),
                                                         toStd(access.connectionKey), services);
    return std::make_unique<ControlledViewerWindow>(std::move(window));
  };
}
