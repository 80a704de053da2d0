#pragma once
// Opens addresses with the desktop's handler (the browser, the mail program).
#include <QUrl>
#include <functional>

class UrlOpener {
 public:
  virtual ~UrlOpener() = default;
  // Whether the address was handed to a handler.
  virtual bool open(const QUrl& url) = 0;
};

// Through the desktop's handler (xdg-open). Only http, https and mailto addresses are
// opened: other schemes (file, a desktop entry, a custom handler) could start programs,
// and some addresses come from the network. A refused address is logged.
class DesktopUrlOpener final : public UrlOpener {
 public:
  using Log = std::function<void(const QString&)>;
  explicit DesktopUrlOpener(Log log = {});
  bool open(const QUrl& url) override;

  static bool allowed(const QUrl& url);

 private:
  Log log_;
};
