#pragma once
// The clipboard of a GNOME Wayland desktop as the clipboard sync's pasteboard, through a
// remote-desktop session of its own with the clipboard enabled, on a bus connection and
// a thread of its own. The change count counts the owner changes the compositor reports
// of other clients. Reading asks the owner for UTF-8 text through the compositor, with a
// time limit of 2 s; writing makes the session the owner, and the compositor's requests
// for the text are answered from its copy.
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
