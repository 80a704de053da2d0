#pragma once
// What the share-link sheet shows and sends, as pure functions: the chips of a share
// card, the labels and values of its tags, the form's pickers, and the request that a
// filled-in creation form makes.
#include <QColor>
#include <QString>
#include <QStringList>
#include <QUuid>
#include <expected>
#include <optional>
#include <vector>

#include "cloud/CloudAPI.hpp"

namespace ShareTexts {

using Time = CloudAPI::Time;

struct Chip {
  QString text;
  QColor tint;
  bool operator==(const Chip&) const = default;
};

// The status chip of a share at `now`.
Chip statusChip(const CloudAPI::VurnShareInfo& share, Time now);
// Every chip of a share's second line, the status first.
std::vector<Chip> shareChips(const CloudAPI::VurnShareInfo& share, Time now);

// The label of a tag key on a share card.
QString localizedTagKey(const QString& key);
// The value text of a tag on a share card.
QString localizedTagValue(const CloudAPI::VurnShareTag& tag);
// "home", "office", "datacenter", "cellular" in the UI language; any other text as is.
QString localizedNetworkType(const QString& value);
// 100 -> "100M", 1000 -> "1G", 2500 -> "2500M".
QString bandwidthLabel(int64_t mbps);

// The expiry choices of the form: their labels (keys of the lookup) and seconds.
struct ExpiryChoice {
  const char* label;
  std::optional<int64_t> seconds;
};
const std::vector<ExpiryChoice>& expiryChoices();
// The network type values in picker order ("" = not labelled).
const QStringList& networkTypes();
// The bandwidth values in picker order (0 = not labelled).
const std::vector<int>& bandwidths();

// A whole text read as a number in the C locale's syntax (no blanks around it).
std::optional<double> parseNumber(const QString& text);
// The accounts of the allowed-accounts text, in order.
QStringList splitAccounts(const QString& text);

struct CustomTag {
  QUuid id;
  QString key;
  QString value;
};

// The form of a new share link, with its initial values.
struct ShareForm {
  int expiryChoice = 1;
  int maxConcurrent = 1;
  bool viewOnly = false;
  QString allowedAccountsText;
  bool rentalEnabled = false;
  QString rentalPriceText = QStringLiteral("10");
  int rentalMaxHours = 8;
  bool includeChip = true;
  bool includeCores = true;
  bool includeMem = true;
  bool includeTimezone = true;
  QString networkType;
  int bandwidth = 0;
  QString region;
  std::vector<CustomTag> customTags;
};

// The facts of this machine as the form sends them.
struct HostFactValues {
  std::optional<QString> chip;
  int cpuCores = 0;
  int memGB = 0;
  QString timeZoneID;
};

struct ShareRequest {
  std::string room;
  int64_t maxConcurrent = 1;
  bool viewOnly = false;
  std::optional<int64_t> expiresInSecs;
  std::vector<std::string> allowedAccounts;
  std::optional<CloudAPI::ShareBookingTerms> booking;
  std::vector<CloudAPI::ShareRequestTag> tags;
};

// The request of a filled-in form; the error text when the price is refused.
std::expected<ShareRequest, QString> shareRequest(const ShareForm& form, const QString& room,
                                                  const HostFactValues& facts);

}  // namespace ShareTexts
