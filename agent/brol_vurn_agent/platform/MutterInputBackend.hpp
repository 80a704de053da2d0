#pragma once
// Input injection on a GNOME Wayland desktop through mutter's remote-desktop sessions:
// keys as the keysyms of the macOS key-code table, the pointer at absolute positions of
// the display it is on (one session per display, made on first use), buttons, and wheel
// clicks accumulated from pixel scrolling.
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "media/InputInjector.hpp"

class MutterSession;

class MutterInputBackend final : public InputBackend {
 public:
  std::optional<DisplayBounds> displayBounds(uint32_t displayID) override;
  DisplayBounds mainDisplayBounds() override;
  void postPointerMove(double x, double y, PointerEventKind kind, const DisplayBounds& within) override;
  void postMouseButton(int button, bool down, double x, double y, int clickCount) override;
  void postScroll(int32_t wheel1, int32_t wheel2) override;
  void postKey(uint16_t keycode, bool down, uint8_t modifiers) override;
  void postText(std::u32string_view chunk) override;

 private:
  std::shared_ptr<MutterSession> sessionFor(const std::string& connector);
  std::shared_ptr<MutterSession> anySession();
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<MutterSession>> sessions_;
  std::string pointerConnector_;
  long scrollY_ = 0, scrollX_ = 0;
};
