#pragma once
// What the booking sheet computes, as pure functions: the offered start times, the
// conflict rule, the state and button of a booking row, the date labels and the entry
// handed to the viewer for a booked share.
#include <QColor>
#include <QLocale>
#include <QString>
#include <QTimeZone>
#include <optional>
#include <vector>

#include "cloud/CloudAPI.hpp"

namespace BookingTexts {

using Time = CloudAPI::Time;

inline constexpr int kCandidateCount = 72;

// The 72 whole UTC hours from `now` (rounded up; a whole hour stays) on.
std::vector<Time> candidateStarts(Time now);
// Whether [start, start + hours) overlaps a confirmed busy booking (strict comparisons).
bool conflictsBusy(const std::optional<CloudAPI::VurnBookingAvailability>& availability, Time start, int64_t hours);

enum class Status { cancelled, ended, inProgress, notStarted };
Status status(const CloudAPI::VurnBooking& booking, Time now);
QString statusLabel(Status status);
QColor statusColor(Status status, const QColor& secondary);
// Whether a row is drawn dimmed.
bool dimmed(const CloudAPI::VurnBooking& booking, Time now);

enum class RowButton { none, connect, cancel };
RowButton rowButton(const CloudAPI::VurnBooking& booking, Time now);

// The date and time texts of the sheet, in `zone`, through `locale`'s short formats.
QString dateText(Time t, const QLocale& locale, const QTimeZone& zone);
QString timeText(Time t, const QLocale& locale, const QTimeZone& zone);
// "date start – end".
QString slotLabel(Time start, Time end, const QLocale& locale, const QTimeZone& zone);
// "date time", and the host's "HH:mm" in full-width brackets when its zone differs.
QString startLabel(Time start, const std::optional<QTimeZone>& hostTZ, const QLocale& locale, const QTimeZone& zone);

// The desktop entry of a booked share.
CloudAPI::VurnHostEntry connectEntry(const std::string& tessikshare, const std::optional<std::string>& code);

}  // namespace BookingTexts
