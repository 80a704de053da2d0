#pragma once
// The history of viewer connections: who connected, with which session key, when, and
// when the session ended. Newest first, at most 200 records, kept in
// $XDG_DATA_HOME/BrolVurnAgent/connections.json and rewritten whole at every change.
// Each new connection is also announced with a user notification and a log line.
//
// File: one JSON array of objects {"id": upper-case UUID text, "name", "sessionKey"
// (unsigned 64-bit), "connectedAt", "endedAt" (seconds since 2001-01-01 00:00:00 UTC as
// numbers; "endedAt" left out while live)}. Loading skips elements that do not decode.
//
// Main thread only.
#include <QObject>
#include <QString>
#include <QUuid>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string_view>
#include <vector>

#include "host/Clock.hpp"
#include "platform/notifications/UserNotifications.hpp"

struct VurnConnectionRecord {
  QUuid id;
  QString name;
  uint64_t sessionKey = 0;
  Clock::TimePoint connectedAt;
  std::optional<Clock::TimePoint> endedAt;

  bool isLive() const { return !endedAt; }
  bool operator==(const VurnConnectionRecord&) const = default;
};

class VurnConnectionLog : public QObject {
  Q_OBJECT
 public:
  static constexpr size_t maxRecords = 200;

  struct Services {
    std::shared_ptr<UserNotifications> notifications;  // none: no notices
    std::shared_ptr<const Clock> clock;                // none: the system clock
    std::function<void(const QString&)> log;           // none: standard error
  };

  // $XDG_DATA_HOME/BrolVurnAgent ($HOME/.local/share when unset).
  static QString standardFolder();

  // Creates `folder` when missing and loads its "connections.json".
  explicit VurnConnectionLog(Services services = {}, const QString& folder = standardFolder(),
                             QObject* parent = nullptr);

  const std::vector<VurnConnectionRecord>& records() const { return records_; }
  const QString& fileURL() const { return fileURL_; }

  // The live viewers after a change of the viewer set (session key → name): new keys
  // get a record (and a notice), keys gone get their end time.
  void reconcile(const std::map<uint64_t, QString>& live);
  // Forgets every record and saves the empty history. Viewers still connected keep
  // counting as seen: they get no new record, and their end updates nothing.
  void clear();

  // The file format; decode skips elements that do not decode and gives nothing for a
  // text that is not a JSON array.
  static std::vector<VurnConnectionRecord> decode(std::string_view bytes);
  static QByteArray encode(const std::vector<VurnConnectionRecord>& records);
  // Seconds since 2001-01-01 00:00:00 UTC, and back.
  static double referenceSeconds(Clock::TimePoint t);
  static Clock::TimePoint fromReferenceSeconds(double seconds);

 signals:
  void recordsChanged();

 private:
  void load();
  void save();
  void connected(const QString& name, uint64_t key);
  void notifyConnected(const QString& name);
  Clock::TimePoint now() const;
  void log(const QString& line) const;

  Services services_;
  std::vector<VurnConnectionRecord> records_;
  QString fileURL_;
  std::map<uint64_t, QUuid> openByKey_;
  std::set<uint64_t> liveKeys_;
  bool notificationsRequested_ = false;
};

// A text from the network made safe for one log line: control characters and line
// separators are written as "\u{XXXX}".
QString plainLogText(const QString& text);
