/*
 * Adapts the client's futures to callbacks: a call starts on the client at once, and its future is
 * then waited for on one queue, which keeps the answers in call order. Reads and writes leave that
 * path when they can: in-order reads are cut from large ranges fetched ahead, and parts of an
 * announced file are answered straight from the client's callback. Calls that change the server
 * drop the ranges fetched ahead before they start. The rest wraps the file dialogs and forwards
 * login and host-key questions to hooks, with a fallback for each hook that is not set.
 */
#include "terminal/sftp/SftpClientInterface.hpp"

#include <QDir>
#include <QFileDialog>

namespace bb = brolvane_bootstrap;

BindingSftpClient::BindingSftpClient(std::shared_ptr<bb::SftpClient> client)
    : client_(std::move(client)), waiter_(std::make_unique<bb::SerialQueue>("sftp.wait")) {}

// The waiter goes first: it finishes the waits already queued (each holds the client).
BindingSftpClient::~BindingSftpClient() { waiter_.reset(); }

SftpResult<std::shared_ptr<ISftpClient>> BindingSftpClient::open(const bb::SshConnectionTarget& target,
                                                                 int64_t timeoutSeconds) {
  auto opened = bb::SftpClient::open(target.host, target.port, target.user, target.auth, target.hostKeyFingerprint,
                                     timeoutSeconds, std::nullopt)
                    .get();
  if (!opened) return std::unexpected(opened.error());
  return std::make_shared<BindingSftpClient>(std::move(*opened));
}

// The future makes the queued lambda move-only, so it is moved along and marked mutable. It uses
// `this`, which holds because the destructor drains the queue before the other members go.
template <class T>
void BindingSftpClient::await(std::future<SftpResult<T>> result, SftpDone<T> done) {
  // Counted before the submit, so that a read arriving in between cannot see zero and answer ahead
  // of this call.
  ++waiting_;
  waiter_->submit([this, result = std::move(result), done = std::move(done)]() mutable {
    // Runs before the count drops: a read made from inside `done` still sees a waiting call and
    // queues up behind it.
    done(result.get());
    --waiting_;
  });
}

void BindingSftpClient::list(std::string path, SftpDone<std::vector<bb::SftpItem>> done) {
  await(client_->list(std::move(path)), std::move(done));
}

void BindingSftpClient::stat(std::string path, SftpDone<int64_t> done) {
  await(client_->stat(std::move(path)), std::move(done));
}

void BindingSftpClient::readRange(std::string path, uint64_t offset, int64_t length,
                                  SftpDone<std::vector<uint8_t>> done) {
  // Stays without a valid future unless the stream serves this call; that is the test for the
  // direct read below.
  Stream::Range range;
  uint64_t stream = 0;
  uint64_t count = 0;
  {
    std::lock_guard lock(streamMutex_);
    const bool inOrder = stream_ && stream_->path == path && stream_->pos == offset;
    // A new stream begins only at offset 0. A read elsewhere, or one with no positive length, ends
    // the current stream and goes directly to the client.
    if (length <= 0 || (!inOrder && offset != 0)) {
      stream_.reset();
    } else {
      if (!inOrder) stream_ = Stream{++streams_, path, offset, offset, {}};
      Stream& s = *stream_;
      // Empty for a new stream, and also when the last range was used up before its answer had
      // caused more to be fetched.
      if (s.ranges.empty()) fetchNextRange(s);
      // Answered from the first range, up to its end (a shorter answer is a partial read).
      range = s.ranges.front();
      stream = s.id;
      // With ranges of 1048576 bytes, a read of 32768 at offset 1040000 gets only 8576, and the
      // next in-order read starts at 1048576 in the following range.
      count = std::min<uint64_t>(static_cast<uint64_t>(length), range.offset + kStreamRange - offset);
      // Moves on when the read is accepted, not when it is answered, so that in-order reads can be
      // issued back to back.
      s.pos = offset + count;
      if (s.pos == range.offset + kStreamRange) s.ranges.pop_front();
    }
  }
  if (!range.bytes.valid()) {
    await(client_->readRange(std::move(path), offset, length),
          SftpDone<bb::SftpBytes>([done = std::move(done)](SftpResult<bb::SftpBytes> r) {
            if (!r) return done(std::unexpected(r.error()));
            done(std::vector<uint8_t>(r->begin(), r->end()));
          }));
    return;
  }
  // Must be tested before the lambda below moves `range` away.
  const bool here = range.bytes.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  auto answer = [this, range = std::move(range), stream, offset, count, done = std::move(done)]() mutable {
    const SftpResult<bb::SftpBytes>& r = range.bytes.get();
    if (!r) {
      // Whatever follows is fetched again.
      dropStream();
      done(std::unexpected(r.error()));
      return;
    }
    if (r->size() == kStreamRange) {
      // A whole range: the ones after it are fetched while this one is handed out.
      std::lock_guard lock(streamMutex_);
      // The answer may run after the stream was dropped or replaced; the id keeps it from fetching
      // more for another one. For the range at 0, `next` goes from 1 MiB to 5 MiB, which leaves
      // four ranges on their way.
      if (stream_ && stream_->id == stream)
        while (stream_->next <= range.offset + kStreamAhead * kStreamRange) fetchNextRange(*stream_);
    }
    // A range ends short only at the end of the file.
    const uint64_t from = std::min<uint64_t>(offset - range.offset, r->size());
    const auto begin = r->begin() + static_cast<std::ptrdiff_t>(from);
    done(std::vector<uint8_t>(begin, begin + static_cast<std::ptrdiff_t>(std::min<uint64_t>(count, r->size() - from))));
  };
  // Bytes already here, with no earlier call still waiting, are answered at once: the
  // order holds without a round through the waiting thread.
  if (here && waiting_ == 0) {
    answer();
    return;
  }
  ++waiting_;
  waiter_->submit([this, answer = std::move(answer)]() mutable {
    answer();
    --waiting_;
  });
}

// The caller holds streamMutex_. The future is shared because several reads are usually cut from
// one range.
void BindingSftpClient::fetchNextRange(Stream& s) {
  s.ranges.push_back({s.next, client_->readRange(s.path, s.next, static_cast<int64_t>(kStreamRange)).share()});
  s.next += kStreamRange;
}

// Reads already accepted hold their own copy of the range's future and are still answered.
void BindingSftpClient::dropStream() {
  std::lock_guard lock(streamMutex_);
  stream_.reset();
}

// A second announcement of the same path replaces the first. The entry lives until a write reaches
// the end or a part fails.
void BindingSftpClient::willWrite(const std::string& path, uint64_t bytes) {
  std::lock_guard lock(announced_->mutex);
  announced_->ends[path] = bytes;
}

void BindingSftpClient::write(std::string path, uint64_t offset, std::span<const uint8_t> data, bool truncate,
                              SftpDone<void> done) {
  dropStream();
  // A path that was not announced keeps this value, so its write waits for its own answer.
  bool last = true;
  {
    std::lock_guard lock(announced_->mutex);
    if (auto it = announced_->ends.find(path); it != announced_->ends.end()) {
      // Another part follows only when the announced end lies beyond this one.
      last = offset + data.size() >= it->second || offset > it->second;
      if (last) announced_->ends.erase(it);
    }
  }
  if (last) {
    await(client_->writePart(path, offset, data, truncate, true), std::move(done));
    return;
  }
  // After a failure the file is no longer sent in parts: its announcement goes.
  client_->writePart(path, offset, data, truncate, false,
                     [announced = announced_, path, done = std::move(done)](SftpResult<void> r) mutable {
                       if (!r) {
                         std::lock_guard lock(announced->mutex);
                         // With the entry gone, the next write of this path counts as a last one
                         // and goes through the waiting queue.
                         announced->ends.erase(path);
                       }
                       done(std::move(r));
                     });
}

void BindingSftpClient::makeDirectory(std::string path, SftpDone<void> done) {
  dropStream();
  await(client_->makeDirectory(std::move(path)), std::move(done));
}

void BindingSftpClient::remove(std::string path, bool isDirectory, SftpDone<void> done) {
  dropStream();
  await(client_->remove(std::move(path), isDirectory), std::move(done));
}

// ---- panels -----------------------------------------------------------------------------------

// Both panels open in the home folder, never in the folder the program was started from.
std::optional<QString> DialogSftpFilePicker::saveLocation(QWidget* window, const QString& name) {
  const QString chosen = QFileDialog::getSaveFileName(window, QString(), QDir::home().filePath(name));
  if (chosen.isEmpty()) return std::nullopt;
  return chosen;
}

std::optional<QStringList> DialogSftpFilePicker::openLocations(QWidget* window) {
  QFileDialog dialog(window, QString(), QDir::homePath());
  dialog.setFileMode(QFileDialog::ExistingFiles);
  // Set before exec(), which would otherwise block the input of all the application's windows.
  dialog.setWindowModality(Qt::WindowModal);
  if (dialog.exec() != QDialog::Accepted) return std::nullopt;
  return dialog.selectedFiles();
}

// ---- services of the client bindings ------------------------------------------------------

SshLogins BindingSftpServices::logins(const SyncHost& host) {
  // Without a hook there is one login to try, the one without authentication.
  if (!hooks_.logins) return {{SshLogin{bb::ssh_authentication::none{}, std::nullopt}}};
  return hooks_.logins(host);
}

void BindingSftpServices::askPassphrase(QWidget* window, const QString& keyName,
                                        std::function<void(std::optional<QString>)> answer) {
  // Nobody to ask: the key is passed over.
  if (!hooks_.askPassphrase) {
    answer(std::nullopt);
    return;
  }
  hooks_.askPassphrase(window, keyName, std::move(answer));
}

SftpResult<std::string> BindingSftpServices::probeHostKey(const std::string& hostname, int64_t port,
                                                          int64_t timeoutSeconds) {
  return bb::SshHostKey::probe(hostname, port, timeoutSeconds).get();
}

SftpResult<std::shared_ptr<ISftpClient>> BindingSftpServices::open(const bb::SshConnectionTarget& target,
                                                                   int64_t timeoutSeconds) {
  return BindingSftpClient::open(target, timeoutSeconds);
}

void BindingSftpServices::confirmHostKey(QWidget* window, const SyncHost& host, const QString& fingerprint,
                                         std::function<void(bool)> answer) {
  // Nobody to ask: an unknown key is not trusted.
  if (!hooks_.confirmHostKey) {
    answer(false);
    return;
  }
  hooks_.confirmHostKey(window, host, fingerprint, std::move(answer));
}

void BindingSftpServices::storeHostKey(const SyncUuid& hostId, const std::string& fingerprint) {
  // Without a hook an accepted key is simply not kept.
  if (hooks_.storeHostKey) hooks_.storeHostKey(hostId, fingerprint);
}
