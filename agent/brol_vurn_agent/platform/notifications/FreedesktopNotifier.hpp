#pragma once
// User notifications over the freedesktop Notifications service (D-Bus, session bus).
// Asking for permission means checking once that a server answers: no server, no
// notices. Bodies are escaped when the server renders markup.
#include <QDBusConnection>
#include <QObject>
#include <QPointer>
#include <optional>

#include "platform/notifications/UserNotifications.hpp"

class FreedesktopNotifier final : public UserNotifications {
 public:
  // Calls wait at most this long for the server.
  static constexpr int kCallTimeoutMs = 5000;

  explicit FreedesktopNotifier(QDBusConnection bus = QDBusConnection::sessionBus());
  ~FreedesktopNotifier() override;

  void requestAuthorization(std::function<void(bool granted)> done) override;
  void post(const Notice& notice) override;

  // Escapes "&", "<" and ">" for a server that reads markup.
  static QString escapeMarkup(const QString& text);

 private:
  QDBusConnection bus_;
  std::unique_ptr<QObject> context_;  // parent of pending calls; gone with the notifier
  std::optional<bool> bodyMarkup_;    // known once the server answered
};
