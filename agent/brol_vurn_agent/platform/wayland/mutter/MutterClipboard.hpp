#pragma once
// The clipboard of a GNOME Wayland desktop as the clipboard sync's pasteboard, through the
// host's one remote-desktop session (MutterHostSession) with the clipboard enabled, on
// that session's bus connection and thread. Once mutter ended that session, the clipboard
// moves to the host's next one: the one a capture or input opened, or one it opens itself
// for a write (it opens none to be read: polling waits for the one the viewers' arrival
// opens). The change count counts the owner changes the compositor reports of other
// clients and this clipboard's own writes; the owner changes and the replies to its own
// calls are handled in the order the compositor sent them, so the newest owner wins.
// Reading asks the owner for the best text type it offers (UTF-8 types first) and converts
// it to UTF-8; writing makes the session the owner, and the compositor's requests for the
// text are answered in the encoding of the type asked for, by the clipboard's one writer
// thread with non-blocking writes, while the bus thread goes on answering. A transfer gives
// up when its peer takes or gives nothing for 2 s (platform/wayland/PasteTransfer.hpp).
// The sessions it opens itself come from the source it is given (none: the running one,
// or a new one, whenever asked).
#include <expected>
#include <memory>
#include <mutex>
#include <string>

#include "media/ClipboardSync.hpp"

class MutterHostSession;
class MutterSessionSource;

class MutterClipboard final : public Pasteboard {
 public:
  // Opens no session: the clipboard is enabled on each of the host's sessions as it is
  // first used there.
  static std::shared_ptr<MutterClipboard> open(std::shared_ptr<MutterSessionSource> sessions = nullptr);
  ~MutterClipboard() override;

  int64_t changeCount() override;
  Text readText(size_t maxBytes) override;
  void writeText(const std::string& text) override;

 private:
  struct Impl;
  MutterClipboard(std::shared_ptr<Impl> impl, std::shared_ptr<MutterSessionSource> sessions);
  // The clipboard enabled on `host`.
  static std::expected<std::shared_ptr<Impl>, std::string> enable(std::shared_ptr<MutterHostSession> host);
  // The clipboard on the host's session that runs (opened for it when `mayOpen`), none
  // while there is none or one is being opened (without `mayOpen`: not waited for).
  // Under `mutex_`.
  std::shared_ptr<Impl> currentLocked(bool mayOpen);
  std::shared_ptr<Impl> current(bool mayOpen);
  std::mutex mutex_;
  std::shared_ptr<Impl> impl_;
  std::shared_ptr<MutterSessionSource> sessions_;
  // The changes counted on sessions left before.
  int64_t earlierChanges_ = 0;
  // A session that did not enable the clipboard: not asked again.
  std::weak_ptr<MutterHostSession> refused_;
};
