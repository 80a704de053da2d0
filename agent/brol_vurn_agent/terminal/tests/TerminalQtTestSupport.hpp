#pragma once
// One QApplication for the widget tests: offscreen unless a platform was chosen, one
// fixed style, a fixed font.
#include <QApplication>
#include <QElapsedTimer>
#include <QFont>
#include <QFontDatabase>
#include <QStyleFactory>

#include <cstdlib>
#include <functional>

inline QApplication& terminalTestApp() {
  static QApplication* app = [] {
    if (std::getenv("QT_QPA_PLATFORM") == nullptr) setenv("QT_QPA_PLATFORM", "offscreen", 1);
    static int argc = 1;
    static char name[] = "brol_vurn_terminal_tests";
    static char* argv[] = {name, nullptr};
    auto* a = new QApplication(argc, argv);
    QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
    return a;
  }();
  return *app;
}

inline QFont terminalTestFont() {
  QFont f(QStringLiteral("DejaVu Sans Mono"));
  f.setPixelSize(14);
  f.setStyleHint(QFont::TypeWriter);
  return f;
}

// Runs the event loop until `done` holds or the time is up; returns whether it held.
inline bool waitUntil(const std::function<bool()>& done, int timeoutMs = 10000) {
  QElapsedTimer t;
  t.start();
  while (!done()) {
    if (t.elapsed() > timeoutMs) return false;
    QApplication::processEvents(QEventLoop::AllEvents, 20);
  }
  return true;
}
