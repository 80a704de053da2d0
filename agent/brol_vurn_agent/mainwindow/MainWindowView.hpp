#pragma once
// The content of the main window: the sidebar (home, the remote desktops, the terminal
// tabs, and the account and about buttons at its foot) beside the detail column that
// shows what the sidebar selects. Its own state is the SplitModel; everything else is
// read from AgentState and the terminal registry.
//
// Terminal details come from the terminal client and are kept per tab (selecting a tab
// again shows the same widget); the account and about panes are built anew each time
// they are selected. A change of the UI language builds the sidebar, the panes and the
// remote desktops view again in the new language.
#include <QPointer>
#include <QUuid>
#include <QWidget>
#include <functional>
#include <map>
#include <utility>

#include "panel/PanelPages.hpp"
#include "mainwindow/SplitModel.hpp"

class AgentState;
class QScrollArea;
class QSplitter;
class QStackedWidget;
class QVBoxLayout;
class Sidebar;

// The account's other desktops ("控制其他电脑") come from the state's remotes view
// factory; without one that row is disabled.
struct MainWindowServices {
  // The host page's and the about pane's services (clipboard, URL opener, defaults, ...).
  PanelServices panel;
};

class MainWindowView : public QWidget {
  Q_OBJECT
 public:
  // Low enough for a 1024x600 screen with its panel and the window's title bar, and for
  // a 1024x768 screen turned upright (768 wide), where a tiling compositor gives the
  // window no more than the screen's width.
  static constexpr QSize kMinimumSize{640, 480};
  static constexpr int kSidebarMin = 210;
  static constexpr int kSidebarIdeal = 230;
  static constexpr int kSidebarMax = 320;

  MainWindowView(AgentState& state, MainWindowServices services, QWidget* parent = nullptr);
  ~MainWindowView() override;

  SplitModel& model() { return model_; }
  Sidebar* sidebar() const { return sidebar_; }
  QSplitter* splitter() const { return splitter_; }
  QStackedWidget* detail() const { return detail_; }
  // The widget the detail column shows now.
  QWidget* currentDetail() const;
  // The home page's scroll area.
  QScrollArea* homeScroll() const { return home_; }
  // The new-connection sheet while it is open, else null.
  QWidget* newConnectionSheet() const { return sheet_.data(); }

 protected:
  void changeEvent(QEvent* event) override;
  void showEvent(QShowEvent* event) override;

 private:
  void showSelection();
  void showTerminal(const QUuid& id);
  QWidget* primaryDetail(const QUuid& id);
  QWidget* secondDetail(const QUuid& primary, const QUuid& partner);
  void mountTerminal(QWidget* content);
  void park(QWidget* widget);
  void dropGoneTabs();
  void presentSheet();

  struct SplitView {
    QPointer<QSplitter> splitter;
    QUuid partner;
    bool vertical = false;
  };

  AgentState& state_;
  MainWindowServices services_;
  SplitModel model_;
  QSplitter* splitter_;
  Sidebar* sidebar_;
  QStackedWidget* detail_;
  QScrollArea* home_;
  QWidget* remotes_ = nullptr;
  QWidget* ended_;
  QWidget* terminalPage_;
  QVBoxLayout* terminalLayout_;
  QWidget* parking_;  // hidden holder of the details not on screen
  QPointer<QWidget> mounted_;
  QPointer<QWidget> pane_;  // the account or about pane on screen
  std::map<QUuid, QPointer<QWidget>> primaries_;
  std::map<std::pair<QUuid, QUuid>, QPointer<QWidget>> seconds_;
  std::map<QUuid, SplitView> splits_;
  QPointer<QWidget> sheet_;
};
