#pragma once
// The X11 CLIPBOARD selection as the clipboard sync's pasteboard, on a connection and a
// thread of its own. The change count counts the XFixes owner changes of CLIPBOARD.
// Reading asks the owner for UTF8_STRING (else STRING, as Latin-1) and follows
// incremental transfers, with a time limit of 2 s per step. Writing takes ownership of
// the selection with a hidden window, which then answers TARGETS, TIMESTAMP,
// UTF8_STRING, text/plain;charset=utf-8 and STRING and refuses other targets; while it
// owns the selection, reads come from its own copy.
#include <chrono>
#include <expected>
#include <memory>
#include <string>

#include "media/ClipboardSync.hpp"

class X11Clipboard final : public Pasteboard {
 public:
  // Connects to `displayName`, or $DISPLAY when empty.
  static std::expected<std::shared_ptr<X11Clipboard>, std::string> open(const std::string& displayName = {});
  ~X11Clipboard() override;

  int64_t changeCount() override;
  Text readText(size_t maxBytes) override;
  void writeText(const std::string& text) override;

  // The limit of each step of a transfer (2 s unless changed, for tests).
  void setStepTimeout(std::chrono::milliseconds limit);

 private:
  struct Impl;
  explicit X11Clipboard(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};
