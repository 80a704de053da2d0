#pragma once
// One terminal tab as the main window shows it: a toolbar (state, title, snippets,
// search, font size, appearance, split and close), the reconnect bar while the tab's
// child has ended, and the tab's terminal view filling the rest.
//
// Everything shown comes from the session, the shared settings and the script store;
// the widget follows their change signals, and builds its bars again when the UI
// language changes. Its shortcuts are those of the terminal views (Ctrl+Shift where
// other systems use the command key) and work while the keyboard focus is inside this
// tab, so of two panes the focused one takes them.
//
// Main thread only.
#include <QKeySequence>
#include <QPointer>
#include <QWidget>

#include <functional>
#include <memory>

#include "BrolvaneSync/SyncRecords.hpp"

class ElidedLabel;
class QLabel;
class QMenu;
class QShortcut;
class QToolButton;
class QPushButton;
class ScriptStore;
class TerminalPane;
class TerminalSession;
class TerminalSettings;

class TerminalDetail : public QWidget {
  Q_OBJECT

 public:
  // Asks the main window to split this tab; `vertical`: the new pane below, else to the
  // right.
  using SplitAction = std::function<void(bool vertical)>;

  // `onSplit` empty: neither split button nor split shortcut (the second pane of a
  // split).
  TerminalDetail(TerminalSession* session, std::shared_ptr<TerminalSettings> settings,
                 std::shared_ptr<ScriptStore> scripts, std::function<void()> onClose, SplitAction onSplit = {},
                 QWidget* parent = nullptr);
  ~TerminalDetail() override;

  TerminalSession* session() const { return session_.data(); }
  TerminalPane* pane() const { return pane_; }
  QWidget* toolbar() const { return toolbar_; }
  // Shown while the session's child has ended.
  QWidget* reconnectBar() const { return reconnectBar_; }
  // The snippet menu's button (hidden without scripts) and its menu.
  QToolButton* snippetButton() const { return snippetButton_; }
  QMenu* snippetMenu() const { return snippetMenu_; }
  QToolButton* appearanceButton() const { return appearanceButton_; }
  QMenu* appearanceMenu() const { return appearanceMenu_; }

  // The snippet menu's choice: types the script's content into the terminal, exactly as
  // stored, when the session is live; otherwise nothing.
  void runSnippet(const SyncUuid& scriptId);
  // The "重连" button: starts the session's program again when it is still ended and
  // not closed by the user.
  void reconnect();
  // The close and split buttons and shortcuts: onClose / onSplit(vertical), run from the
  // event loop right after (never while this view handles the click or key).
  void requestClose();
  void requestSplit(bool vertical);

  // The shortcuts, as the keyboard reaches them.
  static QKeySequence findShortcut();
  static QKeySequence splitShortcut();
  static QKeySequence splitBelowShortcut();
  static QKeySequence closeShortcut();

 protected:
  void showEvent(QShowEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  QWidget* buildToolbar();
  QWidget* buildReconnectBar();
  QToolButton* toolButton(const QString& symbol, const QString& help, const char* name);
  void refreshSession();
  void refreshSettings();
  void rebuildSnippets();
  void buildAppearanceMenu();
  void refreshAppearanceMenu();
  void changeFontSize(double delta);

  QPointer<TerminalSession> session_;
  std::shared_ptr<TerminalSettings> settings_;
  std::shared_ptr<ScriptStore> scripts_;
  std::function<void()> onClose_;
  SplitAction onSplit_;

  QWidget* toolbar_ = nullptr;
  QLabel* stateIcon_ = nullptr;
  ElidedLabel* title_ = nullptr;
  QToolButton* snippetButton_ = nullptr;
  QMenu* snippetMenu_ = nullptr;
  QLabel* fontSize_ = nullptr;
  QToolButton* appearanceButton_ = nullptr;
  QMenu* appearanceMenu_ = nullptr;
  QWidget* reconnectBar_ = nullptr;
  QWidget* reconnectDivider_ = nullptr;
  TerminalPane* pane_ = nullptr;
};
