#pragma once
// User notifications: ask once whether notices can be shown, then post them. Titles and
// bodies are plain text; a backend that renders markup escapes them.
#include <QString>
#include <functional>

class UserNotifications {
 public:
  struct Notice {
    QString title;
    QString body;
    QString identifier;
  };
  virtual ~UserNotifications() = default;
  // `done(granted)` runs on the main thread once the answer is known.
  virtual void requestAuthorization(std::function<void(bool granted)> done) = 0;
  // Delivers at once; failures are dropped.
  virtual void post(const Notice& notice) = 0;
};
