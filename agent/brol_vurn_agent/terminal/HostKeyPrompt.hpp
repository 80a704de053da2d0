#pragma once
// The question asked when a saved host is met for the first time: its address, the
// fingerprint of the host key it showed, a request to check it, and "取消" / "连接".
// Window-modal over the window that connects; "取消" is the default answer (Return,
// Escape, closing the dialog).
#include <QString>

#include <functional>

class QDialog;
class QWidget;

class HostKeyPrompt {
 public:
  // Opens the dialog over `window` and returns at once; `answer` runs once on the main
  // thread (true: "连接"). The dialog deletes itself when answered.
  static QDialog* ask(QWidget* window, const QString& subtitle, const QString& fingerprint,
                      std::function<void(bool trusted)> answer);
};
