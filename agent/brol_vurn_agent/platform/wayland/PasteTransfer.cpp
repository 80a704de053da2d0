/*
 * Moves clipboard text through pipes in both directions. readText() collects what another program
 * writes, on the caller's thread, and decodes it. PasteWriter serves any number of readers from
 * one thread: write() queues a paste and wakes the thread, and run() encodes it, polls all pipes
 * together and writes as each reader makes room. Both sides give up on a peer that makes no
 * progress for longer than kStallLimit, and both own the descriptor they are given and close it.
 */
#include "platform/wayland/PasteTransfer.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include <brolvane/common/encoding.hpp>

#include "platform/clipboard/Latin1Text.hpp"

namespace paste_transfer {
namespace {
using Clock = std::chrono::steady_clock;

void closeQuietly(int fd) {
  if (fd >= 0) ::close(fd);
}
}  // namespace

const TextType* textType(std::string_view mime) {
  // Lengths are compared first: a prefix does not match, and the view need not end in a NUL.
  for (const auto& t : kTextTypes)
    if (mime.size() == std::char_traits<char>::length(t.mime) && strncasecmp(t.mime, mime.data(), mime.size()) == 0)
      return &t;
  return nullptr;
}

std::string encoded(const std::string& text, Encoding encoding) {
  if (encoding != Encoding::latin1 && encoding != Encoding::latin1OrUtf8) return text;
  std::string latin1 = utf8ToLatin1(text);
  // Converting back shows whether anything was lost: "é" survives and goes as Latin-1, while "€"
  // has no Latin-1 byte, so the text goes as UTF-8.
  if (encoding == Encoding::latin1OrUtf8 && latin1ToUtf8(brolvane::common::as_bytes(latin1)) != text) return text;
  return latin1;
}

std::optional<std::string> decoded(std::string bytes, Encoding encoding) {
  if (encoding == Encoding::latin1) return latin1ToUtf8(brolvane::common::as_bytes(bytes));
  // A lone byte E9 is not valid UTF-8: Encoding::utf8 then gives none, while the remaining
  // encodings read it as Latin-1 "é".
  if (brolvane::common::is_valid_utf8(bytes)) return bytes;
  if (encoding == Encoding::utf8) return std::nullopt;
  return latin1ToUtf8(brolvane::common::as_bytes(bytes));
}

Pasteboard::Text readText(int fd, Encoding encoding, size_t maxBytes) {
  std::string bytes;
  std::vector<char> buffer(65536);
  auto progress = Clock::now();
  bool complete = false;
  while (Clock::now() - progress <= kStallLimit) {
    pollfd p{fd, POLLIN, 0};
    // The short wait brings the loop back to its stall test at least about every 100 ms while
    // nothing arrives.
    if (::poll(&p, 1, 100) <= 0) continue;
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      break;
    }
    // Only end of file makes the text complete; after a stall or a read error the part received is
    // dropped.
    if (n == 0) {
      complete = true;
      break;
    }
    bytes.append(buffer.data(), static_cast<size_t>(n));
    progress = Clock::now();
    if (bytes.size() > maxBytes) {
      ::close(fd);
      // The size is what had been read by then, at most one buffer past the limit, not the full
      // size of the text.
      return Pasteboard::TooLarge{bytes.size()};
    }
  }
  ::close(fd);
  if (!complete) return std::monostate{};
  auto text = decoded(std::move(bytes), encoding);
  if (!text) return std::monostate{};
  // Checked again because decoding can enlarge the text: 600 Latin-1 bytes E9 become 1200 bytes of
  // UTF-8.
  if (text->size() > maxBytes) return Pasteboard::TooLarge{text->size()};
  return std::move(*text);
}

struct PasteWriter::Paste {
  int fd = -1;
  std::shared_ptr<const std::string> text;
  Encoding encoding = Encoding::utf8;
  Done done;
  // The thread's: the bytes written (the text itself, or its encoding when that differs),
  // how many went, and when the reader last took some.
  std::optional<std::string> bytes;
  size_t written = 0;
  // The default value marks a paste that run() has not prepared yet.
  Clock::time_point progress;

  std::string_view toWrite() const { return bytes ? std::string_view(*bytes) : std::string_view(*text); }
};

PasteWriter::PasteWriter() = default;
PasteWriter::~PasteWriter() { stop(); }

bool PasteWriter::write(int fd, std::shared_ptr<const std::string> text, Encoding encoding, Done done) {
  std::lock_guard lock(mutex_);
  if (!stopping_ && text) {
    if (!wake_ || !wake_->ok()) wake_.emplace();
    if (wake_->ok()) {
      if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
      incoming_.push_back(Paste{fd, std::move(text), encoding, std::move(done)});
      wake_->tell();
      return true;
    }
  }
  // A refused paste has its descriptor closed, but its done is not called; the false result is the
  // only answer.
  closeQuietly(fd);
  return false;
}

void PasteWriter::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    if (wake_) wake_->tell();
  }
  // Joined without the lock, which run() takes in every round. wake_ is reset only afterwards,
  // because the thread uses it outside the lock; a Done must not call stop(), as it runs on that
  // thread.
  if (thread_.joinable()) thread_.join();
  std::lock_guard lock(mutex_);
  wake_.reset();
}

void PasteWriter::run() {
  // A reader that closes early raises SIGPIPE at this thread's write: blocked here, the
  // write fails with EPIPE instead.
  sigset_t pipeSignal;
  sigemptyset(&pipeSignal);
  sigaddset(&pipeSignal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeSignal, nullptr);
  std::list<Paste> pastes;
  std::vector<std::pair<Done, bool>> ended;
  auto finish = [&](std::list<Paste>::iterator it, bool complete) {
    closeQuietly(it->fd);
    if (it->done) ended.emplace_back(std::move(it->done), complete);
    return pastes.erase(it);
  };
  // Those told of their paste's end outside the lock: they may take locks of their own.
  auto tell = [&] {
    for (auto& [done, complete] : ended) done(complete);
    ended.clear();
  };
  for (;;) {
    bool stopping = false;
    {
      std::lock_guard lock(mutex_);
      stopping = stopping_;
      pastes.splice(pastes.end(), incoming_);
    }
    if (stopping) {
      while (!pastes.empty()) finish(pastes.begin(), false);
      tell();
      return;
    }
    // Each new paste: its bytes, and its pipe made non-blocking.
    for (auto it = pastes.begin(); it != pastes.end();) {
      if (it->progress != Clock::time_point{}) {
        ++it;
        continue;
      }
      it->progress = Clock::now();
      if (it->encoding == Encoding::latin1 || it->encoding == Encoding::latin1OrUtf8)
        it->bytes = encoded(*it->text, it->encoding);
      const int flags = ::fcntl(it->fd, F_GETFL);
      if (flags < 0 || ::fcntl(it->fd, F_SETFL, flags | O_NONBLOCK) < 0) it = finish(it, false);
      else ++it;
    }
    tell();

    std::vector<pollfd> fds{{wake_->fd(), POLLIN, 0}};
    auto timeout = Clock::duration::max();
    const auto now = Clock::now();
    for (const Paste& p : pastes) {
      fds.push_back({p.fd, POLLOUT, 0});
      timeout = std::min(timeout, p.progress + kStallLimit - now);
    }
    // No pastes means waiting for the wake descriptor alone. Rounding up avoids waking just short
    // of the stall limit and polling again with 0 ms.
    const int ms = pastes.empty() ? -1
                                  : static_cast<int>(std::clamp<int64_t>(
                                        std::chrono::ceil<std::chrono::milliseconds>(timeout).count(), 0, 60'000));
    if (::poll(fds.data(), fds.size(), ms) < 0)
      for (pollfd& f : fds) f.revents = 0;
    if (fds[0].revents & POLLIN) wake_->drain();
    // fds[0] is the wake descriptor, so the paste at position 0 has fds[1]. The index advances in
    // the loop header, also when finish() erases the paste, to keep both in step.
    size_t i = 1;
    for (auto it = pastes.begin(); it != pastes.end(); ++i) {
      bool failed = false;
      if (fds[i].revents & (POLLOUT | POLLERR | POLLHUP)) {
        const std::string_view all = it->toWrite();
        while (it->written < all.size()) {
          const ssize_t n = ::write(it->fd, all.data() + it->written, all.size() - it->written);
          if (n < 0) {
            // A full pipe (EAGAIN) is no failure: written keeps the position, and the next round
            // goes on from there.
            failed = errno != EAGAIN && errno != EINTR;
            if (errno == EINTR) continue;
            break;
          }
          it->written += static_cast<size_t>(n);
          it->progress = Clock::now();
        }
        if (!failed && it->written == all.size()) {
          it = finish(it, true);
          continue;
        }
      }
      // Every successful write restarts the time allowed, so a slow reader may take as long as it
      // likes while it keeps taking bytes.
      if (failed || Clock::now() - it->progress > kStallLimit) it = finish(it, false);
      else ++it;
    }
    tell();
  }
}

}  // namespace paste_transfer
