#pragma once
// The UI language menu: a globe button whose menu picks the language setting; the
// choice takes effect at once.
#include <QToolButton>

class AgentState;
class QMenu;

class LanguageMenu : public QToolButton {
  Q_OBJECT
 public:
  explicit LanguageMenu(AgentState& state, QWidget* parent = nullptr);
  QMenu* menu() const { return menu_; }
  // The entries with the value each one writes, in order.
  static const std::vector<std::pair<QString, QString>>& entries();

 private:
  void rebuild();

  AgentState& state_;
  QMenu* menu_;
};
