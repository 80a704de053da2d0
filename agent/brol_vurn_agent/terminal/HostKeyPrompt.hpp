#pragma once
// The question asked when a saved host is met for the first time: its address, the
// fingerprint of the host key it showed, a request to check it, and "取消" / "连接".
// Window-modal over the window that connects; "取消" is the default answer (Return,
// Escape, closing the dialog).
#include <QString>

#include <functional>

class QBoxLayout;
class QDialog;
class QPushButton;
class QWidget;

// The "取消" / "连接" row of the terminal client's questions before a connection, added
// at the end of `column`; the default button takes Return.
struct PromptButtons {
  QPushButton* cancel;
  QPushButton* connect;
};
PromptButtons addPromptButtons(QDialog* dialog, QBoxLayout* column, bool connectIsDefault);
// Runs `answer` once: with true when the dialog is accepted, with false when it is
// rejected or destroyed unanswered (its window closed).
void answerOnce(QDialog* dialog, std::function<void(bool accepted)> answer);

class HostKeyPrompt {
 public:
  // Opens the dialog over `window` and returns at once; `answer` runs once on the main
  // thread (true: "连接"). The dialog deletes itself when answered.
  static QDialog* ask(QWidget* window, const QString& subtitle, const QString& fingerprint,
                      std::function<void(bool trusted)> answer);
};
