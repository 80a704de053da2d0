#pragma once
// The application's icon in the system tray: the host's state as a symbol, a click that
// opens the host control panel below it, and a menu with "打开桌面 App" and "退出应用"
// (in the UI language: the menu is built again when it changes).
// Without a tray on the desktop there is no icon; the application keeps serving and a
// new start shows the main window.
#include <QObject>
#include <QRect>
#include <QString>
#include <functional>
#include <optional>

#include "host/AgentState.hpp"

class QMenu;
class QSystemTrayIcon;

class MenuBarIcon : public QObject {
  Q_OBJECT
 public:
  // The symbol for the state: the first candidate whose drawing exists, else "display".
  static QString symbol(bool serviceEnabled, const AgentState::Status& status,
                        const std::function<bool(const QString&)>& exists);

  // Opens the host control panel's drop-down under the icon's rectangle (screen
  // coordinates; empty when the tray does not tell).
  using PanelProvider = std::function<void(const QRect& iconGeometry)>;
  // Registered by the host control panel; until then a click shows the main window.
  static void setPanelProvider(PanelProvider provider);

  // `quit` ends the application (the menu's "退出应用").
  MenuBarIcon(AgentState& state, std::function<void()> quit, QObject* parent = nullptr);
  ~MenuBarIcon() override;

  const QString& currentSymbol() const { return symbol_; }
  QSystemTrayIcon* trayIcon() const { return tray_; }
  QMenu* menu() const { return menu_; }

  // What a click on the icon does.
  void activate();

  // The icon's rectangle on the screen from what the tray reports and where the pointer
  // is. Until the tray has told the icon that it holds it, the icon's window reports its
  // place inside the tray (near 0,0) as if it were on the screen; the click that opens the
  // panel is on the icon, so a rectangle that misses the pointer is the icon's size, put
  // around the pointer. Empty when neither is known.
  static QRect iconGeometry(const QRect& reported, const std::optional<QPoint>& pointer);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void refresh();
  void buildMenu();

  AgentState& state_;
  std::function<void()> quit_;
  QSystemTrayIcon* tray_;
  QMenu* menu_;
  QString symbol_;
};
