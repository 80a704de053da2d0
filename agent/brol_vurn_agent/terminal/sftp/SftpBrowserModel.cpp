#include "terminal/sftp/SftpBrowserModel.hpp"

#include <QCollator>
#include <QFile>
#include <QFileInfo>
#include <QLocale>
#include <QSaveFile>
#include <QThreadPool>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <limits>
#include <numeric>

#include "terminal/SshErrorText.hpp"
#include "terminal/stores/SshLogins.hpp"
#include "ui/Localization.hpp"
#include "ui/TextKey.hpp"

namespace bb = brolvane_bootstrap;
using bb::SftpItem;

namespace {

// A download refused for want of permission.
constexpr const char* kReadRefused = textKey("服务器拒绝读取“%@”：没有权限。");

// A download writes what it received to the local file this much at a time, and starts
// the disk writes of each such block at once. Only a start: nothing waits there.
constexpr qsizetype kWriteBlock = 1 << 20;
// Every this many bytes written, the file is synced on a thread of the pool while the
// download goes on: the commit's sync then finds little left to wait for (syncing a file
// of tens of megabytes written just before took some 40 ms on the test machine, most of
// it the disk's own flush, whatever had been started before).
constexpr int64_t kSyncEvery = 8 << 20;

// A descriptor of the file at `path` (a reference only: nothing is read), or -1. Held
// across the commit that replaces the file, it keeps the old file's space from being given
// back inside the rename (which takes tens of milliseconds for a large file); that happens
// when the descriptor is closed.
int holdReplacedFile(const QString& path) {
  return ::open(QFile::encodeName(path).constData(), O_PATH | O_CLOEXEC);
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
  SshLogins logins;
  // The key met at first contact (only probed when the host has none saved).
  std::optional<SftpResult<std::string>> probed;
};

struct SftpBrowserModel::Download {
  std::shared_ptr<ISftpClient> client;
  QString location;
  std::string path;
  QString name;  // as shown
  int64_t size = 0;
  int64_t offset = 0;  // bytes received
  // Written beside the chosen file; put in its place only when the copy is whole.
  std::unique_ptr<QSaveFile> file;
  // Bytes received and not yet written: at most kWriteBlock.
  QByteArray received;
  int64_t written = 0;
  int64_t synced = 0;  // bytes written when the last sync started
  std::shared_ptr<std::atomic<bool>> syncing = std::make_shared<std::atomic<bool>>(false);
};

struct SftpBrowserModel::Upload {
  std::shared_ptr<ISftpClient> client;
  QStringList files;
  qsizetype index = 0;
  // The file being sent: its name, where it goes, its size when it was opened, and the
  // chunk read last, of which `taken` bytes are on their way.
  std::unique_ptr<QFile> file;
  QString name;
  std::string path;
  qint64 announced = 0;
  qint64 offset = 0;
  QByteArray chunk;
  qsizetype taken = 0;
  QByteArray ahead;  // the chunk after `chunk`, read before its last block goes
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

void SftpBrowserModel::failWith(const bb::SshBootstrapError& error, const char* refusedKey, const QString& name) {
  fail(sftpErrorText(error, refusedKey, name));
}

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
      p->logins.tries,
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
                 [expectedFingerprint, storeKey, missing = p->logins.missingKey](
                     SftpBrowserModel& m, SftpResult<std::shared_ptr<ISftpClient>> opened) {
        if (!opened) {
          m.fail(sshErrorText(opened.error(), missing));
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
                              m.failWith(r.error(), textKey("服务器拒绝打开文件夹“%@”：没有权限。"),
                                         displayName(target.empty() ? std::string("/") : target.back()));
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
  client_->makeDirectory(childPath(components_, name), onMain<void>([name](SftpBrowserModel& m, SftpResult<void> r) {
                           if (!r) {
                             m.failWith(r.error(), textKey("服务器拒绝新建文件夹“%@”：没有权限。"), displayName(name));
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
                  onMain<void>([name = item.name()](SftpBrowserModel& m, SftpResult<void> r) {
                    if (!r) {
                      m.failWith(r.error(), textKey("服务器拒绝删除“%@”：没有权限。"), displayName(name));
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
  job->name = displayName(item.name());
  if (item.size() >= 0) {
    job->size = item.size();
    downloadFrom(std::move(job));
    return;
  }
  job->client->stat(job->path, onMain<int64_t>([job](SftpBrowserModel& m, SftpResult<int64_t> size) {
                      if (!size) {
                        m.failWith(size.error(), kReadRefused, job->name);
                        return;
                      }
                      job->size = *size;
                      m.downloadFrom(job);
                    }));
}

void SftpBrowserModel::downloadFrom(std::shared_ptr<Download> job) {
  job->file = std::make_unique<QSaveFile>(job->location);
  if (!job->file->open(QIODevice::WriteOnly | QIODevice::Unbuffered)) {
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
  job->received.reserve(kWriteBlock + kBlockSize);
  readNext(std::move(job));
}

// Each piece is taken on the thread that hears its answer, and the next one asked for
// from there: the main thread hears of the download only at its end. A piece whose bytes
// were here already is answered inside readRange; such answers are taken in this loop
// rather than by calling back into it, so that a long run of them keeps the stack flat
// (whichever of the loop and the answer comes second goes on).
void SftpBrowserModel::readNext(std::shared_ptr<Download> job) {
  for (;;) {
    const int64_t length = std::min(job->size - job->offset, kBlockSize);
    auto turn = std::make_shared<std::atomic<bool>>(false);
    job->client->readRange(job->path, static_cast<uint64_t>(job->offset), length,
                           [self = shared_from_this(), job, turn](SftpResult<std::vector<uint8_t>> bytes) mutable {
                             if (self->takePiece(*job, std::move(bytes)) && turn->exchange(true))
                               self->readNext(std::move(job));
                           });
    if (!turn->exchange(true)) return;
  }
}

bool SftpBrowserModel::takePiece(Download& job, SftpResult<std::vector<uint8_t>> bytes) {
  // Ends the download on the main thread: the temporary file removed (the old local file
  // stays), the failure told.
  auto abandon = [&](std::function<void(SftpBrowserModel&)> tell) {
    job.file->cancelWriting();
    job.file.reset();
    QMetaObject::invokeMethod(
        this, [self = shared_from_this(), tell = std::move(tell)] { tell(*self); }, Qt::QueuedConnection);
    return false;
  };
  if (!bytes) {
    return abandon([error = bytes.error(), name = job.name](SftpBrowserModel& m) {
      m.failWith(error, kReadRefused, name);
    });
  }
  const bool whole = bytes->empty() || job.offset + static_cast<int64_t>(bytes->size()) >= job.size;
  job.received.append(reinterpret_cast<const char*>(bytes->data()), static_cast<qsizetype>(bytes->size()));
  job.offset += static_cast<int64_t>(bytes->size());
  if (job.received.size() >= kWriteBlock || (whole && !job.received.isEmpty())) {
    if (job.file->write(job.received) != job.received.size())
      return abandon([why = job.file->errorString()](SftpBrowserModel& m) { m.fail(why); });
    ::sync_file_range(job.file->handle(), job.written, job.received.size(), SYNC_FILE_RANGE_WRITE);
    job.written += job.received.size();
    job.received.resize(0);
    if (!whole && job.written - job.synced >= kSyncEvery && !job.syncing->exchange(true)) {
      // On a descriptor of its own: the file may be committed or dropped meanwhile.
      const int fd = ::dup(job.file->handle());
      if (fd >= 0) {
        job.synced = job.written;
        QThreadPool::globalInstance()->start([fd, syncing = job.syncing] {
          ::fdatasync(fd);
          ::close(fd);
          *syncing = false;
        });
      } else {
        *job.syncing = false;
      }
    }
  }
  if (!whole) return true;
  const int replaced = holdReplacedFile(job.location);
  const bool committed = job.file->commit();
  const QString why = committed ? QString() : job.file->errorString();
  job.file.reset();
  QMetaObject::invokeMethod(
      this,
      [self = shared_from_this(), committed, why] {
        if (committed)
          self->end();
        else
          self->fail(why);
      },
      Qt::QueuedConnection);
  // The replaced file's space is given back on a thread of its own, off the way of
  // whatever this connection answers next.
  if (replaced >= 0) QThreadPool::globalInstance()->start([replaced] { ::close(replaced); });
  return false;
}

// ---- upload -------------------------------------------------------------------------------------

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

namespace {

// Reads up to `want` bytes into `out`, short only at the end of the file; false on a read
// error.
bool readUpTo(QFile& file, QByteArray& out, qsizetype want) {
  out.resize(want);
  qsizetype got = 0;
  while (got < want) {
    const qint64 n = file.read(out.data() + got, want - got);
    if (n < 0) return false;
    if (n == 0) break;
    got += static_cast<qsizetype>(n);
  }
  out.truncate(got);
  return true;
}

}  // namespace

void SftpBrowserModel::uploadNext(std::shared_ptr<Upload> job) {
  if (job->index >= job->files.size()) {
    reload();
    end();
    return;
  }
  const QString local = job->files[job->index];
  job->file = std::make_unique<QFile>(local);
  if (!job->file->open(QIODevice::ReadOnly | QIODevice::Unbuffered)) {
    fail(job->file->errorString());
    return;
  }
  job->name = QFileInfo(local).fileName();
  job->path = childPath(components_, QFile::encodeName(job->name).toStdString());
  job->offset = 0;
  job->ahead.clear();
  job->taken = 0;
  // A file whose size is not known ahead (a pipe, or 0 for a file of /proc) is announced
  // as endless, and ends where its reads end.
  job->announced = job->file->isSequential() || job->file->size() == 0 ? std::numeric_limits<qint64>::max()
                                                                        : job->file->size();
  if (!readUpTo(*job->file, job->chunk, kUploadChunk)) {
    fail(job->file->errorString());
    job->file.reset();
    return;
  }
  job->client->willWrite(job->path, static_cast<uint64_t>(job->announced));
  writeNext(std::move(job));
}


// The file is read a chunk at a time and sent in blocks from that chunk, so that at most
// two chunks of it are held whatever its size (the next one is read before the last block
// of a chunk goes, to know whether that block ends the file). The blocks of one file follow
// each other from the thread that hears each answer: the job is touched by one thread at
// a time and the model only at the end of the file. A block's bytes are copied by the
// client before its answer, so a chunk is let go only after the answer of its last block.
void SftpBrowserModel::writeNext(std::shared_ptr<Upload> job) {
  auto failed = [this, job](const QString& why) {
    job->file.reset();
    QMetaObject::invokeMethod(
        this, [self = shared_from_this(), why] { self->fail(why); }, Qt::QueuedConnection);
  };
  if (job->taken == job->chunk.size() && job->offset > 0) {
    std::swap(job->chunk, job->ahead);
    job->taken = 0;
  }
  const qsizetype n = std::min<qsizetype>(job->chunk.size() - job->taken, kBlockSize);
  const std::span<const uint8_t> block(reinterpret_cast<const uint8_t*>(job->chunk.constData()) + job->taken,
                                       static_cast<size_t>(n));
  job->taken += n;
  // The end of the file: a chunk read short, or none after this one's last block.
  bool end = false;
  if (job->taken == job->chunk.size()) {
    end = job->chunk.size() < kUploadChunk;
    if (!end) {
      if (!readUpTo(*job->file, job->ahead, kUploadChunk)) return failed(job->file->errorString());
      end = job->ahead.isEmpty();
    }
  }
  // A file that ends before its announced size ends with this block; one that grew goes
  // on past it.
  if (end && job->offset + n < job->announced) job->client->willWrite(job->path, static_cast<uint64_t>(job->offset + n));
  const bool first = job->offset == 0;
  ISftpClient& client = *job->client;
  client.write(job->path, static_cast<uint64_t>(job->offset), block, first,
               [self = shared_from_this(), job, n, end](SftpResult<void> r) mutable {
                 if (r && !end) {
                   job->offset += n;
                   self->writeNext(std::move(job));
                   return;
                 }
                 SftpBrowserModel* model = self.get();
                 QMetaObject::invokeMethod(
                     model,
                     [self = std::move(self), job = std::move(job), n, r = std::move(r)]() mutable {
                       job->file.reset();
                       job->chunk = QByteArray();
                       job->ahead = QByteArray();
                       if (!r) {
                         self->failWith(r.error(), textKey("服务器拒绝写入“%@”：没有权限。"), job->name);
                         return;
                       }
                       job->offset += n;
                       ++job->index;
                       self->uploadNext(std::move(job));
                     },
                     Qt::QueuedConnection);
               });
}
