#pragma once
// One viewer window on a remote desktop, as the rest of the application sees it: made
// from a desktop entry of the account's list (or from a pairing string), shown once,
// brought to the front, closed, and announcing when its window has closed.
//
// Main thread only. The object owns its window; closing the window ends the session but
// leaves the object (and `closed()`) to its owner, which may then release it.
#include <QObject>
#include <QString>
#include <memory>
#include <optional>
#include <string>

#include "cloud/CloudAPI.hpp"

class VurnViewerWindow : public QObject {
  Q_OBJECT
 public:
  using QObject::QObject;
  ~VurnViewerWindow() override = default;

  // The desktop it shows.
  virtual const CloudAPI::VurnHostEntry& host() const = 0;
  // For lists of open windows: the desktop's name and its address text.
  QString title() const { return QString::fromStdString(host().name); }
  QString subtitle() const { return QString::fromStdString(host().endpoint); }

  // Builds and shows the window and starts connecting; once.
  virtual void show() = 0;
  // Brings the window to the front and gives it the keyboard.
  virtual void focus() = 0;
  // Closes the window as its close button does.
  virtual void close() = 0;
  // The window has closed (the session is ending).
  virtual bool isClosed() const = 0;

 signals:
  // Emitted once, when the window has closed and isClosed() has become true.
  void closed();
};

// A window on `host`, trying its connection pairings in order. The cloud values go only
// to what the cloud resolves (its room pairings, share links and links); the connection
// key to every attempt, and when the host wants one the window asks for it.
std::unique_ptr<VurnViewerWindow> makeVurnViewerWindow(CloudAPI::VurnHostEntry host,
                                                       std::optional<std::string> cloudBase = std::nullopt,
                                                       std::optional<std::string> cloudToken = std::nullopt,
                                                       std::optional<std::string> connectionKey = std::nullopt);

// The desktop entry of a bare pairing string or share link: that text as its only
// pairing and as its id, `name` as its name (the text itself when empty).
CloudAPI::VurnHostEntry vurnHostEntryForPairing(const std::string& pairing, const std::string& name = {});
