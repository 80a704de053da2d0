/*
 * Offers the UI languages in a popup menu on a tool button and writes the choice to the agent
 * state. entries() is the one table of names and values, and rebuild() fills the menu from it at
 * construction and again before each popup, so that texts and check mark follow the current
 * setting. In the named style the button's own text shows the choice and also follows changes made
 * elsewhere.
 */
#include "panel/LanguageMenu.hpp"

#include <QActionGroup>
#include <QMenu>

#include "host/AgentState.hpp"
#include <QHBoxLayout>
#include <QLabel>

#include "ui/Localization.hpp"
#include "ui/kit/Glass.hpp"
#include "ui/kit/GlassCard.hpp"
#include "ui/kit/KitLabels.hpp"
#include "ui/kit/SymbolIcon.hpp"
#include "ui/kit/SymbolView.hpp"

LanguageMenu::LanguageMenu(AgentState& state, Style style, QWidget* parent)
    : QToolButton(parent), state_(state), style_(style) {
  setObjectName(QStringLiteral("languageMenu"));
  setAutoRaise(true);
  if (style_ == Style::globe) {
    setIcon(SymbolIcon::icon(QStringLiteral("globe"), kitTextColor(palette(), TextTone::primary)));
  } else {
    setAutoRaise(false);
    setArrowType(Qt::DownArrow);
    setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    setFont(kitFont(TextStyle::body));
    // The name shown follows the setting, wherever it was changed.
    connect(&state_, &AgentState::changed, this, [this] {
      const QString name = entryName(state_.uiLanguage());
      // The state reports changes of many kinds, so the text is set only when the name differs,
      // which spares needless layout work.
      if (text() != name) setText(name);
    });
  }
  menu_ = new QMenu(this);
  // The menu pops up on click; the button shows no menu indicator.
  connect(this, &QToolButton::clicked, this, [this] {
    rebuild();
    // Puts the menu's top left corner at the button's bottom left. popup() returns at once and the
    // choice arrives through the action's signal.
    menu_->popup(mapToGlobal(QPoint(0, height())));
  });
  rebuild();
}

// Languages are named in their own language, so they are not looked up. The order is both that of
// the menu and that of the prefix search in entryName().
const std::vector<std::pair<QString, QString>>& LanguageMenu::entries() {
  static const std::vector<std::pair<QString, QString>> kEntries = {
      {QString(), QString()},  // follow the system: looked up
      {QStringLiteral("简体中文"), QStringLiteral("zh")},
      {QStringLiteral("English"), QStringLiteral("en")},
      {QStringLiteral("日本語"), QStringLiteral("ja")},
      {QStringLiteral("Deutsch"), QStringLiteral("de")},
      {QStringLiteral("Français"), QStringLiteral("fr")},
      {QStringLiteral("Español"), QStringLiteral("es")},
  };
  return kEntries;
}

// For example "zh-Hans" starts with "zh" and gives "简体中文", while "pt" matches nothing and gives
// "English". The empty entry is skipped in the loop because every string starts with an empty
// prefix.
QString LanguageMenu::entryName(const QString& value) {
  if (value.isEmpty() || value == QLatin1String("system")) return L("跟随系统");
  // A stored value is read by its prefix, as the language is resolved from it; one that
  // names none of the languages gives English.
  for (const auto& [name, entry] : entries())
    if (!entry.isEmpty() && value.startsWith(entry)) return name;
  return QStringLiteral("English");
}

void LanguageMenu::rebuild() {
  setToolTip(L("界面语言"));
  setAccessibleName(toolTip());
  if (style_ == Style::named) {
    setText(entryName(state_.uiLanguage()));
    setAccessibleDescription(text());
  }
  menu_->clear();
  menu_->setTitle(L("界面语言"));
  menu_->addSection(L("界面语言"));
  auto* group = new QActionGroup(menu_);
  group->setExclusive(true);
  for (const auto& [name, value] : entries()) {
    QAction* a = menu_->addAction(value.isEmpty() ? L("跟随系统") : name);
    a->setCheckable(true);
    a->setChecked(value == state_.uiLanguage());
    a->setData(value);
    group->addAction(a);
    // The init capture gives the handler its own copy of the value; before C++20 a structured
    // binding cannot be captured by its plain name.
    connect(a, &QAction::triggered, this, [this, value = value] {
      state_.setUiLanguage(value);
      if (style_ == Style::named) setText(entryName(value));
    });
  }
}

// The label takes the spare width, which pushes the menu to the end of the row.
GlassCard* languageCard(AgentState& state) {
  auto* row = new QWidget;
  auto* layout = new QHBoxLayout(row);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(8);
  layout->addWidget(new SymbolView(QStringLiteral("globe"), 16, Glass::accent()));
  layout->addWidget(new WrappingLabel(L("界面语言"), TextStyle::headline), 1);
  layout->addWidget(new LanguageMenu(state, LanguageMenu::Style::named));
  GlassCard* card = glassCard(row, 14, 16);
  card->setObjectName(QStringLiteral("languageCard"));
  return card;
}
