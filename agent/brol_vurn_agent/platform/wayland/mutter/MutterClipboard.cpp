#include "platform/wayland/mutter/MutterClipboard.hpp"

#include <fcntl.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <vector>

#include <brolvane/common/log.hpp>

#include "platform/dbus/SessionBus.hpp"
#include "platform/wayland/PasteTransfer.hpp"
#include "platform/wayland/mutter/MutterInterfaces.hpp"
#include "platform/wayland/mutter/MutterSession.hpp"

namespace {
using Clock = std::chrono::steady_clock;
using mutter::kRemoteDesktop;
using session_bus::Reply;
constexpr const char* kSessionInterface = mutter::kRemoteDesktopSession;
using paste_transfer::Encoding;
using paste_transfer::kTextTypes;
using paste_transfer::TextType;
using paste_transfer::textType;
}  // namespace

struct MutterClipboard::Impl {
  explicit Impl(std::shared_ptr<MutterHostSession> session)
      : host(std::move(session)), mutex(host->mutex()), bus(host->bus()), sessionPath(host->remoteDesktopPath()) {}
  std::shared_ptr<MutterHostSession> host;
  // The host session's: guards its bus and the fields below. The bus thread holds it while
  // it dispatches; nobody holds it while a transfer's bytes flow.
  std::mutex& mutex;
  sd_bus* bus = nullptr;
  std::string sessionPath;
  // The watches of the owner changes and of the requests for the text.
  std::vector<sd_bus_slot*> watches;
  // Made none when this clipboard goes: replies to its calls that come later are dropped.
  std::shared_ptr<Impl*> alive = std::make_shared<Impl*>(this);
  std::atomic<int64_t> changes{0};
  const TextType* othersText = nullptr;  // the best text type another owner offers
  bool owner = false;
  std::shared_ptr<const std::string> ownText;
  // Writes the answers to the compositor's requests for the text.
  paste_transfer::PasteWriter answers;

  // What a request for the text needs once the compositor has handed the pipe.
  struct WriteJob {
    std::shared_ptr<Impl*> self;
    uint32_t serial;
    Encoding encoding;
    std::shared_ptr<const std::string> text;
  };

  ~Impl() {
    {
      // No signal or reply reaches this clipboard after this.
      std::lock_guard lock(mutex);
      for (sd_bus_slot* slot : watches) sd_bus_slot_unref(slot);
      *alive = nullptr;
    }
    // The answers still being written are given up; the session stays for their last calls.
    answers.stop();
  }

  void wakeUp() { host->wake(); }

  // Calls `member` of the session with the arguments `append` adds and waits for the
  // reply. `onReply` handles a successful reply on the bus thread, under the lock, in the
  // order of the compositor's other messages. False when the call failed or went
  // unanswered within the call limit.
  bool call(const char* member, const std::function<int(sd_bus_message*)>& append,
            const std::function<void(sd_bus_message*)>& onReply) {
    return host->callAndWait(kRemoteDesktop, sessionPath, kSessionInterface, member, append, onReply).has_value();
  }

  // Under the lock.
  void writeDone(uint32_t serial, bool ok) {
    sd_bus_call_method_async(bus, nullptr, kRemoteDesktop, sessionPath.c_str(), kSessionInterface,
                             "SelectionWriteDone", nullptr, nullptr, "ub", serial, static_cast<int>(ok));
  }

  // On the bus thread, under the lock.
  static int onOwnerChanged(sd_bus_message* m, void* data, sd_bus_error*) {
    auto* self = static_cast<Impl*>(data);
    const TextType* best = nullptr;
    bool ours = false;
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
              if (const TextType* type = textType(mime); type && (!best || type < best)) best = type;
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
      self->ownText.reset();
      self->othersText = best;
      ++self->changes;
    }
    return 0;
  }

  // A client asks for the text as `mime`: the compositor's pipe is asked for and written
  // off the bus thread, so the bus goes on being answered meanwhile.
  static int onTransfer(sd_bus_message* m, void* data, sd_bus_error*) {
    auto* self = static_cast<Impl*>(data);
    const char* mime = nullptr;
    uint32_t serial = 0;
    if (sd_bus_message_read(m, "su", &mime, &serial) < 0) return 0;
    const TextType* type = textType(mime);
    if (!self->owner || !self->ownText || !type) {
      self->writeDone(serial, false);
      return 0;
    }
    auto* job = new WriteJob{self->alive, serial, type->encoding, self->ownText};
    sd_bus_slot* slot = nullptr;
    if (sd_bus_call_method_async(self->bus, &slot, kRemoteDesktop, self->sessionPath.c_str(), kSessionInterface,
                                 "SelectionWrite", &Impl::onWritePipe, job, "u", serial) < 0) {
      delete job;
      self->writeDone(serial, false);
      return 0;
    }
    sd_bus_slot_set_destroy_callback(slot, [](void* p) { delete static_cast<WriteJob*>(p); });
    sd_bus_slot_set_floating(slot, 1);
    sd_bus_slot_unref(slot);
    return 0;
  }

  // On the bus thread, under the lock.
  static int onWritePipe(sd_bus_message* m, void* data, sd_bus_error*) {
    auto* job = static_cast<WriteJob*>(data);
    Impl* self = *job->self;
    if (!self) return 0;
    int fd = -1, received = -1;
    if (!sd_bus_message_is_method_error(m, nullptr) && sd_bus_message_read(m, "h", &received) >= 0 && received >= 0)
      fd = fcntl(received, F_DUPFD_CLOEXEC, 3);
    if (fd < 0) {
      self->writeDone(job->serial, false);
      return 0;
    }
    self->startTransfer(fd, job->serial, job->encoding, job->text);
    return 0;
  }

  // On the bus thread, under the lock.
  void startTransfer(int fd, uint32_t serial, Encoding encoding, std::shared_ptr<const std::string> text) {
    const bool writing = answers.write(fd, std::move(text), encoding, [this, serial](bool complete) {
      {
        std::lock_guard lock(mutex);
        writeDone(serial, complete);
      }
      wakeUp();
    });
    if (!writing) writeDone(serial, false);
  }
};

MutterClipboard::MutterClipboard(std::shared_ptr<Impl> impl, std::shared_ptr<MutterSessionSource> sessions)
    : impl_(std::move(impl)), sessions_(std::move(sessions)) {}
MutterClipboard::~MutterClipboard() = default;

std::expected<std::shared_ptr<MutterClipboard::Impl>, std::string> MutterClipboard::enable(
    std::shared_ptr<MutterHostSession> host) {
  auto impl = std::make_shared<Impl>(std::move(host));
  {
    std::lock_guard lock(impl->mutex);
    for (auto [member, handler] : {std::pair{"SelectionOwnerChanged", &Impl::onOwnerChanged},
                                   std::pair{"SelectionTransfer", &Impl::onTransfer}}) {
      sd_bus_slot* slot = nullptr;
      const int r = sd_bus_match_signal(impl->bus, &slot, kRemoteDesktop, impl->sessionPath.c_str(),
                                        kSessionInterface, member, handler, impl.get());
      if (r < 0) return std::unexpected("cannot watch the clipboard: " + std::string(std::strerror(-r)));
      impl->watches.push_back(slot);
    }
  }
  if (!impl->call("EnableClipboard", [](sd_bus_message* m) { return sd_bus_message_append(m, "a{sv}", 0); }, {}))
    return std::unexpected(std::string("the compositor did not enable the clipboard"));
  return impl;
}

std::shared_ptr<MutterClipboard> MutterClipboard::open(std::shared_ptr<MutterSessionSource> sessions) {
  return std::shared_ptr<MutterClipboard>(new MutterClipboard(nullptr, std::move(sessions)));
}

std::shared_ptr<MutterClipboard::Impl> MutterClipboard::currentLocked(bool mayOpen) {
  if (impl_ && !impl_->host->gone()) return impl_;
  if (impl_) {
    // Its session ended: what it counted stays counted.
    earlierChanges_ += impl_->changes.load();
    impl_.reset();
  }
  std::shared_ptr<MutterHostSession> host = sessions_ ? sessions_->runningNow() : MutterHostSession::runningNow();
  if (!host && mayOpen) {
    auto opened = hostSessionOf(sessions_);
    if (!opened) return nullptr;
    host = std::move(*opened);
  }
  if (!host || host == refused_.lock()) return nullptr;
  auto enabled = enable(host);
  if (!enabled) {
    brolvane::common::log::warn("wayland", "no clipboard on the new remote-desktop session: {}", enabled.error());
    refused_ = host;
    return nullptr;
  }
  impl_ = std::move(*enabled);
  return impl_;
}

std::shared_ptr<MutterClipboard::Impl> MutterClipboard::current(bool mayOpen) {
  std::lock_guard lock(mutex_);
  return currentLocked(mayOpen);
}

int64_t MutterClipboard::changeCount() {
  std::lock_guard lock(mutex_);
  auto impl = currentLocked(false);
  return earlierChanges_ + (impl ? impl->changes.load() : 0);
}

Pasteboard::Text MutterClipboard::readText(size_t maxBytes) {
  auto impl = current(false);
  if (!impl) return std::monostate{};
  const TextType* type = nullptr;
  {
    std::lock_guard lock(impl->mutex);
    if (impl->owner && impl->ownText) {
      if (impl->ownText->size() > maxBytes) return TooLarge{impl->ownText->size()};
      return *impl->ownText;
    }
    type = impl->othersText;
  }
  if (!type) return std::monostate{};
  int fd = -1;
  const bool asked = impl->call(
      "SelectionRead", [&](sd_bus_message* m) { return sd_bus_message_append(m, "s", type->mime); },
      [&](sd_bus_message* reply) {
        int received = -1;
        if (sd_bus_message_read(reply, "h", &received) >= 0 && received >= 0)
          fd = fcntl(received, F_DUPFD_CLOEXEC, 3);
      });
  if (!asked || fd < 0) {
    if (fd >= 0) close(fd);
    return std::monostate{};
  }
  return paste_transfer::readText(fd, type->encoding, maxBytes);
}

void MutterClipboard::writeText(const std::string& text) {
  // A viewer's copy is a use of the session: one is opened when mutter ended the last.
  auto impl = current(true);
  if (!impl) return;
  auto own = std::make_shared<const std::string>(text);
  impl->call(
      "SetSelection",
      [](sd_bus_message* m) {
        int r = sd_bus_message_open_container(m, 'a', "{sv}");
        if (r >= 0) r = sd_bus_message_open_container(m, 'e', "sv");
        if (r >= 0) r = sd_bus_message_append(m, "s", "mime-types");
        if (r >= 0) r = sd_bus_message_open_container(m, 'v', "as");
        if (r >= 0) r = sd_bus_message_open_container(m, 'a', "s");
        for (const auto& t : kTextTypes)
          if (r >= 0) r = sd_bus_message_append(m, "s", t.mime);
        for (int i = 0; i < 4 && r >= 0; ++i) r = sd_bus_message_close_container(m);
        return r;
      },
      // Taken as the reply is handled in turn: an owner change the compositor reported
      // before it is older than this write, one reported after it newer.
      [&](sd_bus_message*) {
        impl->owner = true;
        impl->ownText = own;
        impl->othersText = nullptr;
        ++impl->changes;
      });
}
