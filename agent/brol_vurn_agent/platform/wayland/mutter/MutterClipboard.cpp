#include "platform/wayland/mutter/MutterClipboard.hpp"

#include <fcntl.h>
#include <poll.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/dbus/SessionBus.hpp"
#include "platform/wayland/mutter/MutterInterfaces.hpp"

namespace {
using session_bus::kCallTimeoutUsec;
using mutter::kRemoteDesktop;
using session_bus::Reply;
constexpr const char* kSessionInterface = mutter::kRemoteDesktopSession;
constexpr int kTransferLimitMs = 2000;
constexpr const char* kUtf8Text = "text/plain;charset=utf-8";
// What the session offers when it owns the clipboard.
constexpr const char* kOffered[] = {kUtf8Text, "text/plain", "UTF8_STRING", "STRING", "TEXT"};

// Writes all of `text` to `fd` within the transfer limit.
void writeAll(int fd, const std::string& text) {
  size_t done = 0;
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kTransferLimitMs);
  while (done < text.size() && std::chrono::steady_clock::now() < end) {
    pollfd p{fd, POLLOUT, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
}
}  // namespace

struct MutterClipboard::Impl {
  std::mutex mutex;  // the bus and the fields below
  sd_bus* bus = nullptr;
  std::string sessionPath;
  std::atomic<int64_t> changes{0};
  bool othersOwnText = false;
  bool owner = false;
  std::string ownText;
  std::atomic<bool> stopping{false};
  std::thread thread;

  ~Impl() {
    stopping = true;
    if (thread.joinable()) thread.join();
    if (bus) {
      sd_bus_call_method(bus, kRemoteDesktop, sessionPath.c_str(), kSessionInterface, "Stop", nullptr, nullptr, "");
      sd_bus_flush_close_unref(bus);
    }
  }

  // On the bus thread, under the lock.
  static int onOwnerChanged(sd_bus_message* m, void* data, sd_bus_error*) {
    auto* self = static_cast<Impl*>(data);
    bool text = false, ours = false;
    if (sd_bus_message_enter_container(m, 'a', "{sv}") < 0) return 0;
    while (sd_bus_message_enter_container(m, 'e', "sv") > 0) {
      const char* key = nullptr;
      sd_bus_message_read(m, "s", &key);
      if (key && std::strcmp(key, "session-is-owner") == 0) {
        int b = 0;
        if (sd_bus_message_read(m, "v", "b", &b) >= 0) ours = b != 0;
      } else if (key && std::strcmp(key, "mime-types") == 0) {
        // The types as a one-member structure, (as); a plain array taken too.
        if (sd_bus_message_enter_container(m, 'v', nullptr) >= 0) {
          char t = 0;
          const char* c = nullptr;
          sd_bus_message_peek_type(m, &t, &c);
          if (t == 'r') sd_bus_message_enter_container(m, 'r', c);
          if (sd_bus_message_enter_container(m, 'a', "s") >= 0) {
            const char* mime = nullptr;
            while (sd_bus_message_read(m, "s", &mime) > 0)
              if (std::strcmp(mime, kUtf8Text) == 0 || std::strcmp(mime, "text/plain") == 0 ||
                  std::strcmp(mime, "UTF8_STRING") == 0)
                text = true;
            sd_bus_message_exit_container(m);
          }
          while (sd_bus_message_at_end(m, 0) == 0) sd_bus_message_skip(m, nullptr);
          if (t == 'r') sd_bus_message_exit_container(m);
          sd_bus_message_exit_container(m);
        }
      } else {
        sd_bus_message_skip(m, "v");
      }
      sd_bus_message_exit_container(m);
    }
    if (!ours) {
      self->owner = false;
      self->othersOwnText = text;
      ++self->changes;
    }
    return 0;
  }

  static int onTransfer(sd_bus_message* m, void* data, sd_bus_error*) {
    auto* self = static_cast<Impl*>(data);
    const char* mime = nullptr;
    uint32_t serial = 0;
    if (sd_bus_message_read(m, "su", &mime, &serial) < 0) return 0;
    Reply reply;
    bool ok = false;
    if (self->owner &&
        sd_bus_call_method(self->bus, kRemoteDesktop, self->sessionPath.c_str(), kSessionInterface, "SelectionWrite",
                           &reply.error, &reply.m, "u", serial) >= 0) {
      int fd = -1;
      if (sd_bus_message_read(reply.m, "h", &fd) >= 0 && fd >= 0) {
        writeAll(fd, self->ownText);
        ok = true;
      }
    }
    sd_bus_call_method(self->bus, kRemoteDesktop, self->sessionPath.c_str(), kSessionInterface, "SelectionWriteDone",
                       nullptr, nullptr, "ub", serial, static_cast<int>(ok));
    return 0;
  }

  void run() {
    while (!stopping) {
      int fd = -1;
      short events = 0;
      {
        std::lock_guard lock(mutex);
        while (sd_bus_process(bus, nullptr) > 0) {
        }
        fd = sd_bus_get_fd(bus);
        events = static_cast<short>(sd_bus_get_events(bus));
      }
      if (fd < 0) return;
      pollfd p{fd, events, 0};
      poll(&p, 1, 100);
    }
  }
};

MutterClipboard::MutterClipboard(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
MutterClipboard::~MutterClipboard() = default;

std::expected<std::shared_ptr<MutterClipboard>, std::string> MutterClipboard::open() {
  auto impl = std::make_unique<Impl>();
  auto bus = session_bus::openBus();
  if (!bus) return std::unexpected(bus.error());
  impl->bus = *bus;
  int r = 0;
  {
    Reply reply;
    r = sd_bus_call_method(impl->bus, kRemoteDesktop, mutter::kRemoteDesktopPath, kRemoteDesktop, "CreateSession",
                           &reply.error, &reply.m, "");
    if (r < 0) return std::unexpected("remote-desktop session: " + reply.why(r));
    const char* path = nullptr;
    if (sd_bus_message_read(reply.m, "o", &path) < 0) return std::unexpected(std::string("unexpected reply"));
    impl->sessionPath = path;
  }
  r = sd_bus_match_signal(impl->bus, nullptr, kRemoteDesktop, impl->sessionPath.c_str(), kSessionInterface,
                          "SelectionOwnerChanged", &Impl::onOwnerChanged, impl.get());
  if (r >= 0)
    r = sd_bus_match_signal(impl->bus, nullptr, kRemoteDesktop, impl->sessionPath.c_str(), kSessionInterface,
                            "SelectionTransfer", &Impl::onTransfer, impl.get());
  if (r < 0) return std::unexpected("cannot watch the clipboard: " + std::string(std::strerror(-r)));
  for (const char* member : {"Start", "EnableClipboard"}) {
    Reply reply;
    r = std::strcmp(member, "Start") == 0
            ? sd_bus_call_method(impl->bus, kRemoteDesktop, impl->sessionPath.c_str(), kSessionInterface, member,
                                 &reply.error, &reply.m, "")
            : sd_bus_call_method(impl->bus, kRemoteDesktop, impl->sessionPath.c_str(), kSessionInterface, member,
                                 &reply.error, &reply.m, "a{sv}", 0);
    if (r < 0) return std::unexpected(std::string(member) + ": " + reply.why(r));
  }
  Impl* raw = impl.get();
  impl->thread = std::thread([raw] { raw->run(); });
  return std::shared_ptr<MutterClipboard>(new MutterClipboard(std::move(impl)));
}

int64_t MutterClipboard::changeCount() { return impl_->changes.load(); }

Pasteboard::Text MutterClipboard::readText(size_t maxBytes) {
  int fd = -1;
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->owner) {
      if (impl_->ownText.size() > maxBytes) return TooLarge{impl_->ownText.size()};
      return impl_->ownText;
    }
    if (!impl_->othersOwnText) return std::monostate{};
    Reply reply;
    if (sd_bus_call_method(impl_->bus, kRemoteDesktop, impl_->sessionPath.c_str(), kSessionInterface, "SelectionRead",
                           &reply.error, &reply.m, "s", kUtf8Text) < 0)
      return std::monostate{};
    int received = -1;
    if (sd_bus_message_read(reply.m, "h", &received) < 0 || received < 0) return std::monostate{};
    fd = fcntl(received, F_DUPFD_CLOEXEC, 3);
  }
  if (fd < 0) return std::monostate{};
  std::string text;
  char buffer[65536];
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kTransferLimitMs);
  bool complete = false;
  while (std::chrono::steady_clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0) break;
    if (n == 0) {
      complete = true;
      break;
    }
    text.append(buffer, static_cast<size_t>(n));
    if (text.size() > maxBytes) {
      close(fd);
      return TooLarge{text.size()};
    }
  }
  close(fd);
  if (!complete) return std::monostate{};
  return text;
}

void MutterClipboard::writeText(const std::string& text) {
  std::lock_guard lock(impl_->mutex);
  sd_bus_message* m = nullptr;
  if (sd_bus_message_new_method_call(impl_->bus, &m, kRemoteDesktop, impl_->sessionPath.c_str(), kSessionInterface,
                                     "SetSelection") < 0)
    return;
  sd_bus_message_open_container(m, 'a', "{sv}");
  sd_bus_message_open_container(m, 'e', "sv");
  sd_bus_message_append(m, "s", "mime-types");
  sd_bus_message_open_container(m, 'v', "as");
  sd_bus_message_open_container(m, 'a', "s");
  for (const char* mime : kOffered) sd_bus_message_append(m, "s", mime);
  sd_bus_message_close_container(m);
  sd_bus_message_close_container(m);
  sd_bus_message_close_container(m);
  sd_bus_message_close_container(m);
  Reply reply;
  if (sd_bus_call(impl_->bus, m, kCallTimeoutUsec, &reply.error, &reply.m) >= 0) {
    impl_->owner = true;
    impl_->ownText = text;
    ++impl_->changes;
  }
  sd_bus_message_unref(m);
}
