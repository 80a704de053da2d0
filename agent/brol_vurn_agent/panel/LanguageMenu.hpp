#pragma once
// The UI language menu: a button whose menu picks the language setting; the choice takes
// effect at once. A globe (where room is short: the panels' footers, the account form's
// user-name row), or the name of the current choice with a down arrow (the row of the
// main window's account and about panes).
#include <QToolButton>

class AgentState;
class GlassCard;
class QMenu;

class LanguageMenu : public QToolButton {
  Q_OBJECT
 public:
  enum class Style { globe, named };
  explicit LanguageMenu(AgentState& state, QWidget* parent = nullptr) : LanguageMenu(state, Style::globe, parent) {}
  LanguageMenu(AgentState& state, Style style, QWidget* parent = nullptr);
  QMenu* menu() const { return menu_; }
  // The entries with the value each one writes, in order.
  static const std::vector<std::pair<QString, QString>>& entries();
  // The name of the language that the stored `value` selects ("跟随系统", looked up, for
  // the empty value and "system").
  static QString entryName(const QString& value);

 private:
  void rebuild();

  AgentState& state_;
  Style style_;
  QMenu* menu_;
};

// A card of one row: the globe, "界面语言" and the named menu at the end.
GlassCard* languageCard(AgentState& state);
