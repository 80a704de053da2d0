#include "panel/LanguageMenu.hpp"

#include <QActionGroup>
#include <QMenu>

#include "host/AgentState.hpp"
#include "ui/Localization.hpp"
#include "ui/kit/Glass.hpp"
#include "ui/kit/SymbolIcon.hpp"

LanguageMenu::LanguageMenu(AgentState& state, QWidget* parent) : QToolButton(parent), state_(state) {
  setObjectName(QStringLiteral("languageMenu"));
  setAutoRaise(true);
  setIcon(SymbolIcon::icon(QStringLiteral("globe"), kitTextColor(palette(), TextTone::primary)));
  menu_ = new QMenu(this);
  // The menu pops up on click; the button shows no menu indicator.
  connect(this, &QToolButton::clicked, this, [this] {
    rebuild();
    menu_->popup(mapToGlobal(QPoint(0, height())));
  });
  rebuild();
}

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

void LanguageMenu::rebuild() {
  setToolTip(L("界面语言"));
  setAccessibleName(toolTip());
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
    connect(a, &QAction::triggered, this, [this, value = value] { state_.setUiLanguage(value); });
  }
}
