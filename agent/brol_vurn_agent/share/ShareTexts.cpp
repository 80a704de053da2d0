/*
 * Turns share records into the chips and tag texts of a card, and a filled-in form into the
 * request to send. There is no state here apart from lookup tables and a locale, built on first
 * use and then shared. For display, statusChip feeds shareChips, and the tag functions return a
 * key or network type they do not know unchanged. In the other direction, shareRequest cleans the
 * form's texts with trimBy, parseNumber and splitAccounts, and yields either a request or an error
 * text ready to show.
 */
#include "share/ShareTexts.hpp"

#include <locale.h>
#include <stdlib.h>

#include <cmath>
#include <limits>

#include "ui/Localization.hpp"
#include "ui/kit/SystemColors.hpp"

namespace ShareTexts {

namespace {

QString number(int64_t n) { return QString::number(n); }

// Whole number of a tag that the card shows as an integer; none when it cannot be one.
std::optional<int64_t> wholeNumber(double v) {
  // Casting NaN, an infinity or an out-of-range double to int64_t is undefined, so such values
  // leave before the cast.
  if (!std::isfinite(v)) return std::nullopt;
  const double t = std::trunc(v);
  // The bounds are -2^63 and 2^63, which a double holds exactly. The largest int64_t, 2^63 - 1,
  // has no exact double, hence `>=` at the top. The fraction is already gone here: 15.9 becomes
  // 15.
  if (t < -9223372036854775808.0 || t >= 9223372036854775808.0) return std::nullopt;
  return static_cast<int64_t>(t);
}

bool isBlank(QChar c) { return c == u' ' || c == u'\t'; }
bool isBlankOrLineEnd(QChar c) { return c.isSpace(); }

// Moves both ends inward while `pred` matches. "  a " gives b = 2 and e = 3, so mid(2, 1) is "a";
// a text of nothing but matches ends with b == e and comes back empty.
QString trimBy(const QString& text, bool (*pred)(QChar)) {
  qsizetype b = 0, e = text.size();
  while (b < e && pred(text[b])) ++b;
  while (e > b && pred(text[e - 1])) --e;
  return text.mid(b, e - b);
}

}  // namespace

// The order of the tests matters: a revoked share says so whatever its expiry, and the expiry must
// be known to be set before it is dereferenced.
Chip statusChip(const CloudAPI::VurnShareInfo& share, Time now) {
  if (share.revoked) return {L("已撤销"), SystemColor::red()};
  if (!share.expiresAt) return {L("永久（直到撤销）"), SystemColor::green()};
  const double remaining = std::chrono::duration<double>(*share.expiresAt - now).count();
  if (remaining <= 0) return {L("已过期"), SystemColor::red()};
  // The cast drops the fraction, so the time left is rounded down: 90000 s shows as 1 day, 7199 s
  // as 1 hour.
  const auto whole = [&](double unit) { return static_cast<int64_t>(remaining / unit); };
  if (remaining >= 86400) return {Lf("剩 %d 天", whole(86400)), SystemColor::green()};
  if (remaining >= 3600) return {Lf("剩 %d 小时", whole(3600)), SystemColor::green()};
  // Below a minute the division gives 0; the maximum with 1 keeps a share that still works from
  // showing 0 minutes.
  return {Lf("剩 %d 分钟", std::max<int64_t>(1, whole(60))), SystemColor::green()};
}

// Builds the chips in display order; a chip whose value is absent is left out, so the length of
// the result varies. Prices arrive in cents and integer division drops the rest: 1550 shows as 15.
std::vector<Chip> shareChips(const CloudAPI::VurnShareInfo& share, Time now) {
  std::vector<Chip> out{statusChip(share, now)};
  if (share.hourlyPriceCents)
    out.push_back({L("出租") + u' ' + number(*share.hourlyPriceCents / 100) + u'/' + L("时"), SystemColor::pink()});
  if (share.viewOnly) out.push_back({L("仅观看"), SystemColor::orange()});
  if (share.maxConcurrent >= 1)
    out.push_back({L("同时在线") + QStringLiteral(" ≤ ") + number(share.maxConcurrent), SystemColor::blue()});
  // With a limit the chip shows used/limit, even 0/5. Without one, the bare count appears from the
  // first use on.
  if (share.maxUses)
    out.push_back({L("已兑换") + u' ' + number(share.useCount) + u'/' + number(*share.maxUses), SystemColor::purple()});
  else if (share.useCount >= 1)
    out.push_back({L("已兑换") + u' ' + number(share.useCount), SystemColor::purple()});
  if (share.allowedAccountCount) out.push_back({Lf("限 %d 个账号", *share.allowedAccountCount), SystemColor::teal()});
  return out;
}

QString localizedTagKey(const QString& key) {
  if (key == u"network_type") return L("网络类型");
  if (key == u"bandwidth_mbps") return L("上行带宽");
  if (key == u"cpu_cores") return L("CPU 核数");
  if (key == u"mem_gb") return L("内存");
  if (key == u"chip") return L("芯片");
  if (key == u"region") return L("地区");
  if (key == u"timezone") return L("时区");
  return key;
}

// Matches on the key first, then on whether a number is present; a tag that meets no case falls
// through to its own display text at the end.
QString localizedTagValue(const CloudAPI::VurnShareTag& tag) {
  if (tag.key == "network_type") return localizedNetworkType(QString::fromStdString(tag.text.value_or("")));
  // A number that is not finite or beyond the 64-bit range shows as the tag's own text.
  if (tag.key == "bandwidth_mbps" && tag.num)
    if (auto n = wholeNumber(*tag.num)) return bandwidthLabel(*n);
  if (tag.key == "mem_gb" && tag.num)
    if (auto n = wholeNumber(*tag.num)) return number(*n) + QStringLiteral(" GB");
  return QString::fromStdString(tag.display());
}

QString localizedNetworkType(const QString& value) {
  if (value == u"home") return L("家庭网络");
  if (value == u"office") return L("办公网络");
  if (value == u"datacenter") return L("数据中心");
  if (value == u"cellular") return L("蜂窝网络");
  return value;
}

QString bandwidthLabel(int64_t mbps) {
  // 0 is also a multiple of 1000, so the first test is what keeps it, and negative values, in the
  // M form.
  if (mbps < 1000 || mbps % 1000 != 0) return number(mbps) + u'M';
  return number(mbps / 1000) + u'G';
}

const std::vector<ExpiryChoice>& expiryChoices() {
  // ShareForm::expiryChoice is an index into this list, and its initial 1 means the 86400-second
  // entry. Reordering the entries changes what a stored index means. The last entry has no
  // seconds, which leaves the request without an expiry.
  static const std::vector<ExpiryChoice> choices = {
      {textKey("1 小时"), 3600},
      {textKey("24 小时"), 86400},
      {textKey("7 天"), 604800},
      {textKey("30 天"), 2592000},
      {textKey("永久（直到撤销）"), std::nullopt}};
  return choices;
}

const QStringList& networkTypes() {
  static const QStringList types = {QString(), QStringLiteral("home"), QStringLiteral("office"),
                                    QStringLiteral("datacenter"), QStringLiteral("cellular")};
  return types;
}

const std::vector<int>& bandwidths() {
  // 0 must stay non-positive: shareRequest adds the bandwidth tag for values above 0.
  static const std::vector<int> values = {0, 100, 300, 500, 1000, 2500};
  return values;
}

std::optional<double> parseNumber(const QString& text) {
  // strtod skips leading white space by itself, so it has to be refused here.
  if (text.isEmpty() || text.front().isSpace()) return std::nullopt;
  // A fixed C locale keeps "." as the decimal point whatever locale the process runs in. It is
  // created once and kept for the life of the process.
  static const locale_t c = ::newlocale(LC_ALL_MASK, "C", locale_t(0));
  const QByteArray bytes = text.toUtf8();
  char* end = nullptr;
  const double v = ::strtod_l(bytes.constData(), &end, c);
  // The parse has to end exactly at the last byte: "12ab" stops after 2 of 4 bytes and is refused.
  // An overflowing text such as "1e999" still returns infinity, so a caller that needs a finite
  // value checks for it.
  if (end != bytes.constData() + bytes.size() || end == bytes.constData()) return std::nullopt;
  return v;
}

QStringList splitAccounts(const QString& text) {
  QStringList out;
  QString piece;
  for (QChar c : text) {
    // The two code points are the fullwidth comma and the ideographic comma. Separators in a row
    // add nothing because an empty piece is skipped: "a, b" gives "a" and "b".
    if (c == u',' || c == u';' || c == QChar(0xFF0C) || c == QChar(0x3001) || c == u' ' || c == u'\n') {
      if (!piece.isEmpty()) out << piece;
      piece.clear();
    } else {
      piece += c;
    }
  }
  // The last account has no separator after it and is added here.
  if (!piece.isEmpty()) out << piece;
  return out;
}

std::expected<ShareRequest, QString> shareRequest(const ShareForm& form, const QString& room,
                                                  const HostFactValues& facts) {
  ShareRequest r;
  r.room = room.toStdString();
  r.maxConcurrent = form.maxConcurrent;
  r.viewOnly = form.viewOnly;
  const auto& choices = expiryChoices();
  if (form.expiryChoice >= 0 && form.expiryChoice < static_cast<int>(choices.size()))
    r.expiresInSecs = choices[static_cast<size_t>(form.expiryChoice)].seconds;
  using Tag = CloudAPI::ShareRequestTag;
  if (form.includeChip && facts.chip) r.tags.push_back(Tag{"chip", facts.chip->toStdString()});
  if (form.includeCores) r.tags.push_back(Tag{"cpu_cores", int64_t{facts.cpuCores}});
  if (form.includeMem) r.tags.push_back(Tag{"mem_gb", int64_t{facts.memGB}});
  if (form.includeTimezone) r.tags.push_back(Tag{"timezone", facts.timeZoneID.toStdString()});
  if (!form.networkType.isEmpty()) r.tags.push_back(Tag{"network_type", form.networkType.toStdString()});
  if (form.bandwidth > 0) r.tags.push_back(Tag{"bandwidth_mbps", int64_t{form.bandwidth}});
  if (const QString region = trimBy(form.region, isBlankOrLineEnd); !region.isEmpty())
    r.tags.push_back(Tag{"region", region.toStdString()});
  for (const auto& custom : form.customTags) {
    QString key = trimBy(custom.key, isBlankOrLineEnd);
    const QString value = trimBy(custom.value, isBlankOrLineEnd);
    if (key.isEmpty() || value.isEmpty()) continue;
    // Custom keys live under "x-", so "gpu" is sent as "x-gpu" while "x-gpu" stays as typed. The
    // blank test comes before this step, since a prefixed key is no longer empty.
    if (!key.startsWith(QStringLiteral("x-"))) key.prepend(QStringLiteral("x-"));
    // A value that parses as a whole goes out as a double, any other as text: "8" becomes 8.0, "8
    // cores" stays a string.
    if (auto n = parseNumber(value)) r.tags.push_back(Tag{key.toStdString(), *n});
    else r.tags.push_back(Tag{key.toStdString(), value.toStdString()});
  }
  for (const QString& account : splitAccounts(form.allowedAccountsText)) r.allowedAccounts.push_back(account.toStdString());
  if (form.rentalEnabled) {
    int64_t cents = 0;
    if (auto price = parseNumber(trimBy(form.rentalPriceText, isBlank))) {
      // "12.5" becomes 1250 cents. The range is checked on the scaled value because the
      // multiplication itself can overflow to infinity.
      const double scaled = *price * 100;
      // A price whose cents are not a finite 64-bit number is refused like a negative one.
      if (!std::isfinite(scaled) || scaled <= -9223372036854775808.0 || scaled >= 9223372036854775808.0)
        return std::unexpected(L("请输入有效的每小时价格"));
      cents = static_cast<int64_t>(std::trunc(scaled));
    }
    if (cents < 0) return std::unexpected(L("请输入有效的每小时价格"));
    r.booking = CloudAPI::ShareBookingTerms{cents, form.rentalMaxHours};
  }
  return r;
}

}  // namespace ShareTexts
