/*
 * Fetches the feed on a pool thread and turns the reply into a phase. check() marks the phase as
 * running and starts the request; the worker judges the reply with decide() and posts the result
 * to the sink, which queues finish() on the checker's own thread. check() has to be called on that
 * thread too, since the phase has no lock. The worker holds its own share of the sink, which may
 * therefore outlive the checker; the sink's mutex guards the pointer back.
 */
#include "cloud/UpdateChecker.hpp"

#include <QMetaObject>
#include <QPointer>
#include <QThreadPool>
#include <QUrl>
#include <mutex>
#include <fmt/format.h>

#include "cloud/CloudAPI.hpp"
#include "platform/settings/UserDefaults.hpp"

namespace http = brolvane::common::http;

namespace {

// The pieces of a dotted version as integers.
std::vector<int64_t> versionPieces(const QString& version) {
  std::vector<int64_t> out;
  for (const QString& piece : version.split(u'.', Qt::SkipEmptyParts)) {
    // Only the leading number of a piece counts: "9-beta" gives 9, and "beta" gives 0 but still
    // keeps its place.
    qsizetype run = 0;
    while (run < piece.size() && piece[run].isNumber()) ++run;
    int64_t value = 0;
    bool ok = run > 0;
    for (qsizetype i = 0; ok && i < run; ++i) {
      const char16_t c = piece[i].unicode();
      // The limit is tested before multiplying, so the value cannot overflow. isNumber() also
      // accepts digits outside ASCII, and those turn the piece into 0 here.
      if (c < u'0' || c > u'9' || value > (INT64_MAX - (c - u'0')) / 10) ok = false;
      else value = value * 10 + (c - u'0');
    }
    out.push_back(ok ? value : 0);
  }
  return out;
}

}  // namespace

// Hands a result to the GUI thread while the checker exists.
struct UpdateChecker::Sink {
  std::mutex mutex;
  UpdateChecker* target = nullptr;
  void post(Phase phase) {
    // Held until the call is queued, so the destructor waits here and the target cannot disappear
    // in between.
    std::lock_guard lock(mutex);
    if (!target) return;
    QPointer<UpdateChecker> guard(target);
    QMetaObject::invokeMethod(
        target,
        [guard, phase = std::move(phase)] {
          if (guard) guard->finish(phase);
        },
        Qt::QueuedConnection);
  }
};

UpdateChecker::UpdateChecker(std::shared_ptr<UserDefaults> defaults, QObject* parent)
    : QObject(parent),
      defaults_(defaults ? std::move(defaults) : UserDefaults::standard()),
      sink_(std::make_shared<Sink>()) {
  sink_->target = this;
}

UpdateChecker::~UpdateChecker() {
  cancel_.cancel();
  // After this block no later post() can reach the checker; a worker that ends afterwards finds a
  // null target and drops its result.
  std::lock_guard lock(sink_->mutex);
  sink_->target = nullptr;
}

bool UpdateChecker::isNewer(const QString& a, const QString& b) {
  const auto x = versionPieces(a), y = versionPieces(b);
  // Missing pieces count as 0: "1.0" is not newer than "1", while "0.10.0" is newer than "0.9.0"
  // because 10 > 9.
  for (size_t i = 0; i < std::max(x.size(), y.size()); ++i) {
    const int64_t u = i < x.size() ? x[i] : 0, v = i < y.size() ? y[i] : 0;
    if (u != v) return u > v;
  }
  return false;
}

std::optional<QString> UpdateChecker::feedURL() const {
  QString url = QString::fromLatin1(kDefaultFeedURL);
  if (auto stored = defaults_->string(QStringLiteral("updateFeedURL")); stored && !stored->isEmpty()) url = *stored;
  // A stored address that is not acceptable gives none; it does not fall back to the default feed.
  if (!CloudAPI::acceptableAddress(url.toStdString())) return std::nullopt;
  return url;
}

UpdateChecker::Phase UpdateChecker::decide(long status, const std::string& body) {
  if (status == 0) return UpdatePhase::Failed{QStringLiteral("bad server response")};
  if (status == 404) return UpdatePhase::UpToDate{};
  if (status != 200) return UpdatePhase::Failed{QString::fromStdString(fmt::format("HTTP {}", status))};
  auto doc = CloudAPI::parseBody(body);
  if (!doc) return UpdatePhase::Failed{QString::fromStdString(doc.error().description())};
  const auto version = doc->is_object() ? doc->find("version") : doc->end();
  const auto url = doc->is_object() ? doc->find("url") : doc->end();
  if (!doc->is_object() || version == doc->end() || !version->is_string() || url == doc->end() || !url->is_string())
    return UpdatePhase::Failed{QStringLiteral("malformed update feed: \"version\" and \"url\" texts are required")};
  const QString v = QString::fromStdString(version->get<std::string>());
  const QString u = QString::fromStdString(url->get<std::string>());
  // Compared before the address is examined, so a feed that names the current version is up to
  // date whatever its "url" holds.
  if (!isNewer(v, QString::fromLatin1(kCurrentVersion))) return UpdatePhase::UpToDate{};
  // The address is offered to the user to open: only https is passed on.
  const QUrl parsed(u, QUrl::StrictMode);
  if (!parsed.isValid() || parsed.scheme().toLower() != u"https" || parsed.host().isEmpty())
    return UpdatePhase::Failed{QStringLiteral("the update feed names an address that is not https")};
  return UpdatePhase::Available{v, u};
}

void UpdateChecker::check() {
  if (std::holds_alternative<UpdatePhase::Checking>(phase_)) return;
  auto url = feedURL();
  if (!url) return;
  // Set before the signal, so a slot that calls check() again returns at the first test.
  phase_ = UpdatePhase::Checking{};
  emit changed();
  http::Request request;
  request.url = url->toStdString();
  request.timeout = std::chrono::seconds(10);
  request.max_body = CloudAPI::kMaxReplyBytes;
  QThreadPool::globalInstance()->start([sink = sink_, request, cancel = cancel_] {
    auto response = http::perform(request, &cancel);
    sink->post(response ? decide(response->status, response->body)
                        : Phase(UpdatePhase::Failed{QString::fromStdString(response.error().display())}));
  });
}

void UpdateChecker::finish(Phase phase) {
  phase_ = std::move(phase);
  emit changed();
}
