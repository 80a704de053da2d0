/*
 * Checks an address against the permitted schemes before handing it to the desktop, and logs a
 * refusal.
 */
#include <QDesktopServices>
#include <cstdio>

#include "platform/urls/UrlOpener.hpp"

DesktopUrlOpener::DesktopUrlOpener(Log log) : log_(std::move(log)) {}

bool DesktopUrlOpener::allowed(const QUrl& url) {
  if (!url.isValid()) return false;
  const QString scheme = url.scheme().toLower();
  // A mailto address has its recipient in the path and no host, so "mailto:" alone is refused
  // here, while http and https need a host.
  if (scheme == QLatin1String("mailto")) return !url.path().isEmpty();
  return (scheme == QLatin1String("http") || scheme == QLatin1String("https")) && !url.host().isEmpty();
}

bool DesktopUrlOpener::open(const QUrl& url) {
  if (!allowed(url)) {
    // The line names just the scheme; the rest of the address stays out of the log.
    const QString line = QStringLiteral("brol-vurn: not opening %1 (only http, https and mailto addresses are opened)")
                             .arg(url.scheme().isEmpty() ? QStringLiteral("an address without a scheme")
                                                         : QStringLiteral("a %1: address").arg(url.scheme()));
    if (log_) log_(line);
    else std::fprintf(stderr, "%s\n", qUtf8Printable(line));
    return false;
  }
  return QDesktopServices::openUrl(url);
}
