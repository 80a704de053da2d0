#include "platform/keychain/QtKeychainSecretStore.hpp"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusPendingReply>
#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QThread>
#include <QTimer>
#include <qt6keychain/keychain.h>

#include <functional>
#include <future>
#include <memory>
#include <utility>

#include "brolvane/common/log.hpp"

namespace {

struct JobResult {
  QKeychain::Error error = QKeychain::OtherError;
  QByteArray data;
};

// The keychain thread of the process, shared by every store. The Secret Service client
// under QtKeychain keeps process-wide state (its service proxy on the session bus) that
// answers on the thread that first used it: a store with a thread of its own would never
// hear back once another store's thread had been first.
class KeychainThread {
 public:
  static KeychainThread& instance() {
    static KeychainThread t;
    return t;
  }
  QObject* context() const { return context_; }

 private:
  KeychainThread() {
    thread_->setObjectName(QStringLiteral("keychain"));
    context_->moveToThread(thread_);
    thread_->start();
  }
  ~KeychainThread() {
    thread_->quit();
    thread_->wait();
    delete context_;  // its thread has ended
    delete thread_;
  }

  QThread* thread_ = new QThread;
  QObject* context_ = new QObject;  // lives on the thread; parent of the running jobs
};

}  // namespace

struct QtKeychainSecretStore::Worker {
  std::chrono::milliseconds limit;

  explicit Worker(std::chrono::milliseconds l) : limit(l) {}

  // Starts the job made by `make` on the keychain thread; `finish` runs there exactly
  // once: with the job's result, or with none once `limit` has passed without one (the
  // job then still ends on the keychain thread, unheard).
  template <class Make>
  void start(Make make, std::function<void(std::optional<JobResult>)> finish) {
    QObject* ctx = KeychainThread::instance().context();
    const auto wait = limit;
    QMetaObject::invokeMethod(
        ctx,
        [ctx, make, finish = std::move(finish), wait] {
          auto once = std::make_shared<std::function<void(std::optional<JobResult>)>>(finish);
          QKeychain::Job* job = make(ctx);
          job->setAutoDelete(false);
          job->setInsecureFallback(false);
          QObject::connect(job, &QKeychain::Job::finished, ctx, [job, once](QKeychain::Job*) {
            JobResult r;
            r.error = job->error();
            if (auto* read = qobject_cast<QKeychain::ReadPasswordJob*>(job); read && r.error == QKeychain::NoError)
              r.data = read->binaryData();
            job->deleteLater();
            if (auto f = std::exchange(*once, {})) f(std::move(r));
          });
          QTimer::singleShot(wait, ctx, [once, wait] {
            auto f = std::exchange(*once, {});
            if (!f) return;
            brolvane::common::log::error("keychain", "keychain call gave no answer within {} s",
                                         std::chrono::duration_cast<std::chrono::seconds>(wait).count());
            f(std::nullopt);
          });
          job->start();
        },
        Qt::QueuedConnection);
  }

  // Runs the job made by `make` on the keychain thread and waits for its end.
  template <class Make>
  std::optional<JobResult> run(Make make) {
    auto promise = std::make_shared<std::promise<std::optional<JobResult>>>();
    auto future = promise->get_future();
    start(make, [promise](std::optional<JobResult> r) { promise->set_value(std::move(r)); });
    // The keychain thread answers by `limit` at the latest; a little more covers its delay.
    if (future.wait_for(limit + std::chrono::seconds(5)) != std::future_status::ready) return std::nullopt;
    return future.get();
  }
};

namespace {

QKeychain::Job* readJob(const QString& service, const QString& account, QObject* parent) {
  auto* job = new QKeychain::ReadPasswordJob(service, parent);
  job->setKey(account);
  return job;
}

QKeychain::Job* writeJob(const QString& value, const QString& service, const QString& account, QObject* parent) {
  // One write: the Secret Service replaces an item with the same attributes, so a failed
  // write leaves the earlier item in place.
  auto* job = new QKeychain::WritePasswordJob(service, parent);
  job->setKey(account);
  job->setTextData(value);
  return job;
}

QKeychain::Job* deleteJob(const QString& service, const QString& account, QObject* parent) {
  auto* job = new QKeychain::DeletePasswordJob(service, parent);
  job->setKey(account);
  return job;
}

std::optional<QString> readResult(const std::optional<JobResult>& result) {
  if (!result || result->error != QKeychain::NoError) return std::nullopt;
  return secretText(result->data);
}

// Whether the Secret Service holds an item of `service` and `account` that is locked:
// asked without unlocking anything, so no prompt comes up. A lookup whose unlock the user
// dismissed reads as "no item"; this tells the two apart.
bool lockedItemThere(const QString& service, const QString& account) {
  static const bool registered = [] {
    qDBusRegisterMetaType<QMap<QString, QString>>();
    return true;
  }();
  (void)registered;
  QDBusMessage call = QDBusMessage::createMethodCall(
      QStringLiteral("org.freedesktop.secrets"), QStringLiteral("/org/freedesktop/secrets"),
      QStringLiteral("org.freedesktop.Secret.Service"), QStringLiteral("SearchItems"));
  QMap<QString, QString> attributes{{QStringLiteral("server"), service}, {QStringLiteral("user"), account}};
  call << QVariant::fromValue(attributes);
  QDBusPendingReply<QList<QDBusObjectPath>, QList<QDBusObjectPath>> reply =
      QDBusConnection::sessionBus().asyncCall(call, 5000);
  reply.waitForFinished();
  if (reply.isError()) return false;
  return reply.argumentAt<0>().isEmpty() && !reply.argumentAt<1>().isEmpty();
}

// A read's answer: an item that is missing only because its keyring stayed locked, any
// other failure and no answer at all are unreadable. Blocking: on the keychain thread, or
// on the thread of a plain read.
SecretRead readAnswer(const QString& service, const QString& account, const std::optional<JobResult>& result) {
  if (!result) return {std::nullopt, true};
  if (result->error == QKeychain::NoError) return {secretText(result->data), false};
  if (result->error == QKeychain::EntryNotFound) return {std::nullopt, lockedItemThere(service, account)};
  return {std::nullopt, true};
}

bool writeResult(const QString& service, const std::optional<JobResult>& result) {
  if (result && result->error == QKeychain::NoError) return true;
  brolvane::common::log::error("keychain", "Keychain write failed for {}: QtKeychain error {}", service.toStdString(),
                               result ? static_cast<int>(result->error) : -1);
  return false;
}

}  // namespace

QtKeychainSecretStore::QtKeychainSecretStore(std::chrono::milliseconds limit)
    : worker_(std::make_unique<Worker>(limit)) {}

QtKeychainSecretStore::~QtKeychainSecretStore() = default;

std::optional<QString> QtKeychainSecretStore::get(const QString& service, const QString& account) {
  return readResult(worker_->run([service, account](QObject* parent) { return readJob(service, account, parent); }));
}

SecretRead QtKeychainSecretStore::read(const QString& service, const QString& account) {
  return readAnswer(service, account,
                    worker_->run([service, account](QObject* parent) { return readJob(service, account, parent); }));
}

bool QtKeychainSecretStore::set(const QString& value, const QString& service, const QString& account) {
  return writeResult(service, worker_->run([value, service, account](QObject* parent) {
    return writeJob(value, service, account, parent);
  }));
}

void QtKeychainSecretStore::remove(const QString& service, const QString& account) {
  worker_->run([service, account](QObject* parent) { return deleteJob(service, account, parent); });
}

void QtKeychainSecretStore::getLater(const QString& service, const QString& account, QObject* receiver,
                                     std::function<void(std::optional<QString>)> done) {
  QPointer<QObject> guard(receiver);
  const bool guarded = receiver != nullptr;
  worker_->start([service, account](QObject* parent) { return readJob(service, account, parent); },
                 [guard, guarded, done = std::move(done)](std::optional<JobResult> result) {
                   runOnGuiThread(nullptr, [guard, guarded, done, value = readResult(result)] {
                     if ((guarded && !guard) || !done) return;
                     done(value);
                   });
                 });
}

void QtKeychainSecretStore::readLater(const QString& service, const QString& account, QObject* receiver,
                                      std::function<void(SecretRead)> done) {
  QPointer<QObject> guard(receiver);
  const bool guarded = receiver != nullptr;
  worker_->start([service, account](QObject* parent) { return readJob(service, account, parent); },
                 [guard, guarded, service, account, done = std::move(done)](std::optional<JobResult> result) {
                   runOnGuiThread(nullptr, [guard, guarded, done, read = readAnswer(service, account, result)] {
                     if ((guarded && !guard) || !done) return;
                     done(read);
                   });
                 });
}

void QtKeychainSecretStore::setLater(const QString& value, const QString& service, const QString& account,
                                     QObject* receiver, std::function<void(bool)> done) {
  QPointer<QObject> guard(receiver);
  const bool guarded = receiver != nullptr;
  worker_->start([value, service, account](QObject* parent) { return writeJob(value, service, account, parent); },
                 [guard, guarded, service, done = std::move(done)](std::optional<JobResult> result) {
                   runOnGuiThread(nullptr, [guard, guarded, done, stored = writeResult(service, result)] {
                     if ((guarded && !guard) || !done) return;
                     done(stored);
                   });
                 });
}

void QtKeychainSecretStore::removeLater(const QString& service, const QString& account, QObject* receiver,
                                        std::function<void()> done) {
  QPointer<QObject> guard(receiver);
  const bool guarded = receiver != nullptr;
  worker_->start([service, account](QObject* parent) { return deleteJob(service, account, parent); },
                 [guard, guarded, done = std::move(done)](std::optional<JobResult>) {
                   runOnGuiThread(nullptr, [guard, guarded, done] {
                     if ((guarded && !guard) || !done) return;
                     done();
                   });
                 });
}
