#include "terminal/sftp/SftpBrowserModel.hpp"

#include <QCollator>
#include <QFile>
#include <QFileInfo>
#include <QLocale>
#include <QSaveFile>
#include <QThreadPool>

#include <fcntl.h>
#include <sys/mman.h>

#include <algorithm>
#include <numeric>

#include "terminal/SshErrorText.hpp"
#include "terminal/stores/SshLogins.hpp"
#include "ui/Localization.hpp"

namespace bb = brolvane_bootstrap;
using bb::SftpItem;

namespace {

// Starts the disk writes of what a download has written since the last start, once that
// is kWriteBack bytes: the commit's sync then finds little left to wait for. Only a
// start: nothing waits here.
constexpr int64_t kWriteBack = 8 << 20;
template <class Download>
void startWriteBack(Download& job) {
  const int64_t n = job.offset - job.writtenBack;
  if (n < kWriteBack) return;
  ::sync_file_range(job.file->handle(), job.writtenBack, n, SYNC_FILE_RANGE_WRITE);
  job.writtenBack = job.offset;
}

// Runs `work` on a worker thread, then `done` with its result on the main thread; the
// model stays alive in between.
template <class Work, class Done>
void sftpOffMainThread(std::shared_ptr<SftpBrowserModel> self, Work work, Done done) {
  QThreadPool::globalInstance()->start(
      [self = std::move(self), work = std::move(work), done = std::move(done)]() mutable {
        auto result = work();
        SftpBrowserModel* model = self.get();
        QMetaObject::invokeMethod(
            model,
            [self = std::move(self), done = std::move(done), result = std::move(result)]() mutable {
              done(*self, std::move(result));
            },
            Qt::QueuedConnection);
      });
}

}  // namespace

// What the worker found before the connection is opened.
struct SftpBrowserModel::Prepared {
  std::vector<SshLogin> logins;
  // The key met at first contact (only probed when the host has none saved).
  std::optional<SftpResult<std::string>> probed;
};

struct SftpBrowserModel::Download {
  std::shared_ptr<ISftpClient> client;
  QString location;
  std::string path;
  int64_t size = 0;
  int64_t offset = 0;
  // Written beside the chosen file; put in its place only when the copy is whole.
  std::unique_ptr<QSaveFile> file;
  // Bytes before this one are on their way to the disk already.
  int64_t writtenBack = 0;
};

struct SftpBrowserModel::Upload {
  std::shared_ptr<ISftpClient> client;
  QStringList files;
  qsizetype index = 0;
  QByteArray data;
  std::string path;
  qsizetype offset = 0;
};

SftpBrowserModel::SftpBrowserModel(SyncHost host, std::shared_ptr<SftpBrowserServices> credentials,
                                   std::shared_ptr<SftpFilePicker> picker)
    : host_(std::move(host)), credentials_(std::move(credentials)), picker_(std::move(picker)) {}

SftpBrowserModel::~SftpBrowserModel() = default;

template <class T, class F>
SftpDone<T> SftpBrowserModel::onMain(F then) {
  return [self = shared_from_this(), then = std::move(then)](SftpResult<T> result) mutable {
    SftpBrowserModel* model = self.get();
    // Everything this callback holds moves on: the model is released on the main thread.
    QMetaObject::invokeMethod(
        model,
        [self = std::move(self), then = std::move(then), result = std::move(result)]() mutable {
          then(*self, std::move(result));
        },
        Qt::QueuedConnection);
  };
}

// ---- paths, names, order ------------------------------------------------------------------------

std::string SftpBrowserModel::queryPath(const std::vector<std::string>& components) {
  if (components.empty()) return ".";
  std::string out;
  for (const auto& c : components) {
    if (!out.empty()) out += '/';
    out += c;
  }
  return out;
}

std::string SftpBrowserModel::childPath(const std::vector<std::string>& components, const std::string& name) {
  if (components.empty()) return name;
  return queryPath(components) + '/' + name;
}

QString SftpBrowserModel::displayName(const std::string& name) {
  const QString text = QString::fromStdString(name);
  QString out;
  out.reserve(text.size());
  for (const QChar c : text) {
    const char16_t u = c.unicode();
    if (u < 0x20) {
      out += QChar(char16_t(0x2400 + u));  // the Control Pictures block: U+2400 NUL ... U+241F
    } else if (u == 0x7F) {
      out += QChar(char16_t(0x2421));
    } else if (u >= 0x80 && u <= 0x9F) {
      out += QStringLiteral("\\x%1").arg(int(u), 2, 16, QLatin1Char('0'));
    } else {
      out += c;
    }
  }
  return out;
}

QString SftpBrowserModel::saveName(const std::string& name) {
  std::string last = name.substr(name.rfind('/') == std::string::npos ? 0 : name.rfind('/') + 1);
  std::erase(last, '\0');
  if (last == "." || last == "..") last.clear();
  return QString::fromStdString(last);
}

std::vector<SftpItem> SftpBrowserModel::arranged(std::vector<SftpItem> entries) {
  std::erase_if(entries, [](const SftpItem& i) { return i.name().empty() || i.name() == "." || i.name() == ".."; });
  std::vector<size_t> order(entries.size());
  std::iota(order.begin(), order.end(), size_t{0});
  const auto directoryFirst = [&](size_t a, size_t b) {
    return entries[a].isDirectory() != entries[b].isDirectory() ? std::optional(entries[a].isDirectory())
                                                                 : std::nullopt;
  };
  const QLocale locale;
  if (locale.language() == QLocale::C) {
    // The C locale collates by code point, and its collator does not ignore case.
    std::vector<QString> keys;
    keys.reserve(entries.size());
    for (const auto& e : entries) keys.push_back(QString::fromStdString(e.name()).toCaseFolded());
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
      if (auto d = directoryFirst(a, b)) return *d;
      return keys[a] < keys[b];
    });
  } else {
    QCollator collator{locale};
    collator.setCaseSensitivity(Qt::CaseInsensitive);
    std::vector<QCollatorSortKey> keys;
    keys.reserve(entries.size());
    for (const auto& e : entries) keys.push_back(collator.sortKey(QString::fromStdString(e.name())));
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
      if (auto d = directoryFirst(a, b)) return *d;
      return keys[a].compare(keys[b]) < 0;
    });
  }
  std::vector<SftpItem> out;
  out.reserve(entries.size());
  for (size_t i : order) out.push_back(std::move(entries[i]));
  return out;
}

// ---- bookkeeping --------------------------------------------------------------------------------

void SftpBrowserModel::begin() {
  ++running_;
  error_.reset();
  emit changed();
}

void SftpBrowserModel::end() {
  if (running_ > 0) --running_;
  emit changed();
}

void SftpBrowserModel::fail(const QString& description) {
  error_ = L("SFTP 出错") + QStringLiteral(": ") + description;
  end();
}

void SftpBrowserModel::failWith(const bb::SshBootstrapError& error) { fail(sshErrorText(error)); }

// ---- connecting ---------------------------------------------------------------------------------

void SftpBrowserModel::start() {
  begin();
  if (host_.port < 0 || host_.port > 65535) {
    failWith(bb::ssh_bootstrap_error::connectionFailed{"port " + std::to_string(host_.port) +
                                                        " is outside 0...65535"});
    return;
  }
  const SyncHost host = host_;
  sftpOffMainThread(
      shared_from_this(),
      [services = credentials_, host] {
        auto p = std::make_shared<Prepared>();
        p->logins = services->logins(host);
        // A host met for the first time: learn its key before any secret is sent.
        if (!host.hostKeyFingerprint) p->probed = services->probeHostKey(host.hostname, host.port, kTimeoutSeconds);
        return p;
      },
      [](SftpBrowserModel& m, std::shared_ptr<Prepared> p) { m.prepared(std::move(p)); });
}

void SftpBrowserModel::prepared(std::shared_ptr<Prepared> p) {
  if (!p->probed) {
    connect(std::move(p), host_.hostKeyFingerprint, false);
    return;
  }
  if (!*p->probed) {
    failWith(p->probed->error());
    return;
  }
  const std::string fingerprint = **p->probed;
  credentials_->confirmHostKey(window_.data(), host_, QString::fromStdString(fingerprint),
                               [self = shared_from_this(), p, fingerprint](bool trusted) {
                                 if (trusted) {
                                   self->connect(p, fingerprint, true);
                                 } else {
                                   self->failWith(bb::ssh_bootstrap_error::hostKeyMismatch{"refused " + fingerprint});
                                 }
                               });
}

void SftpBrowserModel::connect(std::shared_ptr<Prepared> p, std::optional<std::string> expectedFingerprint,
                               bool storeKey) {
  const bb::SshConnectionTarget target{host_.hostname, host_.port, host_.user, bb::ssh_authentication::none{},
                                       expectedFingerprint};
  using Opened = SftpResult<std::shared_ptr<ISftpClient>>;
  std::weak_ptr<SftpBrowserModel> weak = shared_from_this();
  tryLogins<std::shared_ptr<ISftpClient>>(
      p->logins,
      [weak](const QString& keyName, std::function<void(std::optional<QString>)> answer) {
        if (auto m = weak.lock()) m->credentials_->askPassphrase(m->window_.data(), keyName, std::move(answer));
      },
      [weak, target](const bb::SshAuthentication& auth, std::function<void(Opened)> report) {
        auto m = weak.lock();
        if (!m) return;
        bb::SshConnectionTarget withLogin = target;
        withLogin.auth = auth;
        auto services = m->credentials_;
        sftpOffMainThread(
            std::move(m), [services, withLogin] { return services->open(withLogin, kTimeoutSeconds); },
            [report = std::move(report)](SftpBrowserModel&, Opened opened) { report(std::move(opened)); });
      },
      [weak, finish = std::function<void(SftpBrowserModel&, Opened)>(
                 [expectedFingerprint, storeKey](SftpBrowserModel& m, SftpResult<std::shared_ptr<ISftpClient>> opened) {
        if (!opened) {
          m.fail(sshErrorText(opened.error(), m.credentials_->keyChosenElsewhere(m.host_)));
          return;
        }
        m.client_ = std::move(*opened);
        m.connected_ = true;
        if (storeKey && expectedFingerprint) {
          m.credentials_->storeHostKey(m.host_.id(), *expectedFingerprint);
          m.host_.hostKeyFingerprint = expectedFingerprint;
        }
        m.list(m.components_);
        m.end();
      })](Opened opened) {
        if (auto m = weak.lock()) finish(*m, std::move(opened));
      });
}

// ---- listing ------------------------------------------------------------------------------------

void SftpBrowserModel::list(std::vector<std::string> target) {
  if (!client_) return;
  begin();
  const std::string path = queryPath(target);
  client_->list(path, onMain<std::vector<SftpItem>>(
                          [target = std::move(target)](SftpBrowserModel& m, SftpResult<std::vector<SftpItem>> r) {
                            if (!r) {
                              m.failWith(r.error());
                              return;
                            }
                            // The path and its entries change together.
                            m.components_ = target;
                            m.items_ = arranged(std::move(*r));
                            m.end();
                          }));
}

void SftpBrowserModel::reload() { list(components_); }

void SftpBrowserModel::open(const SftpItem& item) {
  if (!item.isDirectory()) {
    download(item);
    return;
  }
  std::vector<std::string> target = components_;
  target.push_back(item.name());
  list(std::move(target));
}

void SftpBrowserModel::goUp() {
  if (components_.empty()) return;
  std::vector<std::string> target = components_;
  target.pop_back();
  list(std::move(target));
}

// ---- changes ------------------------------------------------------------------------------------

void SftpBrowserModel::makeDirectory(const std::string& name) {
  if (!client_ || name.empty()) return;
  begin();
  client_->makeDirectory(childPath(components_, name), onMain<void>([](SftpBrowserModel& m, SftpResult<void> r) {
                           if (!r) {
                             m.failWith(r.error());
                             return;
                           }
                           m.reload();
                           m.end();
                         }));
}

void SftpBrowserModel::deleteItem(const SftpItem& item) {
  if (!client_) return;
  begin();
  client_->remove(childPath(components_, item.name()), item.isDirectory(),
                  onMain<void>([](SftpBrowserModel& m, SftpResult<void> r) {
                    if (!r) {
                      m.failWith(r.error());
                      return;
                    }
                    m.reload();
                    m.end();
                  }));
}

// ---- download -----------------------------------------------------------------------------------

void SftpBrowserModel::download(const SftpItem& item) {
  if (!client_) return;
  const std::optional<QString> location = picker_ ? picker_->saveLocation(window_.data(), saveName(item.name()))
                                                  : std::nullopt;
  if (!location || location->isEmpty()) return;
  begin();
  auto job = std::make_shared<Download>();
  job->client = client_;
  job->location = *location;
  job->path = childPath(components_, item.name());
  if (item.size() >= 0) {
    job->size = item.size();
    downloadFrom(std::move(job));
    return;
  }
  job->client->stat(job->path, onMain<int64_t>([job](SftpBrowserModel& m, SftpResult<int64_t> size) {
                      if (!size) {
                        m.failWith(size.error());
                        return;
                      }
                      job->size = *size;
                      m.downloadFrom(job);
                    }));
}

void SftpBrowserModel::downloadFrom(std::shared_ptr<Download> job) {
  job->file = std::make_unique<QSaveFile>(job->location);
  if (!job->file->open(QIODevice::WriteOnly)) {
    const QString why = job->file->errorString();
    job->file.reset();
    fail(why);
    return;
  }
  if (job->size <= 0) {
    if (!job->file->commit()) {
      fail(job->file->errorString());
      return;
    }
    end();
    return;
  }
  readNext(std::move(job));
}

void SftpBrowserModel::readNext(std::shared_ptr<Download> job) {
  const int64_t length = std::min(job->size - job->offset, kBlockSize);
  job->client->readRange(
      job->path, static_cast<uint64_t>(job->offset), length,
      onMain<std::vector<uint8_t>>([job](SftpBrowserModel& m, SftpResult<std::vector<uint8_t>> bytes) {
        auto abandon = [&](const QString& why) {
          job->file->cancelWriting();
          job->file.reset();  // removes the temporary file; the old local file stays
          m.fail(why);
        };
        if (!bytes) {
          abandon(sshErrorText(bytes.error()));
          return;
        }
        const bool whole = bytes->empty() || job->offset + static_cast<int64_t>(bytes->size()) >= job->size;
        if (!bytes->empty()) {
          const auto n = static_cast<qint64>(bytes->size());
          if (job->file->write(reinterpret_cast<const char*>(bytes->data()), n) != n) {
            abandon(job->file->errorString());
            return;
          }
          job->offset += n;
          startWriteBack(*job);
        }
        if (!whole) {
          m.readNext(job);
          return;
        }
        if (!job->file->commit()) {
          const QString why = job->file->errorString();
          job->file.reset();
          m.fail(why);
          return;
        }
        job->file.reset();
        m.end();
      }));
}

// ---- upload -------------------------------------------------------------------------------------

namespace {

// The whole of an open file into `out`; false on a read error. The buffer's pages are
// faulted in with one call, as huge pages where the kernel allows, rather than one fault
// per 4 KiB page while reading: on virtual machines those faults cost ten times the read.
bool readWhole(QFile& file, QByteArray& out) {
  const qint64 expected = file.size();
  out.resize(expected);
  constexpr uintptr_t kPage = 4096;
  const uintptr_t from = (reinterpret_cast<uintptr_t>(out.data()) + kPage - 1) & ~(kPage - 1);
  const uintptr_t to = (reinterpret_cast<uintptr_t>(out.data()) + static_cast<uintptr_t>(expected)) & ~(kPage - 1);
  if (to > from) {
    ::madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
    constexpr int kPopulateWrite = 23;  // MADV_POPULATE_WRITE, Linux 5.14; older kernels refuse
    ::madvise(reinterpret_cast<void*>(from), to - from, kPopulateWrite);
  }
  qint64 got = 0;
  while (got < expected) {
    const qint64 n = file.read(out.data() + got, expected - got);
    if (n < 0) return false;
    if (n == 0) break;  // shorter than it was a moment ago
    got += n;
  }
  out.truncate(got);
  // Longer than it was a moment ago, or a file whose size is not known ahead.
  if (got == expected) out += file.readAll();
  return file.error() == QFileDevice::NoError;
}

}  // namespace

void SftpBrowserModel::upload() {
  if (!client_) return;
  const std::optional<QStringList> files = picker_ ? picker_->openLocations(window_.data()) : std::nullopt;
  if (!files) return;
  begin();
  auto job = std::make_shared<Upload>();
  job->client = client_;
  job->files = *files;
  uploadNext(std::move(job));
}

void SftpBrowserModel::uploadNext(std::shared_ptr<Upload> job) {
  if (job->index >= job->files.size()) {
    reload();
    end();
    return;
  }
  const QString local = job->files[job->index];
  QFile file(local);
  if (!file.open(QIODevice::ReadOnly | QIODevice::Unbuffered) || !readWhole(file, job->data)) {
    fail(file.errorString());
    return;
  }
  job->path = childPath(components_, QFile::encodeName(QFileInfo(local).fileName()).toStdString());
  job->offset = 0;
  job->client->willWrite(job->path, static_cast<uint64_t>(job->data.size()));
  writeNext(std::move(job));
}

// The blocks of one file follow each other from the thread that hears each answer: the
// job is touched by one thread at a time and the model only at the end of the file.
void SftpBrowserModel::writeNext(std::shared_ptr<Upload> job) {
  const qsizetype n = std::min<qsizetype>(job->data.size() - job->offset, kBlockSize);
  const std::span<const uint8_t> block(reinterpret_cast<const uint8_t*>(job->data.constData()) + job->offset,
                                       static_cast<size_t>(n));
  const bool first = job->offset == 0;
  ISftpClient& client = *job->client;
  client.write(job->path, static_cast<uint64_t>(job->offset), block, first,
               [self = shared_from_this(), job, n](SftpResult<void> r) mutable {
                 if (r && job->offset + n < job->data.size()) {
                   job->offset += n;
                   self->writeNext(std::move(job));
                   return;
                 }
                 SftpBrowserModel* model = self.get();
                 QMetaObject::invokeMethod(
                     model,
                     [self = std::move(self), job = std::move(job), n, r = std::move(r)]() mutable {
                       if (!r) {
                         self->failWith(r.error());
                         return;
                       }
                       job->offset += n;
                       ++job->index;
                       self->uploadNext(std::move(job));
                     },
                     Qt::QueuedConnection);
               });
}
