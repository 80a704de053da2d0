/*
 * Works out what the booking sheet shows from the bookings and a given time; the clock, locale and
 * time zone come in as arguments. The row functions share one rule for time: a booking runs from
 * its start, inclusive, to its end, exclusive. Keep status, dimmed and rowButton in step when that
 * rule changes, since each tests it by itself.
 */
#include "share/BookingTexts.hpp"

#include <QDateTime>
#include <cmath>

#include "ui/Localization.hpp"
#include "ui/kit/SystemColors.hpp"

namespace BookingTexts {

namespace {

QDateTime toDateTime(Time t, const QTimeZone& zone) {
  return QDateTime::fromMSecsSinceEpoch(
      std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count(), zone);
}

}  // namespace

std::vector<Time> candidateStarts(Time now) {
  using namespace std::chrono;
  const auto secs = duration_cast<duration<double>>(now.time_since_epoch()).count();
  // Seconds 7201 / 3600 is just over 2, rounds up to 3 and gives 10800; exactly 7200 stays 7200.
  const auto first = static_cast<int64_t>(std::ceil(secs / 3600.0)) * 3600;
  std::vector<Time> out;
  out.reserve(kCandidateCount);
  for (int i = 0; i < kCandidateCount; ++i) out.push_back(Time(seconds(first + int64_t{i} * 3600)));
  return out;
}

// Without availability data nothing counts as a conflict. With a confirmed booking from 10:00 to
// 11:00, a start at 11:00 is free because 11:00 < 11:00 fails, while 10:00 for two hours
// conflicts.
bool conflictsBusy(const std::optional<CloudAPI::VurnBookingAvailability>& availability, Time start, int64_t hours) {
  if (!availability) return false;
  const Time end = start + std::chrono::seconds(hours * 3600);
  for (const auto& b : availability->busy)
    if (b.status == "confirmed" && start < b.endAt && b.startAt < end) return true;
  return false;
}

// The order matters: a cancelled booking stays cancelled after its end has passed. A status other
// than "confirmed" or "cancelled" gives notStarted until the end, even within the booked time.
Status status(const CloudAPI::VurnBooking& b, Time now) {
  if (b.status == "cancelled") return Status::cancelled;
  if (b.endAt <= now) return Status::ended;
  if (b.status == "confirmed" && b.startAt <= now && now < b.endAt) return Status::inProgress;
  return Status::notStarted;
}

QString statusLabel(Status s) {
  switch (s) {
    case Status::cancelled: return L("已取消");
    case Status::ended: return L("已结束");
    case Status::inProgress: return L("进行中");
    case Status::notStarted: return L("未开始");
  }
  return {};
}

QColor statusColor(Status s, const QColor& secondary) {
  switch (s) {
    case Status::inProgress: return SystemColor::green();
    case Status::notStarted: return SystemColor::blue();
    default: return secondary;
  }
}

bool dimmed(const CloudAPI::VurnBooking& b, Time now) { return b.status == "cancelled" || b.endAt <= now; }

// At the exact start the booking already counts as running, so cancel is no longer offered. A
// running booking without a share gets no button.
RowButton rowButton(const CloudAPI::VurnBooking& b, Time now) {
  if (b.status != "confirmed") return RowButton::none;
  if (b.startAt <= now && now < b.endAt && b.tessikshare) return RowButton::connect;
  if (b.startAt > now) return RowButton::cancel;
  return RowButton::none;
}

QString dateText(Time t, const QLocale& locale, const QTimeZone& zone) {
  return locale.toString(toDateTime(t, zone).date(), QLocale::ShortFormat);
}

QString timeText(Time t, const QLocale& locale, const QTimeZone& zone) {
  return locale.toString(toDateTime(t, zone).time(), QLocale::ShortFormat);
}

// Only the start carries a date, so a slot across midnight shows the day it begins.
QString slotLabel(Time start, Time end, const QLocale& locale, const QTimeZone& zone) {
  return dateText(start, locale, zone) + u' ' + timeText(start, locale, zone) + QStringLiteral(" – ") +
         timeText(end, locale, zone);
}

QString startLabel(Time start, const std::optional<QTimeZone>& hostTZ, const QLocale& locale, const QTimeZone& zone) {
  QString out = dateText(start, locale, zone) + u' ' + timeText(start, locale, zone);
  // Zones are compared by id, not by offset, so two ids with the same current time still add the
  // bracket. The host's time has a fixed 24-hour form and no date, even when it falls on another
  // day there.
  if (hostTZ && hostTZ->id() != zone.id())
    out += QStringLiteral("（") + L("对方") + u' ' + toDateTime(start, *hostTZ).toString(QStringLiteral("HH:mm")) +
           QStringLiteral("）");
  return out;
}

CloudAPI::VurnHostEntry connectEntry(const std::string& tessikshare, const std::optional<std::string>& code) {
  CloudAPI::VurnHostEntry e;
  // The code identifies the entry when there is one, otherwise the share text does. Code
  // "ABCDEFGH" gives the id "tessikshare-ABCDEFGH" and a name ending in "ABCDEF".
  e.id = "tessikshare-" + (code ? *code : tessikshare);
  // The first six characters (codes are ASCII letters and digits).
  const QString prefix = code ? QString::fromStdString(*code).left(6) : QString();
  e.name = (L("共享桌面") + u' ' + prefix).toStdString();
  e.endpoint = L("共享预约").toStdString();
  e.pairing = tessikshare;
  return e;
}

}  // namespace BookingTexts
