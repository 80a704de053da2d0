// AgentState: the cloud account (sign-in, registration, e-mail, password, TURN key,
// sign-out), the publication of this machine in the account's desktop list, and the
// share-revocation poll, usage reports and server-managed link.
//
// Requests run on workers (QThreadPool) with the values read when the job is made; their
// results come back to the main thread, which alone writes the state.
#include <vurn_agent.h>

#include <QCryptographicHash>
#include <QThreadPool>
#include <QTimer>
#include <thread>

#include "host/AgentState.hpp"
#include "BrolvaneSync/CloudConfigSyncCoordinator.hpp"
#include "host/AgentStateEventSink.hpp"
#include "host/HostName.hpp"
#include "platform/settings/UserDefaults.hpp"
#include "terminal/stores/SSHHostStore.hpp"
#include "terminal/stores/ScriptStore.hpp"
#include "ui/Localization.hpp"

namespace {

// Upper limit for usage reports that wait for another attempt; beyond it the oldest are dropped.
constexpr size_t kMaxPendingUsageReports = 64;

// An absent value stays absent, and an empty string stays a present, empty value.
std::optional<std::string> toStd(const std::optional<QString>& s) {
  if (!s) return std::nullopt;
  return s->toStdString();
}

QString fromStd(const std::string& s) { return QString::fromStdString(s); }

// White space removed at both ends, line breaks kept.
QString trimWhiteSpace(const QString& text) {
  // QChar::isSpace also accepts line breaks, so they are excluded one by one. Trimming stops at
  // the first of them: " a \n" becomes "a \n", with the inner space kept.
  auto blank = [](QChar c) { return c.isSpace() && c != u'\n' && c != u'\r' && c != QChar(0x2028) && c != QChar(0x2029) && c != QChar(0x85) && c != QChar(0x0B) && c != QChar(0x0C); };
  qsizetype begin = 0, end = text.size();
  while (begin < end && blank(text[begin])) ++begin;
  while (end > begin && blank(text[end - 1])) --end;
  return text.mid(begin, end - begin);
}

// The one text form of the host ID. Publishing, storing and removing the host entry all use it, so
// the ID sent at sign-out matches the published one.
QString hostIDText(const QUuid& id) { return id.toString(QUuid::WithoutBraces).toUpper(); }

// Waits `d`, or less when the call is cancelled meanwhile.
void cancellableSleep(std::chrono::milliseconds d, const brolvane::common::http::CancelToken* cancel) {
  // The steady clock keeps the wait independent of changes to the system time. Sleeping in slices
  // of at most 50 ms lets a cancellation end the wait soon, and the last slice is cut to the time
  // left.
  const auto until = std::chrono::steady_clock::now() + d;
  while (std::chrono::steady_clock::now() < until) {
    if (cancel && cancel->cancelled()) return;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(std::chrono::milliseconds(50),
                                                                            until - std::chrono::steady_clock::now()));
  }
}

struct RelaySettings {
  std::string base, secret;
};

// Creates the server-managed link of a pairing: three attempts, 1.5 s and 3 s apart.
std::optional<std::string> createServerManagedLinkRetrying(const std::optional<QString>& from, const std::string& name,
                                                           const std::optional<RelaySettings>& relay,
                                                           const std::string& shareSecret, const CloudAPI& api) {
  // A pairing that does not split into room and token can never give a link, so it returns before
  // any request or wait.
  if (!AgentState::serverManagedParts(from)) return std::nullopt;
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (auto parts = AgentState::serverManagedParts(from)) {
      auto link = api.createVurnLink(parts->room.toStdString(), toStd(parts->token), name,
                                     relay ? std::optional(relay->base) : std::nullopt,
                                     relay ? std::optional(relay->secret) : std::nullopt,
                                     relay ? std::optional<std::string>("websocket") : std::nullopt, shareSecret);
      if (link) return *link;
    }
    // The wait grows with the attempt: 1500 ms after the first failure, 3000 ms after the second.
    // None follows the third, as nothing is left to try.
    if (attempt < 2) cancellableSleep(std::chrono::milliseconds(1500 * (attempt + 1)), api.cancel);
  }
  return std::nullopt;
}

}  // namespace

// Runs work on a pool thread and hands its result to then on the main thread. The job owns copies
// of the base, token and callbacks, so a later sign-out or settings change does not alter a
// request under way. Work must therefore not touch AgentState; only then receives it.
template <class T>
void AgentState::runCloud(std::optional<QString> token, std::function<T(const CloudAPI&)> work,
                          std::function<void(AgentState&, T)> then) {
  CloudAPI api{cfBase_.toStdString(), toStd(token)};
  QThreadPool::globalInstance()->start([api, cancel = cloudCancel_, work = std::move(work), then = std::move(then),
                                        sink = std::weak_ptr<EventSink>(sink_)]() mutable {
    // Set inside the job, because the pointer has to refer to the job's own copy of the token,
    // which lives as long as the call.
    api.cancel = &cancel;
    T result = work(api);
    if (!then) return;
    // The weak pointer does not keep the sink alive. If it is gone when the work ends, the result
    // is dropped and then does not run, so a caller's done callback is not called either.
    if (auto s = sink.lock())
      s->postTask([result = std::move(result), then = std::move(then)](AgentState& state) { then(state, result); });
  });
}

// ---- configuration sync ----

CloudConfigSyncCoordinator& AgentState::configSync() {
  // Built at first use, with the stores registered once at that point; later calls return the same
  // coordinator.
  if (!configSync_) {
    // The same cloud base and account token as every other cloud call, read at each request.
    configSync_ = CloudConfigSyncCoordinator::forApplication(
        defaults_, [this] { return cfBase_.toStdString(); }, [this] { return toStd(cloudToken_); },
        [this] { return now(); });
    configSync_->registerStores({sshHosts_, scripts_});
  }
  return *configSync_;
}

void AgentState::syncConfigNow() {
  if (cloudLoggedIn()) configSync().syncNow();
}

// ---- account ----

void AgentState::cloudLogin(const QString& username, const QString& password) {
  // Only the name is trimmed; the password is sent as typed. Empty input returns without touching
  // the busy flag or the status.
  const QString name = trimWhiteSpace(username);
  if (name.isEmpty() || password.isEmpty()) return;
  assign(cloudBusy_, true);
  assign(cloudStatus_, std::optional<QString>());
  using Result = CloudResult<CloudAPI::LoginResult>;
  runCloud<Result>(
      std::nullopt,
      [n = name.toStdString(), p = password.toStdString()](const CloudAPI& api) { return api.login(n, p); },
      [](AgentState& s, Result r) {
        if (!r) {
          s.assign(s.cloudStatus_, std::optional<QString>(L("登录失败：") + fromStd(r.error().description())));
          s.assign(s.cloudBusy_, false);
          return;
        }
        // The token is stored before the steps below, as they depend on it: refreshCloudAccount,
        // for one, makes no request without it.
        s.assign(s.cloudToken_, std::optional<QString>(fromStd(r->token)));
        s.assign(s.cloudUsername_, std::optional<QString>(fromStd(r->username)));
        s.defaults_->set("cloudToken", *s.cloudToken_);
        s.defaults_->set("cloudUsername", *s.cloudUsername_);
        s.reconcileRelayDefault();
        s.integration_->startConfigSync();
        if (s.core_) vurn_agent_set_share_secret(s.core_->handle(), s.shareSecret().toUtf8().constData());
        s.integration_->refreshRevokePoller();
        // The publication waits for the account reply but not for its success, since done also
        // runs after an error. cloudBusy_ stays true until then, so the login counts as finished
        // only after this last step.
        s.refreshCloudAccount([&s] {
          if (s.lockScreenEnabled_) s.integration_->syncHelperConfig();
          else if (!trimSpacesAndTabs(s.cfToken_).isEmpty()) s.integration_->publishToCloud();
          else s.saveCloudflareConfig(s.cfBase_, s.cloudToken_.value_or(QString()));
          s.assign(s.cloudBusy_, false);
        });
      });
}

void AgentState::cloudRegister(const QString& username, const QString& password, const std::optional<QString>& email) {
  const QString name = trimWhiteSpace(username);
  if (name.isEmpty() || password.isEmpty()) return;
  assign(cloudBusy_, true);
  assign(cloudStatus_, std::optional<QString>());
  std::optional<std::string> address;
  if (email) address = trimWhiteSpace(*email).toStdString();
  runCloud<CloudResult<void>>(
      std::nullopt,
      [n = name.toStdString(), p = password.toStdString(), address](const CloudAPI& api) {
        return api.registerAccount(n, p, address);
      },
      [name, password](AgentState& s, CloudResult<void> r) {
        if (!r) {
          s.assign(s.cloudStatus_, std::optional<QString>(L("注册失败：") + fromStd(r.error().description())));
          s.assign(s.cloudBusy_, false);
          return;
        }
        // Registration gives no token, so a success goes straight on to a normal login with the
        // same credentials. The busy flag is cleared first and cloudLogin sets it again.
        s.assign(s.cloudBusy_, false);
        s.cloudLogin(name, password);
      });
}

// Calls done at once when signed out, otherwise after the reply, whether that is a success or an
// error. After an error the e-mail fields keep their previous values.
void AgentState::refreshCloudAccount(std::function<void()> done) {
  if (!cloudToken_) {
    if (done) done();
    return;
  }
  using Result = CloudResult<CloudAPI::AccountInfo>;
  runCloud<Result>(
      cloudToken_, [](const CloudAPI& api) { return api.me(); },
      [done = std::move(done)](AgentState& s, Result r) {
        if (r) {
          s.assign(s.cloudEmail_, r->email ? std::optional<QString>(fromStd(*r->email)) : std::nullopt);
          s.assign(s.cloudEmailVerified_, std::optional<bool>(r->emailVerified));
        }
        if (done) done();
      });
}

// Common frame of the account operations that answer only with success or failure. When not
// allowed, it reports false and leaves busy flag and status alone. Otherwise effects run on
// success only, before the success text appears, and done comes last, when cloudBusy_ is already
// false, so it may start another operation.
void AgentState::boolOperation(bool allowed, const std::optional<QString>& token,
                               std::function<CloudResult<void>(const CloudAPI&)> request,
                               std::function<void(AgentState&)> effects, QString successText,
                               std::function<void(bool)> done) {
  if (!allowed) {
    if (done) done(false);
    return;
  }
  assign(cloudBusy_, true);
  assign(cloudStatus_, std::optional<QString>());
  runCloud<CloudResult<void>>(
      token, std::move(request),
      [effects = std::move(effects), successText, done = std::move(done)](AgentState& s, CloudResult<void> r) {
        if (r) {
          if (effects) effects(s);
          s.assign(s.cloudStatus_, std::optional<QString>(successText));
        } else {
          s.assign(s.cloudStatus_, std::optional<QString>(L("操作失败：") + fromStd(r.error().description())));
        }
        s.assign(s.cloudBusy_, false);
        if (done) done(r.has_value());
      });
}

void AgentState::cloudBindEmail(const QString& email, std::function<void(bool)> done) {
  // Lower-cased like the address in cloudForgotPassword, so both calls send the same spelling.
  const QString address = trimWhiteSpace(email).toLower();
  boolOperation(
      cloudToken_.has_value(), cloudToken_,
      [a = address.toStdString()](const CloudAPI& api) { return api.setEmail(a); },
      [address](AgentState& s) {
        s.assign(s.cloudEmail_, std::optional<QString>(address));
        // A newly bound address counts as unverified until cloudVerifyEmail succeeds, even if the
        // previous one was verified.
        s.assign(s.cloudEmailVerified_, std::optional<bool>(false));
      },
      L("验证码已发送，请查收邮件。"), std::move(done));
}

void AgentState::cloudVerifyEmail(const QString& code, std::function<void(bool)> done) {
  // Sent without the account token and allowed while signed out: the code alone goes with the
  // request.
  boolOperation(
      true, std::nullopt, [c = trimWhiteSpace(code).toStdString()](const CloudAPI& api) { return api.verifyEmail(c); },
      [](AgentState& s) { s.assign(s.cloudEmailVerified_, std::optional<bool>(true)); }, L("邮箱验证成功"),
      std::move(done));
}

void AgentState::cloudChangePassword(const QString& current, const QString& newPassword, std::function<void(bool)> done) {
  // Both passwords are sent unchanged, because spaces at their ends may belong to them. No effects
  // are needed, as the stored token and user name stay as they are.
  boolOperation(
      cloudToken_.has_value(), cloudToken_,
      [c = current.toStdString(), n = newPassword.toStdString()](const CloudAPI& api) { return api.changePassword(c, n); },
      {}, L("密码已修改"), std::move(done));
}

void AgentState::cloudForgotPassword(const QString& email, std::function<void(bool)> done) {
  boolOperation(
      true, std::nullopt,
      [a = trimWhiteSpace(email).toLower().toStdString()](const CloudAPI& api) { return api.forgotPassword(a); }, {},
      L("验证码已发送，请查收邮件。"), std::move(done));
}

void AgentState::cloudResetPassword(const QString& code, const QString& newPassword, std::function<void(bool)> done) {
  // The new password is not stored and no login follows; the success text asks the user to sign in
  // with it.
  boolOperation(
      true, std::nullopt,
      [c = trimWhiteSpace(code).toStdString(), n = newPassword.toStdString()](const CloudAPI& api) {
        return api.resetPassword(c, n);
      },
      {}, L("密码已重置，请用新密码登录。"), std::move(done));
}

void AgentState::refreshTurnKey(std::function<void()> done) {
  if (!cloudToken_) {
    if (done) done();
    return;
  }
  using Result = CloudResult<CloudAPI::TurnKeyInfo>;
  runCloud<Result>(
      cloudToken_, [](const CloudAPI& api) { return api.getTurnKey(); },
      [done = std::move(done)](AgentState& s, Result r) {
        // A reply that says "not configured", or that has no key ID, clears the shown ID. A failed
        // request leaves it unchanged.
        if (r)
          s.assign(s.turnKeyID_,
                   r->configured && r->keyID ? std::optional<QString>(fromStd(*r->keyID)) : std::optional<QString>());
        if (done) done();
      });
}

void AgentState::saveTurnKey(const QString& keyID, const QString& apiToken, std::function<void(bool)> done) {
  const QString id = trimWhiteSpace(keyID);
  boolOperation(
      cloudToken_.has_value(), cloudToken_,
      [i = id.toStdString(), t = trimWhiteSpace(apiToken).toStdString()](const CloudAPI& api) { return api.putTurnKey(i, t); },
      [id](AgentState& s) { s.assign(s.turnKeyID_, std::optional<QString>(id)); },
      L("已保存自备 TURN Key，中转将走你的 Cloudflare 账号。"), std::move(done));
}

void AgentState::clearTurnKey(std::function<void(bool)> done) {
  boolOperation(
      cloudToken_.has_value(), cloudToken_,
      [](const CloudAPI& api) -> CloudResult<void> {
        auto reply = api.send("DELETE", "/v1/turn-key");
        // Two separate failures: no reply at all is passed on as its own error, while a reply that
        // did arrive still has to pass expectOK.
        if (!reply) return std::unexpected(std::move(reply.error()));
        return CloudAPI::expectOK(*reply);
      },
      [](AgentState& s) { s.assign(s.turnKeyID_, std::optional<QString>()); },
      L("已清除自备 TURN Key，恢复使用平台中继。"), std::move(done));
}

void AgentState::cloudLogout() {
  if (!cloudToken_) return;
  // The old token, the host ID and the comparison with cfToken_ are taken before anything is
  // cleared, because the clean-up below needs them after cloudToken_ is gone.
  const QString oldToken = *cloudToken_;
  CloudAPI api{cfBase_.toStdString(), oldToken.toStdString()};
  const QString id = hostIDText(integration_->cloudHostID());
  const bool cfTokenWasAccount = cfToken_ == oldToken;
  // Comes before the token is cleared, since the sync coordinator reads cloudToken_ anew at each
  // request.
  integration_->signOutConfigSync();
  assign(cloudToken_, std::optional<QString>());
  assign(cloudUsername_, std::optional<QString>());
  assign(cloudStatus_, std::optional<QString>());
  assign(serverManagedLink_, std::optional<QString>());
  assign(serverManagedLinkFailed_, false);
  reconcileRelayDefault();
  assign(cloudEmail_, std::optional<QString>());
  assign(cloudEmailVerified_, std::optional<bool>());
  defaults_->remove("cloudToken");
  defaults_->remove("cloudUsername");
  if (core_) vurn_agent_set_share_secret(core_->handle(), "");
  pendingUsage_.clear();  // they were the signed-out account's
  integration_->refreshRevokePoller();
  // The clean-up runs with the captured base and token; its outcome is not reported.
  QThreadPool::globalInstance()->start([api, id = id.toStdString(), cancel = cloudCancel_]() mutable {
    // The host entry is removed first, while the token is still signed in, and the logout request
    // follows even if the removal failed. Local sign-out does not wait for either.
    api.cancel = &cancel;
    (void)api.removeVurnHost(id);
    (void)api.send("POST", "/v1/logout");
  });
  // The Cloudflare token is emptied only if it was the account's own; one the user entered
  // separately survives the sign-out.
  if (lockScreenEnabled_) integration_->syncHelperConfig();
  else if (cfTokenWasAccount) saveCloudflareConfig(cfBase_, QString());
}

// ---- identity and publication ----

QUuid AgentState::deterministicUUID(const QString& platformID) {
  // The same platform ID gives the same UUID on each run, so the machine keeps its place in the
  // account's list without anything being stored. The prefix is part of the hash input: changing
  // it would give every machine a new ID.
  QByteArray digest =
      QCryptographicHash::hash(QByteArray("brol-vurn:vurn-host:") + platformID.toUtf8(), QCryptographicHash::Sha256);
  digest.truncate(16);
  // Sets the version and variant bits of an RFC 4122 UUID and keeps the other bits of the hash. A
  // byte 6 of 0xA7 becomes 0x57 (version 5), and a byte 8 of 0xC3 becomes 0x83.
  digest[6] = static_cast<char>(0x50 | (static_cast<uint8_t>(digest[6]) & 0x0F));
  digest[8] = static_cast<char>(0x80 | (static_cast<uint8_t>(digest[8]) & 0x3F));
  return QUuid::fromRfc4122(digest);
}

QUuid AgentState::cloudHostID() {
  // The hardware ID comes first because it outlives lost settings. Without it a stored ID is used,
  // and only if that is missing or unreadable is a random one made and saved for the next call.
  if (auto platform = hardwarePlatformUUID(services_.machineIdPath)) return deterministicUUID(*platform);
  if (auto stored = defaults_->string("cloudHostID")) {
    const QUuid id = QUuid::fromString(*stored);
    if (!id.isNull()) return id;
  }
  const QUuid id = QUuid::createUuid();
  defaults_->set("cloudHostID", hostIDText(id));
  return id;
}

// Only stores the values; nothing is published here. They take the place of this process's own
// pairings while lockScreenEnabled_ is set.
void AgentState::setHelperPairings(std::optional<QString> pairing, std::optional<QString> relay,
                                   std::optional<QString> cloudflare, std::optional<QString> websocket) {
  assign(helperPairing_, std::move(pairing));
  assign(helperRelayPairing_, std::move(relay));
  assign(helperCloudflarePairing_, std::move(cloudflare));
  assign(helperWebsocketPairing_, std::move(websocket));
}

void AgentState::publishToCloud() {
  if (!cloudLoggedIn() || !cloudToken_) return;
  const bool lock = lockScreenEnabled_;
  const auto& cloudflare = lock ? helperCloudflarePairing_ : cloudflarePairing_;
  const auto& websocketSource = lock ? helperWebsocketPairing_ : websocketPairing_;
  std::optional<QString> direct = lock ? helperPairing_ : pairing_;
  // A Cloudflare pairing takes precedence over the relay pairing, and over the websocket pairing
  // as the source of the unified link.
  std::optional<QString> relay = cloudflare ? cloudflare : (lock ? helperRelayPairing_ : relayPairing_);
  std::optional<QString> websocket = websocketSource;
  std::optional<QString> unifiedSource = cloudflare ? cloudflare : websocketSource;
  if (!offerDirect_) direct.reset();
  std::optional<QString> primary;
  // The primary pairing is the direct one if offered, else the relay. With direct switched off and
  // a Cloudflare pairing present, the Cloudflare pairing becomes primary; with both offers off
  // there is no primary and nothing is published.
  if (offerRelay_) {
    primary = direct ? direct : relay;
  } else {
    relay.reset();
    websocket.reset();
    unifiedSource.reset();
    primary = direct;
  }
  if (!primary) return;

  CloudAPI::HostPublication entry;
  const QString id = hostIDText(integration_->cloudHostID());
  entry.id = id.toStdString();
  entry.endpoint = endpointLabel(*primary).toStdString();
  entry.pairing = primary->toStdString();
  entry.directPairing = toStd(direct);
  entry.relayPairing = toStd(relay);
  entry.websocketPairing = toStd(websocket);
  entry.wakeService = entry.id;
  // The interface that carries the address in host_ is preferred; otherwise an address is picked
  // from a fresh interface list. The MAC address for waking must belong to that same address, so
  // it stays unset when no entry of interfaces_ has it.
  std::optional<std::string> lanIP;
  for (const auto& i : interfaces_)
    if (QString::fromStdString(i.ip) == host_) lanIP = i.ip;
  if (!lanIP) lanIP = pickAdvertisedIPv4(services_.interfaces());
  entry.lanIP = lanIP;
  if (lanIP)
    for (const auto& i : interfaces_)
      if (i.ip == *lanIP) {
        entry.wolMAC = macAddress(i.name);
        break;
      }

  std::optional<RelaySettings> relaySettings;
  if (standaloneWebsocketRelayConfigured())
    relaySettings = RelaySettings{trimSpacesAndTabs(relayWebsocketURL_).toStdString(),
                                  trimSpacesAndTabs(relaySharedSecret_).toStdString()};
  if (unifiedSource) assign(serverManagedLinkFailed_, false);
  auto hostName = services_.hostName ? services_.hostName : std::function<QString()>(machineDisplayName);

  struct Linked {
    std::string name;
    std::optional<std::string> link;
  };
  // One copy of the token serves both requests, so link and host entry go to the same account even
  // if the user signs out or changes account between them.
  const std::optional<QString> token = cloudToken_;
  // Two jobs in sequence: the first reads the host name and creates the link, which with its
  // retries can take seconds, and its result on the main thread completes the entry that the
  // second uploads.
  runCloud<Linked>(
      token,
      [hostName, unifiedSource, relaySettings, secret = shareSecret().toStdString()](const CloudAPI& api) {
        Linked out{hostName().toStdString(), std::nullopt};
        if (unifiedSource) out.link = createServerManagedLinkRetrying(unifiedSource, out.name, relaySettings, secret, api);
        return out;
      },
      [entry, token, hasSource = unifiedSource.has_value()](AgentState& s, Linked linked) mutable {
        entry.name = linked.name;
        // If creation fails, an earlier link stays in use and is published again; the failure flag
        // is set only when there is none. Without a source the old link is dropped, so it is not
        // published for a pairing no longer offered.
        if (hasSource) {
          if (linked.link) {
            s.assign(s.serverManagedLink_, std::optional<QString>(fromStd(*linked.link)));
            s.assign(s.serverManagedLinkFailed_, false);
          } else if (!s.serverManagedLink_) {
            s.assign(s.serverManagedLinkFailed_, true);
          }
          entry.unifiedPairing = toStd(s.serverManagedLink_);
        } else {
          s.assign(s.serverManagedLink_, std::optional<QString>());
          s.assign(s.serverManagedLinkFailed_, false);
        }
        s.runCloud<CloudResult<void>>(
            token, [entry](const CloudAPI& api) { return api.upsertVurnHost(entry); },
            [](AgentState& st, CloudResult<void> r) {
              st.assign(st.cloudStatus_,
                        std::optional<QString>(r ? L("已发布到账号，其他设备可见")
                                                 : L("发布失败：") + fromStd(r.error().description())));
            });
      });
}

// ---- share revocation, usage, server-managed link ----

std::optional<AgentState::ServerManagedParts> AgentState::serverManagedParts(const std::optional<QString>& pairing) {
  // Splits a pairing into room and optional token: "vurnpair:1:c:room1:tok" gives both,
  // "vurnpair:1:c:room1:" gives the room alone. Without the last colon, with further colons or
  // with an empty room, there is no result.
  if (!pairing) return std::nullopt;
  static const QLatin1String kPrefixes[] = {QLatin1String("vurnpair:1:u:"), QLatin1String("vurnpair:1:c:"),
                                           QLatin1String("vurnpair:1:w:")};
  for (const auto& prefix : kPrefixes) {
    if (!pairing->startsWith(prefix)) continue;
    const QStringList fields = pairing->mid(prefix.size()).split(u':');
    if (fields.size() != 2 || fields[0].isEmpty()) return std::nullopt;
    return ServerManagedParts{fields[0], fields[1].isEmpty() ? std::nullopt : std::optional<QString>(fields[1])};
  }
  return std::nullopt;
}

std::optional<QString> AgentState::shareRoom() const {
  const bool lock = lockScreenEnabled_;
  const auto& cloudflare = lock ? helperCloudflarePairing_ : cloudflarePairing_;
  const auto& websocket = lock ? helperWebsocketPairing_ : websocketPairing_;
  const std::optional<QString> candidate = cloudflare ? cloudflare : websocket;
  // If relay is not offered, or the candidate does not parse, the room falls back to the direct
  // one below.
  if (offerRelay_)
    if (auto parts = serverManagedParts(candidate)) return parts->room;
  // The direct room is the certificate fingerprint, never the pairing token.
  return directFingerprint(lock ? helperPairing_ : pairing_);
}

void AgentState::refreshRevokePoller() {
  // Keeps the timer's existence in step with this condition, so it can be called after any change
  // and a repeated call does nothing. The interval is read only when the timer is created.
  const bool should = serviceEnabled_ && !lockScreenEnabled_ && cloudLoggedIn();
  if (!should) {
    if (revokePollTimer_) {
      delete revokePollTimer_;
      revokePollTimer_ = nullptr;
    }
    return;
  }
  if (revokePollTimer_) return;
  revokePollTimer_ = new QTimer(this);
  revokePollTimer_->setInterval(static_cast<int>(services_.revokePollInterval.count()));
  connect(revokePollTimer_, &QTimer::timeout, this, &AgentState::applyShareRevocations);
  revokePollTimer_->start();
}

void AgentState::applyShareRevocations() {
  // Without a room there is nothing to ask about, and reports that are waiting stay queued for a
  // later poll.
  const auto room = shareRoom();
  if (!room) return;
  if (!cloudLoggedIn() || !cloudToken_) return;
  using Result = CloudResult<std::vector<uint64_t>>;
  runCloud<Result>(
      cloudToken_, [r = room->toStdString()](const CloudAPI& api) { return api.revokedShareLinkIDs(r); },
      [](AgentState& s, const Result& ids) {
        if (!ids) return;
        for (uint64_t id : *ids)
          if (s.core_) vurn_agent_revoke_link(s.core_->handle(), id);
      });
  // Emptied before sending, so that the next poll cannot send the same reports while these are
  // under way; those to be kept come back through sendUsageReports. This does not wait for the
  // revocation reply.
  if (!pendingUsage_.empty()) sendUsageReports(std::exchange(pendingUsage_, {}));
}

void AgentState::reportShareUsage(uint64_t linkID, Clock::TimePoint startedAt) {
  if (!cloudLoggedIn() || !cloudToken_) return;
  const auto room = shareRoom();
  if (!room) return;
  // The end of the session is the moment of this call. A session that ends while signed out, or
  // without a room, is not reported.
  sendUsageReports({UsageReport{*room, linkID, startedAt, now()}});
}

void AgentState::sendUsageReports(std::vector<UsageReport> reports) {
  runCloud<std::vector<UsageReport>>(
      cloudToken_,
      [reports](const CloudAPI& api) {
        // Billing data: a report that surely never reached the server is kept for the next
        // poll; one that may have arrived is not sent again (it could be counted twice).
        std::vector<UsageReport> kept;
        for (const auto& r : reports) {
          auto sent = api.reportVurnShareUsage(r.room.toStdString(), r.linkID, r.startedAt, r.endedAt);
          if (!sent && sent.error().neverSent()) kept.push_back(r);
        }
        return kept;
      },
      [](AgentState& s, std::vector<UsageReport> kept) {
        // A result that arrives after sign-out is discarded, in line with cloudLogout, which
        // empties the queue.
        if (!s.cloudLoggedIn()) return;
        s.pendingUsage_.insert(s.pendingUsage_.end(), kept.begin(), kept.end());
        // New entries are appended, so the surplus is cut from the front. With 60 waiting and 10
        // kept there are 70: the first 6 go and 64 remain.
        if (s.pendingUsage_.size() > kMaxPendingUsageReports)
          s.pendingUsage_.erase(s.pendingUsage_.begin(),
                                s.pendingUsage_.end() - static_cast<ptrdiff_t>(kMaxPendingUsageReports));
      });
}
