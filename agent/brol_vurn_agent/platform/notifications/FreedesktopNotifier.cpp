#include "platform/notifications/FreedesktopNotifier.hpp"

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
                   [this, watcher, done = std::move(done)] {
                     QDBusPendingReply<QStringList> reply = *watcher;
                     watcher->deleteLater();
                     const bool answered = !reply.isError();
                     if (answered) bodyMarkup_ = reply.value().contains(QStringLiteral("body-markup"));
                     done(answered);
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
