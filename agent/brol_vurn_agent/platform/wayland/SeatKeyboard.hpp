#pragma once
// A keyboard of a Wayland seat, held for the keymaps the compositor hands with it (the
// keymap of the keyboard typed on last, again at each change): each keymap's text, in
// xkbcommon's text format, goes to a callback. Made, used and destroyed on the thread
// that dispatches the queue of its seat; the keymaps come there.
#include <functional>
#include <memory>
#include <string>

struct wl_seat;
struct wl_keyboard;

class SeatKeyboard {
 public:
  using OnKeymap = std::function<void(const std::string& text)>;
  // The keyboard of a seat that has one, made at once on the seat's queue.
  static std::unique_ptr<SeatKeyboard> of(wl_seat* seat, OnKeymap onKeymap);
  // The seat's keyboard while the seat has one; the seat's listener is this object's.
  static std::unique_ptr<SeatKeyboard> following(wl_seat* seat, OnKeymap onKeymap);
  ~SeatKeyboard();
  SeatKeyboard(const SeatKeyboard&) = delete;
  SeatKeyboard& operator=(const SeatKeyboard&) = delete;

  wl_keyboard* keyboard() const { return keyboard_; }

 private:
  explicit SeatKeyboard(OnKeymap onKeymap) : onKeymap_(std::move(onKeymap)) {}
  void take(wl_seat* seat);
  void release();
  static void capabilities(void* data, wl_seat* seat, uint32_t caps);
  static void keymap(void* data, wl_keyboard* keyboard, uint32_t format, int32_t fd, uint32_t size);

  OnKeymap onKeymap_;
  wl_keyboard* keyboard_ = nullptr;
};
