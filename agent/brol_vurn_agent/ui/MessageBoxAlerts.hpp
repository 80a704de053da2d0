#pragma once
// Questions as message boxes: application-modal, brought to the front, texts shown as
// plain text, the buttons in the documents' order with the first one the default (Return)
// and the last one answering Escape. The answer comes once, when the box ends: a click
// gives that button, Escape or closing the window (title bar, Alt+F4) gives the last
// button. The caller's event loop keeps running meanwhile. A box stands over the main
// window while it shows, else over the active window (on GNOME's Wayland compositor
// centred over it), an unprompted one alone; each is wide enough for its title in a title
// bar the application draws itself.
#include "ui/Alerts.hpp"

class MessageBoxAlerts final : public Alerts {
 public:
  void ask(const Question& question, std::function<void(int button)> done) override;
};
