#pragma once
// The process entry of brol-vurn-agent and its interactive role.
//
//   - "--headless" anywhere in the arguments (the program path included) selects the
//     headless host agent, before anything of Qt exists.
//   - Otherwise the interactive application: unless QT_QPA_PLATFORM says otherwise, on
//     the Wayland compositor of a session with WAYLAND_DISPLAY, else on X11 (xcb);
//     without either display it says so in one line and ends with 1. One
//     instance per user: a second start shows the first one's main window and ends with
//     0. SIGTERM, SIGINT and SIGHUP quit it like the tray menu's "退出应用".
#include <QString>

// The whole process: the exit status.
int runBrolVurnAgent(int argc, char** argv);

// Whether the arguments select the headless host agent.
bool headlessRequested(int argc, char* const* argv);

// Before QApplication: the Qt platform to use, or an error line when it cannot work
// (QT_QPA_PLATFORM "xcb" without DISPLAY, or unset without DISPLAY and WAYLAND_DISPLAY).
struct DisplayCheck {
  bool ok = false;
  QString platform;
  QString error;
};
DisplayCheck checkDisplay();
