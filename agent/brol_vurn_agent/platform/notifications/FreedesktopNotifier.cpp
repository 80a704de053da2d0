#include "platform/notifications/FreedesktopNotifier.hpp"

#include <QCoreApplication>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QVariantMap>

namespace {
const QString kService = QStringLiteral("org.freedesktop.Notifications");
const QString kPath = QStringLiteral("/org/freedesktop/Notifications");
const QString kInterface = QStringLiteral("org.freedesktop.Notifications");
}  // namespace

FreedesktopNotifier::FreedesktopNotifier(QDBusConnection bus)
    : bus_(std::move(bus)), context_(std::make_unique<QObject>()) {}

FreedesktopNotifier::~FreedesktopNotifier() = default;

QString FreedesktopNotifier::escapeMarkup(const QString& text) {
  QString out;
  out.reserve(text.size());
  for (QChar c : text) {
    if (c == u'&') out += QStringLiteral("&amp;");
    else if (c == u'<') out += QStringLiteral("&lt;");
    else if (c == u'>') out += QStringLiteral("&gt;");
    else out += c;
  }
  return out;
}

void FreedesktopNotifier::requestAuthorization(std::function<void(bool granted)> done) {
  if (!bus_.isConnected()) {
    done(false);
    return;
  }
  auto msg = QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("GetCapabilities"));
  auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(msg, kCallTimeoutMs), context_.get());
  QObject::connect(watcher, &QDBusPendingCallWatcher::finished, context_.get(),
                   [this, watcher, done = std::move(done)]() mutable {
                     QDBusPendingReply<QStringList> reply = *watcher;
                     watcher->deleteLater();
                     const bool answered = !reply.isError();
                     if (answered) bodyMarkup_ = reply.value().contains(QStringLiteral("body-markup"));
                     // The callback may hold the last owner of this notifier. It runs, and is
                     // released, from the application's event queue: released together with
                     // the watcher, it would destroy the notifier and with it the watcher that
                     // is being destroyed.
                     // (A reply is only delivered by a running application's event loop.)
                     QMetaObject::invokeMethod(
                         QCoreApplication::instance(), [done = std::move(done), answered] { done(answered); },
                         Qt::QueuedConnection);
                   });
}

void FreedesktopNotifier::post(const Notice& notice) {
  if (!bus_.isConnected()) return;
  // Without an answer yet, assume the server may render markup.
  const QString body = bodyMarkup_.value_or(true) ? escapeMarkup(notice.body) : notice.body;
  QVariantMap hints;
  hints.insert(QStringLiteral("sound-name"), QStringLiteral("message-new-instant"));
  auto msg = QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("Notify"));
  msg << QStringLiteral("brol-vurn") << uint(0) << QString() << notice.title << body << QStringList() << hints
      << int(-1);
  // Delivery is not awaited; a reply or error is dropped.
  auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(msg, kCallTimeoutMs), context_.get());
  QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher, &QObject::deleteLater);
}
