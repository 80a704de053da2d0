#pragma once
// The clipboard of a GNOME Wayland desktop as the clipboard sync's pasteboard, through a
// host's one remote-desktop session (MutterHostSession) with the clipboard enabled, on
// that session's bus connection and thread. The change count counts the owner changes the compositor reports
// of other clients and this clipboard's own writes; the owner changes and the replies to
// its own calls are handled in the order the compositor sent them, so the newest owner
// wins. Reading asks the owner for the best text type it offers (UTF-8 types first) and
// converts it to UTF-8; writing makes the session the owner, and the compositor's
// requests for the text are answered in the encoding of the type asked for, each on a
// thread of its own with non-blocking writes, while the bus thread goes on answering.
// A transfer gives up when its peer takes or gives nothing for 2 s.
#include <expected>
#include <memory>
#include <string>

#include "media/ClipboardSync.hpp"

class MutterClipboard final : public Pasteboard {
 public:
  static std::expected<std::shared_ptr<MutterClipboard>, std::string> open();
  ~MutterClipboard() override;

  int64_t changeCount() override;
  Text readText(size_t maxBytes) override;
  void writeText(const std::string& text) override;

 private:
  struct Impl;
  explicit MutterClipboard(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};
