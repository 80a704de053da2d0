#pragma once
// Hosts a session's terminal view: the view fills the pane and gets the keyboard focus
// once it is in a window. The view stays the session's: when the pane goes, the view is
// taken out first, ready for the next pane that shows the same tab.
#include <QPointer>
#include <QWidget>

class TerminalSession;

class TerminalPane : public QWidget {
  Q_OBJECT

 public:
  explicit TerminalPane(TerminalSession* session, QWidget* parent = nullptr);
  ~TerminalPane() override;

  TerminalSession* session() const { return session_.data(); }
  // Applies the session's settings to its view again (after a settings change).
  void refresh();
  // Puts the session's view (back) into this pane, when another pane showed it since.
  void attach();

 private:
  QPointer<TerminalSession> session_;
};
