// AgentState: the advertised address, the network and wake monitors, the public address,
// and the identity helpers (data folder, share secret, machine id, pairing labels).
#include <vurn_agent.h>

#include <QDir>
#include <QFile>
#include <QRandomGenerator>
#include <QStringDecoder>
#include <QSysInfo>
#include <QThreadPool>
#include <QTimer>
#include <QUrl>
#include <nlohmann/json.hpp>

#include "brolvane/common/http.hpp"
#include "host/AgentState.hpp"
#include "host/AgentStateEventSink.hpp"
#include "platform/network/NetworkPathMonitor.hpp"
#include "vurn_proto/pairing.hpp"

namespace {
// Longest answer fetchIP() accepts. A full IPv6 address with an IPv4 tail just fits: 30 characters
// for six groups with their colons, plus 15 for the dotted part.
constexpr int kMaxAddressLength = 45;

bool isBlankOrLineBreak(QChar c) { return c == u' ' || c == u'\t' || c == u'\n' || c == u'\r'; }

QString trimBlanksAndLineBreaks(const QString& text) {
  qsizetype begin = 0, end = text.size();
  while (begin < end && isBlankOrLineBreak(text[begin])) ++begin;
  while (end > begin && isBlankOrLineBreak(text[end - 1])) --end;
  return text.mid(begin, end - begin);
}

// The length must match exactly, so callers trim first: a line break left after 32 digits would
// make 33 and be refused.
bool isHexDigits(const QString& text, qsizetype count) {
  if (text.size() != count) return false;
  for (QChar c : text)
    if (!c.isDigit() && !(c >= u'a' && c <= u'f') && !(c >= u'A' && c <= u'F')) return false;
  return true;
}

// Host and port as a label; an IPv6 host in brackets.
QString hostPort(const vurn_proto::Pairing& p) {
  const QString host = QString::fromStdString(p.host);
  // A colon in the host marks it as IPv6: fe80::1 with port 4000 becomes [fe80::1]:4000, where the
  // port stays distinguishable.
  return (host.contains(u':') ? u'[' + host + u']' : host) + u':' + QString::number(p.port);
}
}  // namespace

// ---- advertised address ----

QString AgentState::resolveAdvertiseHost() const {
  // The order is the user's custom host, the chosen address while an interface still has it, the
  // address picked from the present interfaces, and last the machine's name.
  const QString custom = trimSpacesAndTabs(advertiseCustomHost_);
  if (!custom.isEmpty()) return custom;
  if (!advertiseIP_.isEmpty()) {
    // Looks in the stored list, while the fallback below asks for a fresh one. Callers that follow
    // a network change must renew interfaces_ first.
    for (const auto& i : interfaces_)
      if (QString::fromStdString(i.ip) == advertiseIP_) return advertiseIP_;
  }
  if (auto primary = pickAdvertisedIPv4(services_.interfaces())) return QString::fromStdString(*primary);
  return QSysInfo::machineHostName();
}

// Without a running core there is nothing to rebuild; start() resolves the host itself.
void AgentState::applyAdvertiseHost() {
  if (!core_) return;
  host_ = resolveAdvertiseHost();
  // The returned string belongs to this caller and goes back through vurn_agent_free_string() once
  // copied. On null the former pairing stays.
  if (char* rebuilt = vurn_agent_rebuild_pairing(core_->handle(), host_.toUtf8().constData())) {
    assign(pairing_, std::optional<QString>(QString::fromUtf8(rebuilt)));
    vurn_agent_free_string(rebuilt);
  }
  // A connected status keeps its viewer's name. apply() builds the listening status from host_
  // when the last viewer leaves, so the new address shows then.
  if (!std::holds_alternative<AgentStatus::Connected>(status_))
    assign(status_, Status(AgentStatus::Listening{host_, core_->port()}));
  integration_->publishToCloud();
}

void AgentState::refreshInterfaces() { assign(interfaces_, services_.interfaces()); }

// ---- monitors ----

void AgentState::startMonitors() {
  // start() comes here at each switch-on, but the monitors must be started once.
  if (monitorsStarted_) return;
  monitorsStarted_ = true;
  QPointer<AgentState> self(this);
  // The monitors may call after the state is gone; the guarded pointer turns such a call into
  // nothing.
  auto refresh = [self] {
    if (self) self->scheduleNetworkRefresh();
  };
  if (services_.pathMonitor) services_.pathMonitor->start(refresh);
  if (services_.wakeMonitor) services_.wakeMonitor->start(refresh);
}

void AgentState::scheduleNetworkRefresh() {
  // A burst of changes gives one refresh, 2 s after the last of them.
  networkRefreshTimer_->start();
}

void AgentState::networkChanged() {
  if (!core_) return;
  // Renewed before the host is resolved, or a chosen address that has just vanished would still be
  // found in the list. advertiseIP_ itself is kept, so the choice holds again when the address
  // returns.
  interfaces_ = services_.interfaces();
  announce();
  const QString newHost = resolveAdvertiseHost();
  if (newHost != host_) {
    host_ = newHost;
    if (char* rebuilt = vurn_agent_rebuild_pairing(core_->handle(), newHost.toUtf8().constData())) {
      assign(pairing_, std::optional<QString>(QString::fromUtf8(rebuilt)));
      vurn_agent_free_string(rebuilt);
    }
    if (std::holds_alternative<AgentStatus::Listening>(status_))
      assign(status_, Status(AgentStatus::Listening{newHost, core_->port()}));
  }
  // Published even if the host stayed the same, since the interface list may have changed.
  integration_->publishToCloud();
}

// ---- public address ----

std::optional<QString> AgentState::fetchIP(const QString& url, const std::optional<QString>& jsonKey,
                                           const brolvane::common::http::CancelToken* cancel) {
  namespace http = brolvane::common::http;
  const QUrl parsed(url, QUrl::StrictMode);
  // A bare path such as /v1/ip, with no server before it, ends here without a request.
  if (!parsed.isValid() || parsed.host().isEmpty()) return std::nullopt;
  http::Request request;
  request.url = url.toStdString();
  request.timeout = std::chrono::seconds(8);
  request.max_body = 64 * 1024;
  auto response = http::perform(request, cancel);
  if (!response || response->status != 200) return std::nullopt;
  QString text;
  if (jsonKey) {
    // With exceptions off, malformed JSON gives a discarded value, which is not an object and so
    // fails the next test.
    auto doc = nlohmann::json::parse(response->body, nullptr, /*allow_exceptions=*/false);
    if (!doc.is_object()) return std::nullopt;
    auto member = doc.find(jsonKey->toStdString());
    // The type is tested first because get() would throw on a number or null.
    if (member == doc.end() || !member->is_string()) return std::nullopt;
    text = QString::fromStdString(member->get<std::string>());
  } else {
    QStringDecoder utf8(QStringDecoder::Utf8, QStringConverter::Flag::Stateless);
    text = utf8(QByteArrayView(response->body.data(), static_cast<qsizetype>(response->body.size())));
    // Asked after the assignment above, which is what runs the decoding. Being stateless, the
    // decoder counts a character cut off at the end as an error.
    if (utf8.hasError()) return std::nullopt;
  }
  text = trimBlanksAndLineBreaks(text);
  if (text.isEmpty() || text.size() > kMaxAddressLength || text == QLatin1String("unknown")) return std::nullopt;
  return text;
}

void AgentState::detectPublicIP(std::function<void(std::optional<QString>)> done) {
  // The settings are copied here so that the worker does not read the state from its own thread.
  const QString base = trimSpacesAndTabs(cfBase_);
  const QString echo = services_.publicIPEchoURL;
  auto cancel = publicIPCancel_;
  // The requests block: they run on a worker and hand the answer back to the main thread.
  QThreadPool::globalInstance()->start(
      [base, echo, cancel, sink = std::weak_ptr<EventSink>(sink_), done = std::move(done)]() mutable {
        std::optional<QString> address;
        if (!base.isEmpty()) address = fetchIP(base + QStringLiteral("/v1/ip"), QStringLiteral("ip"), &cancel);
        // The echo service is asked when the user's server is not set or gave no usable address,
        // but not after a cancel.
        if (!address && !cancel.cancelled()) address = fetchIP(echo, std::nullopt, &cancel);
        // Reports failure too, as an empty address. If the state is gone, done is not called.
        if (auto s = sink.lock()) s->postTask([address, done = std::move(done)](AgentState&) { done(address); });
      });
}

// ---- identity helpers ----

QString AgentState::dataDir() {
  QString base = qEnvironmentVariable("XDG_DATA_HOME");
  // A relative XDG_DATA_HOME is ignored, as the XDG rules ask: /data gives /data/brol-vurn, while
  // data gives the folder under the home directory.
  if (base.isEmpty() || !QDir::isAbsolutePath(base)) base = QDir::homePath() + "/.local/share";
  return base + "/brol-vurn";
}

QString AgentState::shareSecret() {
  // The first answer holds for the whole run, so links signed earlier keep matching even if the
  // file changes or could not be written.
  if (shareSecretCache_) return *shareSecretCache_;
  const QString path = dataDir() + QStringLiteral("/share-secret");
  QFile file(path);
  bool persist = true;
  if (file.exists()) {
    if (file.open(QIODevice::ReadOnly)) {
      const QString text = trimBlanksAndLineBreaks(QString::fromUtf8(file.readAll()));
      if (isHexDigits(text, 32)) {
        shareSecretCache_ = text;
        return text;
      }
      // Malformed: replaced by a new secret below.
    } else {
      // Replacing a secret that merely cannot be read now would end every share link
      // signed with it; this run gets a secret of its own instead.
      log(QStringLiteral("brol-vurn: share-secret exists but cannot be read (%1); using a secret for this run only")
              .arg(file.errorString()));
      persist = false;
    }
  }
  // Four 32-bit words are 16 bytes and so 32 hex digits, the length demanded when the file is read
  // back.
  quint32 words[4];
  QRandomGenerator::system()->fillRange(words);
  const QByteArray bytes(reinterpret_cast<const char*>(words), sizeof words);
  const QString secret = QString::fromLatin1(bytes.toHex());
  shareSecretCache_ = secret;
  if (persist) {
    // Written whole, 0600, in a 0700 folder.
    auto written = SupportFolder(dataDir()).write(QStringLiteral("share-secret"), secret.toUtf8());
    if (!written)
      log(QStringLiteral("brol-vurn: failed to persist share-secret (shares won't survive restart): ") +
          written.error());
  }
  return secret;
}

std::optional<QString> AgentState::hardwarePlatformUUID(const QString& machineIdPath) {
  QFile file(machineIdPath);
  if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
  // Reads at most 256 bytes, ample for 32 digits and a line break. An id with dashes has 36
  // characters and is refused.
  const QString id = trimBlanksAndLineBreaks(QString::fromLatin1(file.read(256)));
  if (!isHexDigits(id, 32)) return std::nullopt;
  return id;
}

QString AgentState::endpointLabel(const QString& pairing) {
  // These two kinds are told by their prefix and get a fixed label, with no host or port.
  if (pairing.startsWith(QLatin1String("vurnpair:1:u:"))) return QStringLiteral("服务器发现 ⇄");
  if (pairing.startsWith(QLatin1String("vurnpair:1:c:"))) return QStringLiteral("服务器代理 ⇄");
  // Host and port come from the parsed string, so that an IPv6 host keeps its colons.
  auto parsed = vurn_proto::Pairing::parse(pairing.toStdString());
  // An empty label stands for a pairing that cannot be parsed or names no host.
  if (!parsed || parsed->host.empty()) return QString();
  if (parsed->room) return hostPort(*parsed) + QStringLiteral(" (relay)");
  return hostPort(*parsed);
}

std::optional<QString> AgentState::directFingerprint(const std::optional<QString>& pairing) {
  if (!pairing) return std::nullopt;
  auto parsed = vurn_proto::Pairing::parse(pairing->toStdString());
  // Only a direct pairing yields a fingerprint here; one with a room or another route gives none,
  // as does an unreadable string.
  if (!parsed || parsed->room || parsed->cloudflare || parsed->websocket || parsed->unified) return std::nullopt;
  if (parsed->fingerprint.empty()) return std::nullopt;
  return QString::fromStdString(parsed->fingerprint);
}
