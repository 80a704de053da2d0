// CloudAPI records: share links, tags, bookings, availability, desktop entries, and the
// RFC 3339 timestamps of the replies.
#include <QByteArray>
#include <cmath>
#include <fmt/format.h>

#include "cloud/CloudAPI.hpp"
#include "cloud/CloudJSON.hpp"

using namespace cloud_json;

namespace {

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Counts years from March, so January and February belong to the year before. The leap day then
  // falls at the very end of a year and needs no special case.
  y -= m <= 2;
  // An era is 400 years, always 146097 days. Subtracting 399 first makes the division round down
  // for negative years, so yoe stays within 0 to 399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // Day of the year from 1 March. March has month index 0 and gives 0 for its first day; January
  // has index 10 and gives (1530 + 2) / 5 = 306.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 719468 is the count from 0000-03-01 to 1970-01-01. That day gives era 4 and doe 135080: 584388
  // + 135080 - 719468 = 0.
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

bool isLeap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// The month must be 1 to 12, since it indexes the table; the caller tests that first.
unsigned daysInMonth(int64_t y, unsigned m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && isLeap(y) ? 29 : kDays[m - 1];
}

// Reads exactly n ASCII digits, with no sign or blank allowed. On false, out may hold a partial
// number and must not be used.
bool digits(std::string_view s, size_t at, size_t n, int& out) {
  if (at + n > s.size()) return false;
  out = 0;
  for (size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

// "YYYY-MM-DDTHH:MM:SS" + optional fraction (when `withFraction`) + "Z" or "±HH:MM".
std::optional<CloudAPI::Time> parseInternetDateTime(std::string_view s, bool withFraction) {
  int y, mo, d, h, mi, sec;
  // The order matters: the length test comes before the first direct index, and || stops there for
  // shorter text.
  if (!digits(s, 0, 4, y) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
      !digits(s, 8, 2, d) || s[10] != 'T' || !digits(s, 11, 2, h) || s[13] != ':' || !digits(s, 14, 2, mi) ||
      s[16] != ':' || !digits(s, 17, 2, sec))
    return std::nullopt;
  // The month is checked before daysInMonth uses it. A leap second, written as :60, is refused.
  if (mo < 1 || mo > 12 || d < 1 || static_cast<unsigned>(d) > daysInMonth(y, mo) || h > 23 || mi > 59 || sec > 59)
    return std::nullopt;
  size_t at = 19;
  std::chrono::nanoseconds fraction{0};
  if (withFraction) {
    // In this mode the fraction is required, not optional, which is why parseRFC3339 tries both
    // modes.
    if (at >= s.size() || s[at] != '.') return std::nullopt;
    ++at;
    size_t n = 0;
    int64_t nanos = 0;
    while (at < s.size() && s[at] >= '0' && s[at] <= '9') {
      // Digits after the ninth are counted but not added, so nanos cannot overflow; the count then
      // refuses the text below.
      if (n < 9) nanos = nanos * 10 + (s[at] - '0');
      ++n;
      ++at;
    }
    if (n == 0 || n > 9) return std::nullopt;
    // Scales to nanoseconds: ".25" is read as 25 and seven zeros make it 250000000.
    for (size_t i = n; i < 9; ++i) nanos *= 10;
    fraction = std::chrono::nanoseconds(nanos);
  }
  if (at >= s.size()) return std::nullopt;
  int64_t offset = 0;
  if (s[at] == 'Z') {
    ++at;
  } else if (s[at] == '+' || s[at] == '-') {
    int oh, om;
    if (!digits(s, at + 1, 2, oh) || at + 3 >= s.size() || s[at + 3] != ':' || !digits(s, at + 4, 2, om) || oh > 23 ||
        om > 59)
      return std::nullopt;
    // Seconds east of UTC: "+02:00" gives 7200, "-05:30" gives -19800.
    offset = (oh * 60 + om) * 60 * (s[at] == '-' ? -1 : 1);
    at += 6;
  } else {
    return std::nullopt;
  }
  // Nothing may follow the zone.
  if (at != s.size()) return std::nullopt;
  // The offset is subtracted to reach UTC: 12:00:00+02:00 is 10:00:00Z.
  const int64_t seconds = daysFromCivil(y, mo, d) * 86400 + h * 3600 + mi * 60 + sec - offset;
  // The clock counts nanoseconds in 64 bits: about 292 years either side of 1970.
  constexpr int64_t kClockRangeSeconds = 9'000'000'000;
  // The bound lies below the 9223372036 seconds the clock can hold, which leaves room for the
  // fraction added next.
  if (seconds > kClockRangeSeconds || seconds < -kClockRangeSeconds) return std::nullopt;
  return CloudAPI::Time(std::chrono::duration_cast<CloudAPI::Time::duration>(std::chrono::seconds(seconds) + fraction));
}

// A missing key and a text that is no valid time both give an empty result.
std::optional<CloudAPI::Time> timestamp(const Json& object, const char* key) {
  auto t = text(object, key);
  return t ? CloudAPI::parseRFC3339(*t) : std::nullopt;
}

// Tags are optional extras: no list gives an empty vector, and a malformed tag is dropped without
// failing its record.
std::vector<CloudAPI::VurnShareTag> tagList(const Json& object) {
  std::vector<CloudAPI::VurnShareTag> out;
  if (auto list = objectList(object, "tags"))
    for (const auto& t : *list)
      if (auto tag = CloudAPI::VurnShareTag::parse(t)) out.push_back(std::move(*tag));
  return out;
}

// Treats "" like a missing key, so an empty pairing is never offered as a route.
std::optional<std::string> nonEmptyText(const Json& object, const char* key) {
  auto t = text(object, key);
  if (!t || t->empty()) return std::nullopt;
  return t;
}

}  // namespace

std::optional<CloudAPI::Time> CloudAPI::parseRFC3339(std::string_view text) {
  if (auto t = parseInternetDateTime(text, true)) return t;
  if (auto t = parseInternetDateTime(text, false)) return t;
  // Both strict forms failed. The usual case left is a fraction of more than nine digits, which is
  // cut out: 10:00:00.1234567891Z is read as 10:00:00Z.
  const auto dot = text.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  // The search starts after the dot, so the hyphens of the date are not taken for a zone.
  const auto zone = text.find_first_of("Z+-", dot + 1);
  if (zone == std::string_view::npos) return std::nullopt;
  std::string without(text.substr(0, dot));
  without.append(text.substr(zone));
  return parseInternetDateTime(without, false);
}

// ---- tags ----

std::optional<CloudAPI::VurnShareTag> CloudAPI::VurnShareTag::parse(const Json& object) {
  // Qualified because the member named text hides the helper function inside this struct.
  auto key = cloud_json::text(object, "key");
  if (!key) return std::nullopt;
  VurnShareTag tag{*key, std::nullopt, std::nullopt};
  const Json* value = member(object, "value");
  // Exactly one of text and num is set on success. A tag whose value is neither string nor number
  // is refused as a whole.
  if (value && value->is_string()) tag.text = value->get<std::string>();
  else if (value && value->is_number()) tag.num = value->get<double>();
  else return std::nullopt;
  return tag;
}

std::string CloudAPI::VurnShareTag::display() const {
  if (text) return *text;
  if (!num) return {};
  const double v = *num;
  // Whole numbers print without a fraction, 4090.0 as "4090". The size limit keeps the cast within
  // int64_t; larger, fractional and non-finite values take the general format.
  if (std::isfinite(v) && v == std::trunc(v) && std::fabs(v) < 1e15) return fmt::format("{}", static_cast<int64_t>(v));
  return fmt::format("{}", v);
}

// ---- share links ----

std::optional<CloudAPI::VurnShareInfo> CloudAPI::VurnShareInfo::parse(const Json& object) {
  auto code = text(object, "code");
  auto link = text(object, "tessikshare");
  auto room = text(object, "room");
  // These three are required; without one the record is refused. The fields below are optional:
  // expiry, account count, use limit and price stay empty when missing, so absent differs from
  // zero, and the others get a fixed fallback.
  if (!code || !link || !room) return std::nullopt;
  VurnShareInfo s;
  s.code = std::move(*code);
  s.tessikshare = std::move(*link);
  s.room = std::move(*room);
  s.expiresAt = timestamp(object, "expires_at");
  s.allowedAccountCount = integer(object, "allowed_account_count");
  s.maxUses = integer(object, "max_uses");
  s.useCount = integer(object, "use_count").value_or(0);
  s.maxConcurrent = integer(object, "max_concurrent").value_or(1);
  s.viewOnly = flag(object, "view_only").value_or(false);
  s.revoked = flag(object, "revoked").value_or(false);
  s.hourlyPriceCents = amount(object, "hourly_price_cents");
  s.maxHours = integer(object, "max_hours").value_or(8);
  s.tags = tagList(object);
  return s;
}

// ---- bookings ----

std::optional<CloudAPI::VurnBooking> CloudAPI::VurnBooking::parse(const Json& object) {
  auto id = amount(object, "id");
  auto start = timestamp(object, "start_at");
  auto end = timestamp(object, "end_at");
  // A booking needs an id and two readable times. What follows has fallbacks, so a sparse record
  // counts as one confirmed hour at price 0.
  if (!id || !start || !end) return std::nullopt;
  VurnBooking b;
  b.id = *id;
  b.startAt = *start;
  b.endAt = *end;
  b.hours = integer(object, "hours").value_or(1);
  b.priceCents = amount(object, "price_cents").value_or(0);
  b.status = text(object, "status").value_or("confirmed");
  b.mine = flag(object, "mine").value_or(true);
  b.code = text(object, "code");
  b.tessikshare = text(object, "tessikshare");
  b.viewOnly = flag(object, "view_only").value_or(false);
  return b;
}

CloudAPI::VurnBookingAvailability CloudAPI::VurnBookingAvailability::parse(const Json& object) {
  VurnBookingAvailability a;
  a.hourlyPriceCents = amount(object, "hourly_price_cents");
  a.minHours = integer(object, "min_hours").value_or(1);
  a.maxHours = integer(object, "max_hours").value_or(8);
  a.tags = tagList(object);
  // Busy slots use the booking parser, so one without an id or a readable time is left out.
  if (auto busy = objectList(object, "busy"))
    for (const auto& b : *busy)
      if (auto booking = VurnBooking::parse(b)) a.busy.push_back(std::move(*booking));
  return a;
}

std::optional<QTimeZone> CloudAPI::VurnBookingAvailability::hostTimeZone() const {
  for (const auto& tag : tags) {
    // The first "timezone" tag decides. If it holds a number or an unknown zone id the result is
    // empty, even if a later tag would be usable.
    if (tag.key != "timezone") continue;
    if (!tag.text) return std::nullopt;
    QTimeZone zone(QByteArray::fromStdString(*tag.text));
    if (!zone.isValid()) return std::nullopt;
    return zone;
  }
  return std::nullopt;
}

// ---- desktop entries ----

std::optional<CloudAPI::VurnHostEntry> CloudAPI::VurnHostEntry::parse(const Json& object) {
  const Json* host = member(object, "host");
  if (!host || !host->is_object()) return std::nullopt;
  auto id = text(*host, "id");
  if (!id) return std::nullopt;
  VurnHostEntry e;
  e.id = std::move(*id);
  if (const Json* pairings = member(object, "pairings"); pairings && pairings->is_object()) {
    e.unifiedPairing = nonEmptyText(*pairings, "unified");
    e.directPairing = nonEmptyText(*pairings, "direct");
    e.relayPairing = nonEmptyText(*pairings, "relay");
    e.websocketPairing = nonEmptyText(*pairings, "websocket");
  }
  // The plain pairing wins when present. Otherwise the first route stands in for it, in the order
  // unified, direct, relay, websocket, so a parsed entry always has a non-empty pairing.
  if (auto p = nonEmptyText(object, "pairing")) {
    e.pairing = std::move(*p);
  } else {
    for (const auto* candidate : {&e.unifiedPairing, &e.directPairing, &e.relayPairing, &e.websocketPairing})
      if (*candidate) {
        e.pairing = **candidate;
        break;
      }
    if (e.pairing.empty()) return std::nullopt;
  }
  auto endpoint = text(*host, "endpoint");
  // Falls back from name to endpoint to id. It uses e.id because the local id was moved from
  // above.
  e.name = text(*host, "name").value_or(endpoint.value_or(e.id));
  e.endpoint = endpoint.value_or("");
  return e;
}

// Lists the routes in a fixed order, the one parse uses for its fallback. The plain pairing is
// used only when no route has its own, so the result is never empty.
std::vector<CloudAPI::VurnHostEntry::Candidate> CloudAPI::VurnHostEntry::connectionCandidates() const {
  const std::pair<Route, const std::optional<std::string>*> fields[] = {{Route::unified, &unifiedPairing},
                                                                         {Route::direct, &directPairing},
                                                                         {Route::relay, &relayPairing},
                                                                         {Route::websocket, &websocketPairing}};
  std::vector<Candidate> out;
  for (const auto& [route, p] : fields)
    if (*p) out.push_back({route, **p});
  if (out.empty()) out.push_back({Route::plain, pairing});
  return out;
}

std::vector<std::string> CloudAPI::VurnHostEntry::connectionPairings() const {
  std::vector<std::string> out;
  // Moving is fine here: the loop keeps the temporary vector alive, and nothing else refers to it.
  for (auto& c : connectionCandidates()) out.push_back(std::move(c.pairing));
  return out;
}
