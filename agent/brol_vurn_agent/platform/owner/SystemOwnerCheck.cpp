/*
 * Turns a request for proof of ownership into one Outcome in up to three stages. The no-password
 * probe runs first on a pool thread and comes back to the main thread through a queued call. An
 * account with a password goes on to polkit over an asynchronous D-Bus call, and from there to the
 * PAM password question when polkit cannot settle it. That last stage hands the dialog a function
 * that runs PAM on a pool thread for each typed password. The `done` callback is moved from stage
 * to stage, so the stage that settles the matter calls it.
 */
#include "platform/owner/SystemOwnerCheck.hpp"

#include <pwd.h>
#include <security/pam_appl.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusInterface>
#include <QDBusMetaType>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QFile>
#include <QPointer>
#include <QTemporaryDir>
#include <QThreadPool>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>

namespace {

// ---- PAM ----

struct PamAnswer {
  // Borrowed, so the string must outlive the PAM handle whose conversation uses it.
  const std::string* password;
};

// Gives the same password to every prompt, echoed or not. PAM releases the replies with free(), so
// both the array and the strings must come from the C allocator.
int pamConversation(int count, const struct pam_message** messages, struct pam_response** responses, void* data) {
  if (count <= 0) return PAM_CONV_ERR;
  auto* answer = static_cast<PamAnswer*>(data);
  // Zeroed, so a message that needs no answer keeps a null resp.
  auto* replies = static_cast<pam_response*>(std::calloc(static_cast<size_t>(count), sizeof(pam_response)));
  if (!replies) return PAM_BUF_ERR;
  for (int i = 0; i < count; ++i) {
    switch (messages[i]->msg_style) {
      case PAM_PROMPT_ECHO_OFF:
      case PAM_PROMPT_ECHO_ON:
        replies[i].resp = strdup(answer->password->c_str());
        break;
      default:
        break;  // informational texts need no answer
    }
  }
  *responses = replies;
  return PAM_SUCCESS;
}

// The conversation of the password question: a prompt is not answered, so the module
// that asked stops there; messages need no answer.
int deferringConversation(int count, const struct pam_message** messages, struct pam_response** responses,
                          void* data) {
  if (count <= 0) return PAM_CONV_ERR;
  auto* asked = static_cast<bool*>(data);
  for (int i = 0; i < count; ++i)
    if (messages[i]->msg_style == PAM_PROMPT_ECHO_OFF || messages[i]->msg_style == PAM_PROMPT_ECHO_ON) *asked = true;
  // One prompt among the messages fails the whole call. `asked` stays set afterwards, so the
  // caller can tell that a password was wanted.
  if (*asked) return PAM_CONV_ERR;
  auto* replies = static_cast<pam_response*>(std::calloc(static_cast<size_t>(count), sizeof(pam_response)));
  if (!replies) return PAM_BUF_ERR;
  *responses = replies;
  return PAM_SUCCESS;
}

// Goes by the real user id. The result is empty when the id has no passwd entry, and callers
// answer `unavailable` for that.
std::string currentUser() {
  if (const passwd* pw = getpwuid(getuid())) return pw->pw_name;
  return {};
}

// ---- polkit ----

struct PolkitSubject {
  QString kind;
  QVariantMap details;
};

// The order of the fields is the wire format, a structure of a string and a string-to-variant map.
// The reading operator below must keep the same order.
QDBusArgument& operator<<(QDBusArgument& arg, const PolkitSubject& s) {
  arg.beginStructure();
  arg << s.kind << s.details;
  arg.endStructure();
  return arg;
}
const QDBusArgument& operator>>(const QDBusArgument& arg, PolkitSubject& s) {
  arg.beginStructure();
  arg >> s.kind >> s.details;
  arg.endStructure();
  return arg;
}

using PolkitDetails = QMap<QString, QString>;

// The structure CheckAuthorization returns: two booleans, then a string-to-string map. `challenge`
// means that authorization would still need an authentication.
struct PolkitResult {
  bool authorized = false;
  bool challenge = false;
  PolkitDetails details;
};
QDBusArgument& operator<<(QDBusArgument& arg, const PolkitResult& r) {
  arg.beginStructure();
  arg << r.authorized << r.challenge << r.details;
  arg.endStructure();
  return arg;
}
const QDBusArgument& operator>>(const QDBusArgument& arg, PolkitResult& r) {
  arg.beginStructure();
  arg >> r.authorized >> r.challenge >> r.details;
  arg.endStructure();
  return arg;
}

}  // namespace

// This macro has to stand at global scope, which is why the unnamed namespace is closed before it
// and opened again after it.
Q_DECLARE_METATYPE(PolkitSubject)
Q_DECLARE_METATYPE(PolkitResult)

namespace {

const QString kPolkitService = QStringLiteral("org.freedesktop.PolicyKit1");
const QString kPolkitPath = QStringLiteral("/org/freedesktop/PolicyKit1/Authority");
const QString kPolkitInterface = QStringLiteral("org.freedesktop.PolicyKit1.Authority");

// Must run before the first call that carries these types, since QtDBus can only marshal
// registered ones. The static initialiser makes repeated calls cost nothing.
void registerPolkitTypes() {
  static const bool done = [] {
    qDBusRegisterMetaType<PolkitSubject>();
    qDBusRegisterMetaType<PolkitResult>();
    qDBusRegisterMetaType<PolkitDetails>();
    return true;
  }();
  (void)done;
}

}  // namespace

namespace {

// PAM's answer to an authentication, or to the account check after a password that
// passed it, as a verdict.
PasswordVerdict verdictOf(int pamResult, bool passwordPassed) {
  // PAM_AUTH_ERR shows why the flag is needed: from pam_authenticate it gives `wrong`, but from
  // pam_acct_mgmt, after the password passed, it gives `accountRefused`.
  switch (pamResult) {
    case PAM_SUCCESS: return PasswordVerdict::allowed;
    case PAM_AUTH_ERR:
    case PAM_CRED_INSUFFICIENT:
    case PAM_MAXTRIES:
    case PAM_USER_UNKNOWN: return passwordPassed ? PasswordVerdict::accountRefused : PasswordVerdict::wrong;
    case PAM_NEW_AUTHTOK_REQD:
    case PAM_AUTHTOK_EXPIRED: return PasswordVerdict::expired;
    case PAM_ACCT_EXPIRED:
    case PAM_PERM_DENIED: return PasswordVerdict::accountRefused;
    default: return PasswordVerdict::serviceFailed;  // PAM_AUTHINFO_UNAVAIL, PAM_SYSTEM_ERR, a missing module ...
  }
}

}  // namespace

PasswordVerdict pamCheckPassword(const std::string& service, const std::string& user, const std::string& password,
                                 const std::optional<std::string>& confdir) {
  if (user.empty()) return PasswordVerdict::unavailable;
  PamAnswer answer{&password};
  pam_conv conv{&pamConversation, &answer};
  pam_handle_t* handle = nullptr;
  int rc = confdir ? pam_start_confdir(service.c_str(), user.c_str(), &conv, confdir->c_str(), &handle)
                   : pam_start(service.c_str(), user.c_str(), &conv, &handle);
  if (rc != PAM_SUCCESS) return PasswordVerdict::unavailable;
  // The flag refuses an account with an empty password, so an empty entry in the dialog does not
  // count as proof.
  rc = pam_authenticate(handle, PAM_SILENT | PAM_DISALLOW_NULL_AUTHTOK);
  // Kept apart because the account check overwrites `rc`, and verdictOf must know which of the two
  // steps failed.
  const bool passed = rc == PAM_SUCCESS;
  if (passed) rc = pam_acct_mgmt(handle, PAM_SILENT);
  pam_end(handle, rc);
  return verdictOf(rc, passed);
}

bool pamAccountHasNoPassword(const std::string& user) {
  if (user.empty()) return false;
  // The stack of the question: the password module alone, taking an empty password.
  QTemporaryDir confdir;
  if (!confdir.isValid()) return false;
  constexpr const char* kService = "brol-vurn-password";
  {
    // The inner block closes the file, which flushes it to disk before PAM reads the stack.
    QFile stack(confdir.filePath(QString::fromLatin1(kService)));
    if (!stack.open(QIODevice::WriteOnly)) return false;
    stack.write("auth required pam_unix.so nullok\naccount required pam_unix.so\n");
  }
  bool asked = false;
  pam_conv conv{&deferringConversation, &asked};
  pam_handle_t* handle = nullptr;
  int rc = pam_start_confdir(kService, user.c_str(), &conv, QFile::encodeName(confdir.path()).constData(), &handle);
  if (rc != PAM_SUCCESS) return false;
  // PAM_DISALLOW_NULL_AUTHTOK is left out here, unlike in pamCheckPassword, since an empty
  // password is just what is being looked for.
  rc = pam_authenticate(handle, PAM_SILENT);
  // Success alone is not enough: a stack that prompted and still succeeded does not count as
  // having no password.
  bool none = rc == PAM_SUCCESS && !asked;
  if (none) {
    rc = pam_acct_mgmt(handle, PAM_SILENT);
    none = rc == PAM_SUCCESS && !asked;
  }
  pam_end(handle, rc);
  return none;
}

SystemOwnerCheck::SystemOwnerCheck() : SystemOwnerCheck(Options{}) {}
SystemOwnerCheck::SystemOwnerCheck(Options options) : options_(std::move(options)) {
  // A probe given in the options is kept, so verify can call the member without testing it.
  if (!options_.accountHasNoPassword) options_.accountHasNoPassword = pamAccountHasNoPassword;
}

bool SystemOwnerCheck::available() const {
  // PAM is always linked; whether it can check is known only by asking.
  return !currentUser().empty();
}

// Without a user the answer comes at once, inside this call. The probe runs until it has once
// found a password; a finding of no password is not stored, so a password set later is noticed at
// the next question.
void SystemOwnerCheck::verify(const QString& reason, std::function<void(Outcome)> done) {
  const std::string user = currentUser();
  if (user.empty()) {
    done(Outcome::unavailable);
    return;
  }
  if (hasPassword_) {
    verifyAsked(reason, std::move(done));
    return;
  }
  // PAM may take its time: off the GUI thread, then back.
  std::weak_ptr<int> alive = alive_;
  // Shared, so that the copies of the nested lambdas refer to one callback, which is called or
  // moved on once.
  auto shared = std::make_shared<std::function<void(Outcome)>>(std::move(done));
  // The worker uses only its own copies, the probe included, and does not touch the members
  // through `this`.
  QThreadPool::globalInstance()->start([this, alive, shared, reason, user, probe = options_.accountHasNoPassword] {
    const bool noPassword = probe(user);
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [this, alive, shared, reason, noPassword] {
          // Must come before any use of `this`, which dangles once the check is destroyed.
          if (alive.expired()) return;
          if (noPassword) {
            (*shared)(Outcome::notRequired);
            return;
          }
          hasPassword_ = true;
          verifyAsked(reason, std::move(*shared));
        },
        Qt::QueuedConnection);
  });
}

// Asks polkit about this very process, and goes straight to the password question when polkit is
// switched off or the system bus is not connected.
void SystemOwnerCheck::verifyAsked(const QString& reason, std::function<void(Outcome)> done) {
  auto bus = QDBusConnection::systemBus();
  if (!options_.usePolkit || !bus.isConnected()) {
    verifyWithPam(reason, std::move(done));
    return;
  }
  registerPolkitTypes();
  PolkitSubject subject{QStringLiteral("unix-process"),
                        {{QStringLiteral("pid"), QVariant::fromValue<quint32>(static_cast<quint32>(getpid()))},
                         {QStringLiteral("start-time"), QVariant::fromValue<quint64>(0)}}};
  QDBusMessage call = QDBusMessage::createMethodCall(kPolkitService, kPolkitPath, kPolkitInterface,
                                                     QStringLiteral("CheckAuthorization"));
  call << QVariant::fromValue(subject) << QString::fromLatin1(kPolkitAction)
       << QVariant::fromValue(PolkitDetails{{QStringLiteral("polkit.message"), reason}})
       << static_cast<quint32>(1) /* AllowUserInteraction */ << QString();
  // The limit is in milliseconds, so 120'000 gives the owner two minutes. A call that runs out
  // arrives as an error and leads to the password question.
  auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call, 120'000));
  auto shared = std::make_shared<std::function<void(Outcome)>>(std::move(done));
  QObject::connect(watcher, &QDBusPendingCallWatcher::finished, [this, reason, shared](QDBusPendingCallWatcher* w) {
    w->deleteLater();
    QDBusPendingReply<PolkitResult> reply = *w;
    // No polkit, our action not installed, or no agent to ask: the password question.
    if (reply.isError() || (!reply.value().authorized && reply.value().challenge)) {
      verifyWithPam(reason, std::move(*shared));
      return;
    }
    const PolkitResult result = reply.value();
    if (result.authorized) {
      (*shared)(Outcome::allowed);
    } else if (result.details.value(QStringLiteral("polkit.dismissed")) == QStringLiteral("true")) {
      (*shared)(Outcome::cancelled);
    } else {
      (*shared)(Outcome::refused);
    }
  });
}

// Passes `done` on to the dialog, which then owes the answer; a verdict on one password goes only
// to that dialog.
void SystemOwnerCheck::verifyWithPam(const QString& reason, std::function<void(Outcome)> done) {
  const std::string user = currentUser();
  // No user, or no password question: there is no way to ask here.
  if (user.empty() || !options_.askPassword) {
    done(Outcome::unavailable);
    return;
  }
  // Copied out of the options, so the check function holds nothing of this object and may outlive
  // it.
  const std::string service = options_.pamService;
  const auto confdir = options_.pamConfdir;
  // Each password typed is checked off the GUI thread (a failed attempt sleeps in PAM);
  // the answer comes back on the main thread.
  PasswordCheck check = [user, service, confdir](const QString& password, std::function<void(PasswordVerdict)> reply) {
    // Exists only to carry the reply to the main thread: it is moved there, the queued call runs
    // in its thread, and it is deleted after the reply.
    auto* receiver = new QObject;
    receiver->moveToThread(QCoreApplication::instance()->thread());
    QPointer<QObject> guard(receiver);
    std::string secret = password.toStdString();
    QThreadPool::globalInstance()->start(
        [reply = std::move(reply), user, service, confdir, secret = std::move(secret), guard]() mutable {
          const PasswordVerdict verdict = pamCheckPassword(service, user, secret, confdir);
          std::fill(secret.begin(), secret.end(), '\0');
          if (!guard) return;
          QMetaObject::invokeMethod(
              guard.data(),
              [reply, verdict, guard] {
                reply(verdict);
                if (guard) guard->deleteLater();
              },
              Qt::QueuedConnection);
        });
  };
  options_.askPassword(reason, std::move(check), std::move(done));
}
