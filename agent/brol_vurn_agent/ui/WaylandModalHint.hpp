#pragma once
// GNOME's compositor (mutter) centres a window over its parent only when it knows the
// window to be a dialog, which on Wayland it learns from its own shell extension
// (gtk_shell1's set_modal) and from nothing Qt says. On such a compositor a question
// marked with this stands centred over its parent; anywhere else (X11, other
// compositors, no parent) this does nothing.
class QWidget;

// Call right after the dialog is shown, before the event loop runs again (the hint must
// reach the compositor before the window's first picture, when it is placed).
void markModalForCompositor(QWidget* dialog);
