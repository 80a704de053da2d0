/*
 * Shows the host's state as a tray icon and routes clicks on it. Each state change leads to a
 * refresh, which picks a symbol and redraws the icon only if the symbol differs from the last one.
 * A click passes the icon's rectangle to the registered panel provider, or opens the main window
 * while there is none. The context menu is filled at construction and again on a language change.
 */
#include "app/MenuBarIcon.hpp"

#include <QApplication>
#include <QCursor>
#include <QEvent>
#include <QMenu>
#include <QPalette>
#include <QSystemTrayIcon>

#include "ui/Localization.hpp"
#include "ui/kit/AppIcon.hpp"
#include "ui/kit/SymbolIcon.hpp"

namespace {
// Created on first use and shared by the whole process, so a provider can be registered before or
// after the icon is built.
MenuBarIcon::PanelProvider& panelProvider() {
  static MenuBarIcon::PanelProvider provider;
  return provider;
}
}  // namespace

QString MenuBarIcon::symbol(bool serviceEnabled, const AgentState::Status& status,
                            const std::function<bool(const QString&)>& exists) {
  QStringList candidates;
  // Tested before the status: a service that is switched off shows the slashed display whatever
  // the status says.
  if (!serviceEnabled) {
    candidates = {QStringLiteral("display.slash")};
  } else if (std::holds_alternative<AgentStatus::Listening>(status) || std::holds_alternative<AgentStatus::Stopped>(status)) {
    candidates = {QStringLiteral("display.and.arrow.down")};
  } else if (std::holds_alternative<AgentStatus::Connected>(status)) {
    candidates = {QStringLiteral("display.fill"), QStringLiteral("display.2")};
  } else {  // failed, needs screen permission
    candidates = {QStringLiteral("display.trianglebadge.exclamationmark")};
  }
  // The plain display comes last as a fallback. When connected, "display.fill" is tried first,
  // then "display.2", then "display".
  candidates << QStringLiteral("display");
  for (const QString& name : candidates)
    if (exists(name)) return name;
  return QStringLiteral("display");
}

void MenuBarIcon::setPanelProvider(PanelProvider provider) { panelProvider() = std::move(provider); }

MenuBarIcon::MenuBarIcon(AgentState& state, std::function<void()> quit, QObject* parent)
    : QObject(parent), state_(state), quit_(std::move(quit)), tray_(new QSystemTrayIcon(this)), menu_(new QMenu) {
  buildMenu();
  menu_->installEventFilter(this);
  tray_->setContextMenu(menu_);
  connect(tray_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
    if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick) activate();
  });
  connect(&state_, &AgentState::changed, this, &MenuBarIcon::refresh);
  // The signal reports only later changes, so the first symbol is set here, before the icon is
  // shown.
  refresh();
  tray_->show();
}

// The menu has no parent to delete it, unlike the tray icon, which is a child of this object.
MenuBarIcon::~MenuBarIcon() { delete menu_; }

void MenuBarIcon::buildMenu() {
  // Clearing deletes the old actions together with their connections, so a rebuild leaves no
  // doubled entries.
  menu_->clear();
  QAction* open = menu_->addAction(L("打开桌面 App"));
  connect(open, &QAction::triggered, this, [this] {
    if (state_.openMainWindow) state_.openMainWindow();
  });
  menu_->addSeparator();
  QAction* quitAction = menu_->addAction(L("退出应用"));
  connect(quitAction, &QAction::triggered, this, [this] {
    if (quit_) quit_();
  });
}

bool MenuBarIcon::eventFilter(QObject* watched, QEvent* event) {
  // The menu is a window of its own: the application hands it the language change.
  if (watched == menu_ && event->type() == QEvent::LanguageChange) buildMenu();
  // The event is passed on, so the menu still handles the language change itself.
  return QObject::eventFilter(watched, event);
}

QRect MenuBarIcon::iconGeometry(const QRect& reported, const std::optional<QPoint>& pointer) {
  if (!pointer || reported.contains(*pointer)) return reported;
  constexpr int kTrayIconSide = 22;  // when the tray tells no size either
  QRect around(QPoint(0, 0), reported.isEmpty() ? QSize(kTrayIconSide, kTrayIconSide) : reported.size());
  // A 24x24 rectangle reported at (0,0) with the pointer at (1900,12) becomes a 24x24 one at
  // (1889,1).
  around.moveCenter(*pointer);
  return around;
}

void MenuBarIcon::activate() {
  if (panelProvider()) panelProvider()(iconGeometry(tray_->geometry(), QCursor::pos()));
  else if (state_.openMainWindow) state_.openMainWindow();
}

void MenuBarIcon::refresh() {
  const QString next = symbol(state_.serviceEnabled(), state_.activeStatus(), &SymbolIcon::exists);
  // Skips redrawing on state changes that leave the symbol alone. The stored symbol starts empty,
  // so the first call gets through and also sets the fixed tooltip.
  if (next == symbol_) return;
  symbol_ = next;
  // The application's icon, the state's symbol on its badge: readable on light and dark
  // panels alike.
  tray_->setIcon(AppIcon::withBadge(symbol_, QColor(0x1d, 0x1d, 0x1f)));
  tray_->setToolTip(QStringLiteral("Brolvane Vurn"));
}
