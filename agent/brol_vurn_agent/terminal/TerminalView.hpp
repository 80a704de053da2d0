#pragma once
// The terminal-emulator view: paints a TerminalEmulator on a cell grid and turns keys,
// mouse and pastes into input for the program behind it. What it cannot decide itself it
// asks its delegate: where input goes, what a title or size change means, whether a link
// opens.
//
// Output fed to the view is parsed in slices of a few milliseconds, so that keys and
// painting keep their turn during a flood; only cells that changed are painted again,
// from a cache of glyphs.
#include <QColor>
#include <QFont>
#include <QImage>
#include <QWidget>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "terminal/TerminalEmulator.hpp"

class QScrollBar;
class QLineEdit;
class QTimer;
class TerminalView;

// The callbacks of a terminal view. All are called on the view's thread.
class TerminalViewDelegate {
 public:
  virtual ~TerminalViewDelegate() = default;
  virtual void sizeChanged(TerminalView& source, int newCols, int newRows) {}
  virtual void setTerminalTitle(TerminalView& source, const QString& title) {}
  virtual void hostCurrentDirectoryUpdate(TerminalView& source, const QString& directory) {}
  // Bytes for the program: keys, pastes, mouse reports, replies to queries.
  virtual void send(TerminalView& source, std::string_view data) {}
  // The visible part moved: 0 shows the oldest scroll-back, 1 the live screen.
  virtual void scrolled(TerminalView& source, double position) {}
  // The user clicked a link (http, https or mailto only).
  virtual void requestOpenLink(TerminalView& source, const QString& link, const QString& params) {}
  virtual void bell(TerminalView& source) {}
  // The program asked to put text on the clipboard (OSC 52, at most 1 MiB of UTF-8).
  virtual void clipboardCopy(TerminalView& source, const QByteArray& content) {}
};

// The settings a view needs, as plain values.
struct TerminalViewOptions {
  QColor foreground = QColor(235, 235, 235);
  QColor background = Qt::black;
  QColor caret = QColor(51, 255, 102);
  QFont font;  // a fixed-pitch font; the default is the system's fixed font
  bool mouseReporting = true;  // programs that track the mouse get its events
  bool optionAsMeta = true;    // Alt sends ESC before the key
};

class TerminalView : public QWidget, private TerminalEmulator::Client {
  Q_OBJECT

 public:
  explicit TerminalView(QWidget* parent = nullptr);
  // A view with a frame (its size follows any layout it is put in later).
  explicit TerminalView(const QRect& frame, QWidget* parent = nullptr);
  ~TerminalView() override;

  void setDelegate(TerminalViewDelegate* delegate) { delegate_ = delegate; }
  TerminalViewDelegate* delegate() const { return delegate_; }

  void setOptions(const TerminalViewOptions& options);
  const TerminalViewOptions& options() const { return options_; }
  void setNativeForegroundColor(const QColor& color);
  void setNativeBackgroundColor(const QColor& color);
  void setCaretColor(const QColor& color);
  void setTerminalFont(const QFont& font);
  void setAllowMouseReporting(bool allow);
  void setOptionAsMetaKey(bool on);

  // Program output, parsed soon after.
  void feed(std::string_view bytes);
  // Parses all fed output now.
  void processPendingOutput();
  size_t pendingOutputBytes() const;
  // Sends text to the program as if typed.
  void send(std::string_view text);

  // Characters drawn underlined over the cells without being written into the screen
  // (the predicted echo of a mosh window), and where the cursor shows meanwhile (none:
  // where the screen has it). Replaces the previous overlay.
  void setOverlay(std::vector<TerminalOverlayCell> cells, std::optional<TextPos> cursor = std::nullopt);
  const std::vector<TerminalOverlayCell>& overlay() const;
  // A line as it is shown: the screen's text with the overlay over it.
  std::string shownLineText(int64_t line) const;

  TerminalEmulator& terminal() { return *emulator_; }
  const TerminalEmulator& terminal() const { return *emulator_; }
  int cols() const { return emulator_->cols(); }
  int rows() const { return emulator_->rows(); }
  // The cell grid's rectangle in widget coordinates.
  QRect gridRect() const;
  QSize cellSize() const;
  // Whether there is scroll-back to look at, and where the view is in it (0 … 1).
  bool canScroll() const;
  double scrollPosition() const;
  void scrollToBottom();
  // Scrolls by whole lines; negative is towards the oldest.
  void scrollLines(int lines);
  // The text position at a point of the widget (the nearest cell boundary for `boundary`).
  TextPos positionAt(QPoint point, bool boundary) const;

  void showFindBar();
  void hideFindBar();
  bool findNext(const QString& text, bool backward);

  void copySelection();
  void pasteClipboard();
  void pasteSelection();

 protected:
  bool event(QEvent* e) override;
  void paintEvent(QPaintEvent* e) override;
  void resizeEvent(QResizeEvent* e) override;
  void keyPressEvent(QKeyEvent* e) override;
  void inputMethodEvent(QInputMethodEvent* e) override;
  void mousePressEvent(QMouseEvent* e) override;
  void mouseMoveEvent(QMouseEvent* e) override;
  void mouseReleaseEvent(QMouseEvent* e) override;
  void mouseDoubleClickEvent(QMouseEvent* e) override;
  void wheelEvent(QWheelEvent* e) override;
  void focusInEvent(QFocusEvent* e) override;
  void focusOutEvent(QFocusEvent* e) override;
  bool focusNextPrevChild(bool next) override;

  // How much fed output still waits to be parsed; called after every slice.
  virtual void pendingOutputChanged(size_t pendingBytes) {}

 private:
  struct Impl;

  // TerminalEmulator::Client
  void output(std::string_view bytes) override;
  void titleChanged(const std::string& title) override;
  void currentDirectoryChanged(const std::string& url) override;
  void clipboardCopy(std::string_view text) override;
  void bell() override;

  void init(const QRect& frame);
  void parseSlice();
  void scheduleRepaint();
  void collectDamage();
  void relayout();
  void updateScrollBar();
  void followOutput();
  void renderRow(int viewRow, int from, int to);
  QImage cursorPatch(QPoint* at);
  void renderDirtyRows();
  bool obscured(const QRect& r) const;
  bool paintDirect(const QRegion& region);
  void painted();
  TextPos shownCursor() const;
  void markLinesDirty(const std::vector<TerminalOverlayCell>& cells);
  void markAllDirty();
  void markCellsDirty(int viewRow, int from, int to);
  bool reportingMouse(Qt::KeyboardModifiers mods) const;
  void reportMouse(QMouseEvent* e, int button, bool pressed);
  void openLinkAt(TextPos pos);
  void selectionFinished();
  void typed();

  std::unique_ptr<TerminalEmulator> emulator_;
  std::unique_ptr<Impl> d_;
  TerminalViewDelegate* delegate_ = nullptr;
  TerminalViewOptions options_;
};
