#pragma once
// The clipboard of a wlroots compositor as the clipboard sync's pasteboard, through its
// data control (which reaches the selection without a window or keyboard focus). The
// change count counts the selections other clients set. Reading asks the owner for the
// best text type it offers (UTF-8 types first) and converts it to UTF-8; writing makes a
// source of ours the selection, and the compositor's requests for its text are answered
// from our copy in the encoding of the type asked for, by the clipboard's one writer
// thread with non-blocking writes. A transfer gives up when its peer takes or gives
// nothing for 2 s (platform/wayland/PasteTransfer.hpp).
#include <expected>
#include <memory>
#include <string>

#include "media/ClipboardSync.hpp"

class WlrootsConnection;

class WlrootsClipboard final : public Pasteboard {
 public:
  static std::expected<std::shared_ptr<WlrootsClipboard>, std::string> open(
      std::shared_ptr<WlrootsConnection> connection);
  ~WlrootsClipboard() override;

  int64_t changeCount() override;
  Text readText(size_t maxBytes) override;
  void writeText(const std::string& text) override;

  struct Impl;

 private:
  explicit WlrootsClipboard(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};
