#include "platform/keychain/QtKeychainSecretStore.hpp"

#include <QMetaObject>
#include <QObject>
#include <QThread>
#include <qt6keychain/keychain.h>

#include <future>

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

  // Runs the job made by `make` on the keychain thread and waits for its end.
  template <class Make>
  std::optional<JobResult> run(Make make) {
    auto promise = std::make_shared<std::promise<JobResult>>();
    auto future = promise->get_future();
    QObject* ctx = KeychainThread::instance().context();
    QMetaObject::invokeMethod(
        ctx,
        [ctx, make, promise] {
          QKeychain::Job* job = make(ctx);
          job->setAutoDelete(false);
          job->setInsecureFallback(false);
          QObject::connect(job, &QKeychain::Job::finished, ctx, [job, promise](QKeychain::Job*) {
            JobResult r;
            r.error = job->error();
            if (auto* read = qobject_cast<QKeychain::ReadPasswordJob*>(job); read && r.error == QKeychain::NoError)
              r.data = read->binaryData();
            promise->set_value(std::move(r));
            job->deleteLater();
          });
          job->start();
        },
        Qt::QueuedConnection);
    if (future.wait_for(limit) != std::future_status::ready) {
      brolvane::common::log::error("keychain", "keychain call gave no answer within {} s",
                                   std::chrono::duration_cast<std::chrono::seconds>(limit).count());
      return std::nullopt;
    }
    return future.get();
  }
};

QtKeychainSecretStore::QtKeychainSecretStore(std::chrono::milliseconds limit)
    : worker_(std::make_unique<Worker>(limit)) {}

QtKeychainSecretStore::~QtKeychainSecretStore() = default;

std::optional<QString> QtKeychainSecretStore::get(const QString& service, const QString& account) {
  auto result = worker_->run([service, account](QObject* parent) {
    auto* job = new QKeychain::ReadPasswordJob(service, parent);
    job->setKey(account);
    return job;
  });
  if (!result || result->error != QKeychain::NoError) return std::nullopt;
  return secretText(result->data);
}

bool QtKeychainSecretStore::set(const QString& value, const QString& service, const QString& account) {
  // One write: the Secret Service replaces an item with the same attributes, so a failed
  // write leaves the earlier item in place.
  auto result = worker_->run([value, service, account](QObject* parent) {
    auto* job = new QKeychain::WritePasswordJob(service, parent);
    job->setKey(account);
    job->setTextData(value);
    return job;
  });
  if (result && result->error == QKeychain::NoError) return true;
  brolvane::common::log::error("keychain", "Keychain write failed for {}: QtKeychain error {}",
                               service.toStdString(), result ? static_cast<int>(result->error) : -1);
  return false;
}

void QtKeychainSecretStore::remove(const QString& service, const QString& account) {
  worker_->run([service, account](QObject* parent) {
    auto* job = new QKeychain::DeletePasswordJob(service, parent);
    job->setKey(account);
    return job;
  });
}
