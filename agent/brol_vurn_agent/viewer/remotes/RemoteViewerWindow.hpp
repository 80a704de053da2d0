#pragma once
// What the remote desktops controller needs of one viewer window, and the maker that
// opens one for a desktop of the account. The viewer window itself is registered at
// application start; the controller never sees more of it than this.
#include <QObject>
#include <QString>
#include <functional>
#include <memory>
#include <optional>

#include "cloud/CloudAPI.hpp"

class RemoteViewerWindow : public QObject {
  Q_OBJECT
 public:
  using QObject::QObject;
  ~RemoteViewerWindow() override = default;

  // The desktop it was made for.
  virtual const CloudAPI::VurnHostEntry& host() const = 0;
  // Its window has closed (teardown has run); never goes back to false.
  virtual bool closed() const = 0;
  // Builds and shows the window and starts connecting. Called once.
  virtual void show() = 0;
  // Brings the application forward and makes the window the active one, raised.
  virtual void focus() = 0;
  // Asks the window to close as its close button would; closed() and windowClosed()
  // follow when (and only when) it really closes.
  virtual void close() = 0;

 signals:
  // Emitted once, on the main thread, after closed() has become true.
  void windowClosed();
};

// What a viewer window is given besides the desktop: the cloud API base, the bearer token
// of the signed-in account and the connection key handed to every open attempt.
struct ViewerCloudAccess {
  std::optional<QString> cloudBase;
  std::optional<QString> cloudToken;
  std::optional<QString> connectionKey;
};

// Makes (does not show) the viewer window of a desktop; null when it cannot.
using RemoteViewerWindowMaker =
    std::function<std::unique_ptr<RemoteViewerWindow>(const CloudAPI::VurnHostEntry&, const ViewerCloudAccess&)>;
