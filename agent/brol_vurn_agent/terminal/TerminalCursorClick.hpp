#pragma once
// Alt+click (the Option key of other systems) moves the cursor of the program in a
// terminal to the clicked cell, by typing the arrow keys a user would type to get there.
#include <QObject>
#include <QPointer>

class QMouseEvent;
class TerminalView;

// Watches the presses of the primary button on its terminal view, ahead of the view:
// a press that moved the cursor never reaches the view (nor does its release); any
// other press reaches it unchanged. The view owns it; it holds the view weakly.
class OptionClickCursorRecognizer final : public QObject {
 public:
  explicit OptionClickCursorRecognizer(TerminalView* view);
  TerminalView* terminalView() const;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  QPointer<QWidget> terminalView_;
  bool swallowRelease_ = false;
};

// True when it sent cursor keys to the program for this press, false when it did
// nothing. Its bounds are the cell grid's rectangle.
bool handleOptionClickCursor(TerminalView& view, const QMouseEvent& event);
