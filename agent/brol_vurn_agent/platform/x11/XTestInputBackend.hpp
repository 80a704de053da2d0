#pragma once
// Input injection on X11 through XTest: pointer, buttons, wheel clicks accumulated from
// pixel scrolling, keys through the macOS key-code table with the modifier mask
// applied as held modifier keys, and text typed through spare key codes that are
// mapped to the needed keysyms for the time of typing.
#include <memory>
#include <string>

#include "media/InputInjector.hpp"

class XTestInputBackend final : public InputBackend {
 public:
  // Connects to `displayName` ($DISPLAY when empty), lets go of what XTest still holds
  // there (a host that ended without letting go held it) and starts the watcher that lets
  // go of what this one holds if it dies (XTestReleaseWatcher). Without a display or
  // XTest, input is dropped (said in the log).
  explicit XTestInputBackend(std::string displayName = {});
  ~XTestInputBackend() override;

  std::optional<DisplayBounds> displayBounds(uint32_t displayID) override;
  DisplayBounds mainDisplayBounds() override;
  void postPointerMove(double x, double y, PointerEventKind kind, const DisplayBounds& within) override;
  void postMouseButton(int button, bool down, double x, double y, int clickCount) override;
  void postScroll(int32_t wheel1, int32_t wheel2) override;
  void postKey(uint16_t keycode, bool down, uint8_t modifiers) override;
  std::u32string postText(std::u32string_view chunk) override;
  void releaseAll() override;
  // Returns once the server has handled everything posted so far.
  void sync();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};
