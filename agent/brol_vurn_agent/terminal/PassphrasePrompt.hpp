#pragma once
// The question for the passphrase of an encrypted private key, asked before a
// connection tries the key: the key's name, a masked field, and "取消" / "连接".
// Window-modal over the window that connects; closing it is "取消". The passphrase is
// handed on once and kept nowhere.
#include <QString>

#include <functional>
#include <optional>

class QDialog;
class QWidget;

class PassphrasePrompt {
 public:
  // Opens the dialog over `window` and returns at once; `answer` runs once on the main
  // thread: the passphrase, or none when cancelled. The dialog deletes itself.
  static QDialog* ask(QWidget* window, const QString& keyName, std::function<void(std::optional<QString>)> answer);
};
