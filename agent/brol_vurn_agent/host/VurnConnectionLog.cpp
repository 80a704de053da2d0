/*
 * Keeps the history of viewer connections, newest first, in a JSON file and posts a notice when a
 * viewer connects. The constructor loads the file; after that reconcile() compares the live
 * session keys with liveKeys_, the set from its previous call, opens records through connected()
 * and stamps an end time on those that went away. openByKey_ links a session key to the id of its
 * open record. Changes made after loading are saved as a whole file before recordsChanged() is
 * emitted.
 */
#include "host/VurnConnectionLog.hpp"

#include <QDir>
#include <QFile>
#include <QPointer>
#include <QSaveFile>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <nlohmann/json.hpp>

#include "ui/Localization.hpp"

namespace {
using nlohmann::json;

// 2001-01-01T00:00:00Z in seconds since the Unix epoch.
constexpr double kReferenceEpoch = 978307200.0;

std::optional<double> finiteNumber(const json& v) {
  if (!v.is_number()) return std::nullopt;
  const double d = v.get<double>();
  if (!std::isfinite(d)) return std::nullopt;
  return d;
}

// Accepts a whole number however JSON holds it: 5 and 5.0 both give 5, while -1, 5.5 and the
// string "5" give nothing.
std::optional<uint64_t> unsignedNumber(const json& v) {
  if (v.is_number_unsigned()) return v.get<uint64_t>();
  if (v.is_number_integer()) {
    const int64_t i = v.get<int64_t>();
    if (i < 0) return std::nullopt;
    return static_cast<uint64_t>(i);
  }
  if (v.is_number_float()) {
    const double d = v.get<double>();
    // Written as a negated range so that NaN fails too. The bound is 2^64, exclusive, because
    // converting a larger double to uint64_t is undefined.
    if (!(d >= 0 && d < 18446744073709551616.0) || std::floor(d) != d) return std::nullopt;
    return static_cast<uint64_t>(d);
  }
  return std::nullopt;
}

// A missing or ill-typed required field rejects the whole record. An absent or null endedAt means
// the session was still open, but one of another type also rejects the record.
std::optional<VurnConnectionRecord> decodeRecord(const json& e) {
  if (!e.is_object()) return std::nullopt;
  auto id = e.find("id");
  auto name = e.find("name");
  auto key = e.find("sessionKey");
  auto at = e.find("connectedAt");
  if (id == e.end() || name == e.end() || key == e.end() || at == e.end()) return std::nullopt;
  if (!id->is_string() || !name->is_string()) return std::nullopt;
  VurnConnectionRecord r;
  r.id = QUuid::fromString(QString::fromStdString(id->get<std::string>()));
  // QUuid::fromString() reports unreadable text as a null id.
  if (r.id.isNull()) return std::nullopt;
  r.name = QString::fromStdString(name->get<std::string>());
  auto k = unsignedNumber(*key);
  auto c = finiteNumber(*at);
  if (!k || !c) return std::nullopt;
  r.sessionKey = *k;
  r.connectedAt = VurnConnectionLog::fromReferenceSeconds(*c);
  if (auto end = e.find("endedAt"); end != e.end() && !end->is_null()) {
    auto t = finiteNumber(*end);
    if (!t) return std::nullopt;
    r.endedAt = VurnConnectionLog::fromReferenceSeconds(*t);
  }
  return r;
}

void writeStderr(const QString& line) {
  const QByteArray bytes = line.toUtf8() + '\n';
  std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), stderr);
}
}  // namespace

QString plainLogText(const QString& text) {
  QString out;
  out.reserve(text.size());
  for (QChar c : text) {
    const char16_t u = c.unicode();
    if (u < 0x20 || u == 0x7f || (u >= 0x80 && u < 0xa0) || u == 0x2028 || u == 0x2029)
      out += QStringLiteral("\\u{%1}").arg(static_cast<int>(u), 4, 16, QLatin1Char('0'));
    else
      out += c;
  }
  return out;
}

// Converts to seconds since 2001, keeping microseconds: Unix time 978307201.5 gives 1.5.
double VurnConnectionLog::referenceSeconds(Clock::TimePoint t) {
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
  return static_cast<double>(us) / 1e6 - kReferenceEpoch;
}

// The inverse of referenceSeconds(). The limit of 9.0e15 microseconds is 9.0e18 nanoseconds, just
// inside the roughly 9.22e18 that a signed 64-bit count can hold.
Clock::TimePoint VurnConnectionLog::fromReferenceSeconds(double seconds) {
  // Clamped to what the clock can hold (nanoseconds: about ±292 years around 1970).
  const double unixUs = std::clamp((seconds + kReferenceEpoch) * 1e6, -9.0e15, 9.0e15);
  // Rounded to the microsecond, so that a time read back from its own text is the same.
  return Clock::TimePoint(
      std::chrono::duration_cast<Clock::TimePoint::duration>(std::chrono::microseconds(std::llround(unixUs))));
}

// Text that does not parse yields a discarded value, which is not an array, so the result is empty
// and nothing throws. Bad records are skipped one at a time and the rest keep their order.
std::vector<VurnConnectionRecord> VurnConnectionLog::decode(std::string_view bytes) {
  std::vector<VurnConnectionRecord> out;
  json doc = json::parse(bytes.begin(), bytes.end(), nullptr, /*allow_exceptions=*/false);
  if (!doc.is_array()) return out;
  for (const auto& e : doc)
    if (auto r = decodeRecord(e)) out.push_back(std::move(*r));
  return out;
}

QByteArray VurnConnectionLog::encode(const std::vector<VurnConnectionRecord>& records) {
  json doc = json::array();
  for (const auto& r : records) {
    json e = {{"id", r.id.toString(QUuid::WithoutBraces).toUpper().toStdString()},
              {"name", r.name.toStdString()},
              {"sessionKey", r.sessionKey},
              {"connectedAt", referenceSeconds(r.connectedAt)}};
    if (r.endedAt) e["endedAt"] = referenceSeconds(*r.endedAt);
    doc.push_back(std::move(e));
  }
  // Written without indentation; the replace handler keeps dump() from throwing on invalid UTF-8.
  return QByteArray::fromStdString(doc.dump(-1, ' ', false, json::error_handler_t::replace));
}

QString VurnConnectionLog::standardFolder() {
  QString base = qEnvironmentVariable("XDG_DATA_HOME");
  // A relative XDG_DATA_HOME is treated as if it were unset.
  if (base.isEmpty() || !QDir::isAbsolutePath(base)) base = QDir::homePath() + "/.local/share";
  return base + "/BrolVurnAgent";
}

VurnConnectionLog::VurnConnectionLog(Services services, const QString& folder, QObject* parent)
    : QObject(parent), services_(std::move(services)) {
  if (!services_.clock) services_.clock = std::make_shared<SystemClock>();
  QDir().mkpath(folder);  // a failure shows at the first save
  // The path must be set before load(), which reads it.
  fileURL_ = folder + QStringLiteral("/connections.json");
  load();
}

Clock::TimePoint VurnConnectionLog::now() const { return services_.clock->now(); }

void VurnConnectionLog::log(const QString& line) const {
  if (services_.log) services_.log(line);
  else writeStderr(line);
}

void VurnConnectionLog::load() {
  QFile file(fileURL_);
  // No file, as on a first run, leaves the history empty without a log line.
  if (!file.open(QIODevice::ReadOnly)) return;
  const QByteArray bytes = file.readAll();
  auto loaded = decode(std::string_view(bytes.constData(), static_cast<size_t>(bytes.size())));
  // Sessions still open when the last run ended are closed at their start.
  for (auto& r : loaded)
    if (!r.endedAt) r.endedAt = r.connectedAt;
  // The newest records are at the front, so cutting the tail drops the oldest.
  if (loaded.size() > maxRecords) loaded.resize(maxRecords);
  records_ = std::move(loaded);
}

void VurnConnectionLog::save() {
  // QSaveFile replaces the old file only at commit(), so a failed write leaves the previous
  // history in place.
  QSaveFile file(fileURL_);
  if (!file.open(QIODevice::WriteOnly) || file.write(encode(records_)) < 0 || !file.commit())
    log(QStringLiteral("brol-vurn: the connection history could not be saved to ") + fileURL_);
}

// Takes the full set of live sessions, not a difference. With keys 2 and 3 known and 1 and 2 now
// live, 1 gets a record, 3 is ended and 2 is left alone, even if its name changed.
void VurnConnectionLog::reconcile(const std::map<uint64_t, QString>& live) {
  std::set<uint64_t> current;
  for (const auto& [key, name] : live) current.insert(key);
  for (const auto& [key, name] : live)
    if (!liveKeys_.count(key)) connected(name.isEmpty() ? QStringLiteral("viewer") : name, key);
  bool changed = false;
  for (uint64_t key : liveKeys_) {
    if (current.count(key)) continue;
    auto open = openByKey_.find(key);
    // After clear() a key can still be in liveKeys_ with no open record; its end then passes
    // silently.
    if (open == openByKey_.end()) continue;
    const QUuid id = open->second;
    openByKey_.erase(open);
    for (auto& r : records_) {
      // A record already cut off by maxRecords is not found, so nothing is saved for it.
      if (r.id != id) continue;
      r.endedAt = now();
      save();
      changed = true;
      break;
    }
  }
  liveKeys_ = std::move(current);
  if (changed) emit recordsChanged();
}

void VurnConnectionLog::connected(const QString& name, uint64_t key) {
  // A key that already has an open record never gets a second one.
  if (openByKey_.count(key)) return;
  VurnConnectionRecord r;
  r.id = QUuid::createUuid();
  r.name = name;
  r.sessionKey = key;
  r.connectedAt = now();
  // The id is noted before the record is moved into the list.
  openByKey_[key] = r.id;
  records_.insert(records_.begin(), std::move(r));
  if (records_.size() > maxRecords) records_.resize(maxRecords);
  save();
  emit recordsChanged();
  notifyConnected(name);
  log(QStringLiteral("brol-vurn: viewer connected: ") + plainLogText(name));
}

// liveKeys_ is kept, so viewers still connected get no new record at the next reconcile().
void VurnConnectionLog::clear() {
  records_.clear();
  openByKey_.clear();
  save();
  emit recordsChanged();
}

void VurnConnectionLog::notifyConnected(const QString& name) {
  auto center = services_.notifications;
  if (!center) return;
  UserNotifications::Notice notice{L("已连接到你的电脑"), Lf("%@ 正在远程查看/控制这台电脑。", name),
                                   QUuid::createUuid().toString(QUuid::WithoutBraces)};
  // Only the first notice asks for authorization and waits for the answer; later ones are posted
  // directly.
  if (notificationsRequested_) {
    center->post(notice);
    return;
  }
  notificationsRequested_ = true;
  // The answer may come after this log is destroyed; the QPointer is then null and nothing is
  // posted.
  QPointer<VurnConnectionLog> self(this);
  center->requestAuthorization([self, center, notice](bool granted) {
    if (granted && self) center->post(notice);
  });
}
