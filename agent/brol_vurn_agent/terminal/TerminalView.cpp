/*
 * Shows a terminal emulator in a Qt widget and turns keys, mouse and clipboard into input for the
 * program. Output given to feed() is queued, parsed into the emulator in short slices and
 * collected as damage: dirty columns per row and a pixel region. The dirty cells are rendered into
 * a backing image, which paintDirect() or paintEvent() copies to the window before drawing the
 * cursor on top. Positions are absolute line numbers; subtracting viewTop gives the row in the
 * view, and `following` ties viewTop to the live screen. Rendering must come before the cursor
 * patch, which is cut from the finished image.
 */
#include "TerminalView.hpp"

#include <QAbstractNativeEventFilter>
#include <QApplication>
#include <QBackingStore>
#include <QClipboard>
#include <QElapsedTimer>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QImage>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPainter>
#include <QScrollBar>
#include <QStyle>
#include <QTimer>
#include <QToolButton>
#include <QUrl>
#include <qpa/qwindowsysteminterface.h>

#include <algorithm>
#include <cstring>
#include <deque>

#include <xcb/xcb.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "terminal/TerminalGlyphCache.hpp"

namespace {

constexpr qint64 kSliceNs = 6'000'000;  // parse for at most this long before yielding
// The clock is read only between chunks, so a slice can overrun its time by what one chunk takes.
constexpr size_t kParseChunk = 16 * 1024;
constexpr int kFrameMs = 16;            // paint at most this often while output floods in
constexpr int kWheelLines = 3;
constexpr size_t kImmediateBytes = 4096;
constexpr int kSettleMs = 2;  // after a paint, when the server has surely taken it

// Forces the alpha byte to 0xFF whatever the colour's own alpha, since the cells are copied to the
// window as opaque pixels.
uint32_t toRgb(const QColor& c) { return 0xFF000000u | (c.rgb() & 0xFFFFFFu); }

// Rounded division by 255 without a divide, exact for products up to 255 × 255. For x = 32640 (128
// × 255): 32768 + 128 = 32896, and shifted right by 8 that is 128.
inline uint32_t div255(uint32_t x) { return (x + 128 + ((x + 128) >> 8)) >> 8; }

// The two weights add up to 255, so coverage 0 gives exactly `bg` and coverage 255 exactly `fg`.
inline uint32_t blend(uint32_t bg, uint32_t fg, uint32_t a) {
  const uint32_t na = 255 - a;
  const uint32_t r = div255(((fg >> 16) & 0xFF) * a + ((bg >> 16) & 0xFF) * na);
  const uint32_t g = div255(((fg >> 8) & 0xFF) * a + ((bg >> 8) & 0xFF) * na);
  const uint32_t b = div255((fg & 0xFF) * a + (bg & 0xFF) * na);
  return 0xFF000000u | (r << 16) | (g << 8) | b;
}

// One row of a glyph in the cell's colours: out = bg + (fg − bg) × coverage / 255, four
// pixels at a time where SSE2 is there.
void blendRow(uint32_t* px, const uint8_t* a, int n, uint32_t bg, uint32_t fg) {
  int x = 0;
#if defined(__SSE2__)
  const __m128i zero = _mm_setzero_si128();
  // The colour's four bytes are widened to 16 bits each, so one register holds two whole pixels.
  const __m128i fg16 = _mm_unpacklo_epi8(_mm_set1_epi32(static_cast<int>(fg)), zero);
  const __m128i bg16 = _mm_unpacklo_epi8(_mm_set1_epi32(static_cast<int>(bg)), zero);
  const __m128i full = _mm_set1_epi16(255);
  const __m128i half = _mm_set1_epi16(128);
  auto mix = [&](__m128i cover) {
    // The weights add up to 255, so a lane reaches at most 65025, and 65407 after both rounding
    // steps: it fits 16 unsigned bits, which is why the shifts are logical ones.
    __m128i t = _mm_add_epi16(_mm_mullo_epi16(fg16, cover), _mm_mullo_epi16(bg16, _mm_sub_epi16(full, cover)));
    t = _mm_add_epi16(t, half);
    return _mm_srli_epi16(_mm_add_epi16(t, _mm_srli_epi16(t, 8)), 8);
  };
  for (; x + 4 <= n; x += 4) {
    uint32_t four;
    // memcpy reads the four coverage bytes without requiring `a + x` to be aligned.
    std::memcpy(&four, a + x, 4);
    __m128i cover = _mm_cvtsi32_si128(static_cast<int>(four));
    // Coverage bytes a b c d become aabbccdd here and aaaabbbbccccdddd on the next line, one copy
    // for each channel of a pixel. Alpha mixes 0xFF with 0xFF and so stays opaque.
    cover = _mm_unpacklo_epi8(cover, cover);
    cover = _mm_unpacklo_epi16(cover, cover);  // each coverage byte four times
    const __m128i lo = mix(_mm_unpacklo_epi8(cover, zero));
    const __m128i hi = mix(_mm_unpackhi_epi8(cover, zero));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(px + x), _mm_packus_epi16(lo, hi));
  }
#endif
  // Takes the last n % 4 pixels, or the whole row without SSE2. blend() rounds just as the vector
  // code does, so no seam shows between the two parts.
  for (; x < n; ++x) px[x] = blend(bg, fg, a[x]);
}

// Alt is passed on only when it acts as Meta. Otherwise it is dropped here, and the character Qt
// made of the key combination is sent as plain text.
VTermModifier vtermMods(Qt::KeyboardModifiers mods, bool altIsMeta) {
  int m = VTERM_MOD_NONE;
  if (mods & Qt::ShiftModifier) m |= VTERM_MOD_SHIFT;
  if (mods & Qt::ControlModifier) m |= VTERM_MOD_CTRL;
  if (altIsMeta && (mods & Qt::AltModifier)) m |= VTERM_MOD_ALT;
  return static_cast<VTermModifier>(m);
}

// Finds libvterm's key for a Qt key that is not sent as a character; none tells the caller to go
// on with the key's character. Keypad digits and signs count only when Qt marks the press as
// coming from the keypad, so the main digit row still types characters.
std::optional<VTermKey> specialKey(int key, bool keypad) {
  switch (key) {
    case Qt::Key_Return:
      return VTERM_KEY_ENTER;
    case Qt::Key_Enter:
      return keypad ? VTERM_KEY_KP_ENTER : VTERM_KEY_ENTER;
    case Qt::Key_Tab:
    // Qt reports Shift+Tab as Backtab; the Shift in the modifiers still tells the two apart.
    case Qt::Key_Backtab:
      return VTERM_KEY_TAB;
    case Qt::Key_Backspace:
      return VTERM_KEY_BACKSPACE;
    case Qt::Key_Escape:
      return VTERM_KEY_ESCAPE;
    case Qt::Key_Up:
      return VTERM_KEY_UP;
    case Qt::Key_Down:
      return VTERM_KEY_DOWN;
    case Qt::Key_Left:
      return VTERM_KEY_LEFT;
    case Qt::Key_Right:
      return VTERM_KEY_RIGHT;
    case Qt::Key_Insert:
      return VTERM_KEY_INS;
    case Qt::Key_Delete:
      return VTERM_KEY_DEL;
    case Qt::Key_Home:
      return VTERM_KEY_HOME;
    case Qt::Key_End:
      return VTERM_KEY_END;
    case Qt::Key_PageUp:
      return VTERM_KEY_PAGEUP;
    case Qt::Key_PageDown:
      return VTERM_KEY_PAGEDOWN;
    default:
      break;
  }
  // Function keys are numbered from 1, so F5 gives VTERM_KEY_FUNCTION(5).
  if (key >= Qt::Key_F1 && key <= Qt::Key_F35) return static_cast<VTermKey>(VTERM_KEY_FUNCTION(key - Qt::Key_F1 + 1));
  if (keypad) {
    // Both enumerations list the digits in order, so Key_7 becomes VTERM_KEY_KP_0 + 7.
    if (key >= Qt::Key_0 && key <= Qt::Key_9) return static_cast<VTermKey>(VTERM_KEY_KP_0 + (key - Qt::Key_0));
    switch (key) {
      case Qt::Key_Asterisk:
        return VTERM_KEY_KP_MULT;
      case Qt::Key_Plus:
        return VTERM_KEY_KP_PLUS;
      case Qt::Key_Comma:
        return VTERM_KEY_KP_COMMA;
      case Qt::Key_Minus:
        return VTERM_KEY_KP_MINUS;
      case Qt::Key_Period:
        return VTERM_KEY_KP_PERIOD;
      case Qt::Key_Slash:
        return VTERM_KEY_KP_DIVIDE;
      case Qt::Key_Equal:
        return VTERM_KEY_KP_EQUAL;
      default:
        break;
    }
  }
  return std::nullopt;
}

// Ctrl and Shift together are the view's and the window's own shortcuts (where other
// systems use the command key); Ctrl alone belongs to the program.
bool isViewShortcut(Qt::KeyboardModifiers mods) {
  return (mods & Qt::ControlModifier) && (mods & Qt::ShiftModifier);
}

bool isOpenableLink(const QString& text) {
  const QUrl url(text, QUrl::StrictMode);
  if (!url.isValid()) return false;
  const QString scheme = url.scheme().toLower();
  if (scheme == QLatin1String("http") || scheme == QLatin1String("https")) return !url.host().isEmpty();
  return scheme == QLatin1String("mailto") && !url.path().isEmpty();
}

// Enter goes forwards, Shift+Enter backwards, Escape closes the bar.
class FindKeys final : public QObject {
 public:
  // The line edit is the parent, so the filter is destroyed together with the widget it watches.
  FindKeys(TerminalView* view, QLineEdit* edit) : QObject(edit), view_(view), edit_(edit) {}
  bool eventFilter(QObject* obj, QEvent* e) override {
    if (e->type() != QEvent::KeyPress) return false;
    auto* k = static_cast<QKeyEvent*>(e);
    if (k->key() == Qt::Key_Return || k->key() == Qt::Key_Enter) {
      view_->findNext(edit_->text(), (k->modifiers() & Qt::ShiftModifier) != 0);
      // Returning true keeps the key from the line edit, which would otherwise handle Enter itself
      // as well.
      return true;
    }
    if (k->key() == Qt::Key_Escape) {
      view_->hideFindBar();
      return true;
    }
    return false;
  }

 private:
  TerminalView* view_;
  QLineEdit* edit_;
};

// Qt queues the key events it reads from the X server and delivers them after the rest
// of the batch, once its own requests of the key (the window's user time) have gone to
// the server: the program behind a view got a typed key about 0.1 ms late. A key press
// for the window of the focused view, with no earlier event still queued (the order
// stays), is delivered as it is read. Synchronous delivery holds for that key alone:
// the usual queueing comes back as soon as the view takes the key, at the next X event,
// and, for a key that never reaches the view (an input method took it), once Qt has
// handled the X events read with it (a call posted for then), so that nothing else of
// the process is delivered synchronously after it.
class ImmediateKeys final : public QAbstractNativeEventFilter {
 public:
  // Installed once, by the first view on X11.
  static void install() {
    // One filter serves all views of the process; later views find it installed and return here.
    if (installed_ != nullptr) return;
    installed_ = new ImmediateKeys;
    QCoreApplication::instance()->installNativeEventFilter(installed_);
  }
  static ImmediateKeys* installed() { return installed_; }

  bool nativeEventFilter(const QByteArray& type, void* message, qintptr*) override {
    settle();
    if (type != "xcb_generic_event_t") return false;
    const auto* event = static_cast<const xcb_generic_event_t*>(message);
    // The top bit of the response type only marks events sent by another client, so it is masked
    // off before the comparison.
    if ((event->response_type & 0x7f) != XCB_KEY_PRESS) return false;
    QWidget* focus = QApplication::focusWidget();
    if (qobject_cast<TerminalView*>(focus) == nullptr || QWindowSystemInterface::windowSystemEventsQueued() != 0) return false;
    const QWidget* window = focus->window();
    // winId() would create a native window for a widget that has none yet, so the attribute is
    // tested first.
    if (!window->testAttribute(Qt::WA_WState_Created) ||
        window->winId() != reinterpret_cast<const xcb_key_press_event_t*>(event)->event)
      return false;
    QWindowSystemInterface::setSynchronousWindowSystemEvents(true);
    immediate_ = true;
    QMetaObject::invokeMethod(QCoreApplication::instance(), [] { installed_->settle(); }, Qt::QueuedConnection);
    // Qt still has to handle the X event itself; the filter only changes how the resulting key
    // event is delivered.
    return false;
  }

  // Back to queued delivery.
  void settle() {
    // Makes repeated calls cheap, and leaves Qt's process-wide setting alone unless this filter
    // was the one to change it.
    if (!immediate_) return;
    immediate_ = false;
    QWindowSystemInterface::setSynchronousWindowSystemEvents(false);
  }

 private:
  static inline ImmediateKeys* installed_ = nullptr;
  bool immediate_ = false;
};

}  // namespace

// The view's own state. Fields that name a line (viewTop, the selection, the overlay) use the
// emulator's absolute numbering over scrollback and screen, while viewDirty is indexed by row of
// the view. Fields shared by parsing and painting have no lock: everything here runs on the
// widget's thread.
struct TerminalView::Impl {
  TerminalGlyphCache glyphs;
  // Exactly columns × rows cells large and without the cursor, so moving the cursor needs no cell
  // rendered again.
  QImage backing;
  QScrollBar* scrollBar = nullptr;
  QWidget* findBar = nullptr;
  QLineEdit* findEdit = nullptr;

  // Blocks of output in the order they were fed. A deque keeps the reference to its front valid
  // when feed() appends during a parse.
  std::deque<std::string> pending;
  size_t pendingOffset = 0;  // into pending.front()
  // Bytes still to be parsed, without the part of the front block already consumed.
  size_t pendingBytes = 0;
  // A zero-delay timer is waiting to call parseSlice(); further output just joins the queue.
  bool sliceScheduled = false;
  bool parsing = false;  // inside parseSlice (the program's replies can feed again)

  // Runs while a repaint is held back during a flood of output.
  QTimer* repaintTimer = nullptr;
  // Stays null except on X11; paintDirect() uses that as its platform test.
  QTimer* settleTimer = nullptr;
  QElapsedTimer sinceLastPaint;
  // Pixels of the view that changed and for which no paint has been asked yet.
  QRegion dirtyRegion;

  // The absolute line shown in the first row of the view.
  int64_t viewTop = 0;
  // While true, the view moves along with the live screen; scrolling back turns it off and
  // reaching the bottom turns it on again.
  bool following = true;
  // Per row of the view, the columns [first, second) to render again into `backing`.
  std::vector<std::pair<int, int>> viewDirty;
  // The selection serial seen last; a different one from the emulator means the selection changed.
  uint64_t selectionSerial = 0;
  // The selection as last taken over for rendering, kept so that the rows it leaves can be drawn
  // again without the highlight.
  std::optional<TerminalEmulator::Match> shownSelection;
  // Where the cursor was last drawn, two cells wide to cover a wide character.
  QRect cursorRect;
  bool focused = false;

  // mouse
  bool selecting = false;
  // 1 selects by character, 2 by word, 3 by line.
  int clickCount = 0;
  QElapsedTimer lastClick;
  QPoint lastClickPos;
  int heldButtons = 0;  // buttons reported to the program
  // The last match found, from which the next search goes on.
  std::optional<TerminalEmulator::Match> findMatch;

  // Characters shown, underlined, in place of the emulator's own at their positions.
  std::vector<TerminalOverlayCell> overlay;
  // When set, the cursor is shown here and not where the emulator has it.
  std::optional<TextPos> overlayCursor;

  uint32_t palette[256] = {};
  uint32_t fg = 0, bg = 0, caret = 0;
  // Holds a line read from the scrollback, or a copy of a screen line that the overlay changes;
  // reused from row to row.
  TerminalLine scratch;
  // Set while updateScrollBar() moves the bar, so that its valueChanged signal is not taken for
  // the user's scrolling.
  bool settingScrollBar = false;
};

TerminalView::TerminalView(QWidget* parent) : QWidget(parent) { init(QRect(0, 0, 800, 500)); }

TerminalView::TerminalView(const QRect& frame, QWidget* parent) : QWidget(parent) { init(frame); }

// Defined here because destroying `d_` needs the complete Impl, which only this file has.
TerminalView::~TerminalView() = default;

// The emulator and the font must be set up before the geometry, since relayout() divides by the
// cell size and compares with the emulator's grid. The 24 × 80 grid lasts only until relayout()
// fits it to the frame.
void TerminalView::init(const QRect& frame) {
  d_ = std::make_unique<Impl>();
  emulator_ = std::make_unique<TerminalEmulator>(24, 80, static_cast<TerminalEmulator::Client*>(this));
  for (int i = 0; i < 256; ++i) {
    uint8_t r, g, b;
    // The 256 colours are read once here, so that renderRow() can look them up in a plain array
    // for each cell.
    emulator_->paletteColor(i, r, g, b);
    d_->palette[i] = 0xFF000000u | (r << 16) | (g << 8) | b;
  }
  options_.font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
  d_->glyphs.setFont(options_.font);
  d_->fg = toRgb(options_.foreground);
  d_->bg = toRgb(options_.background);
  d_->caret = toRgb(options_.caret);

  setFocusPolicy(Qt::StrongFocus);
  // paintEvent() covers its whole region itself, grid and margins, so Qt need not erase the
  // background first.
  setAttribute(Qt::WA_OpaquePaintEvent);
  // Without this attribute Qt sends the widget no input method events.
  setAttribute(Qt::WA_InputMethodEnabled);
  setCursor(Qt::IBeamCursor);

  d_->scrollBar = new QScrollBar(Qt::Vertical, this);
  d_->scrollBar->setObjectName(QStringLiteral("terminalScrollBar"));
  d_->scrollBar->setFocusPolicy(Qt::NoFocus);
  d_->scrollBar->setCursor(Qt::ArrowCursor);
  connect(d_->scrollBar, &QScrollBar::valueChanged, this, [this](int value) {
    if (d_->settingScrollBar) return;
    const int64_t first = emulator_->altScreen() ? emulator_->screenTop() : emulator_->firstLine();
    d_->viewTop = first + value;
    // Dragging the bar to its lower end makes the view follow new output again.
    d_->following = d_->viewTop >= emulator_->screenTop();
    markAllDirty();
    update();
    if (delegate_ != nullptr) delegate_->scrolled(*this, scrollPosition());
  });

  d_->repaintTimer = new QTimer(this);
  d_->repaintTimer->setSingleShot(true);
  connect(d_->repaintTimer, &QTimer::timeout, this, [this] { scheduleRepaint(); });
  // Started now because scheduleRepaint() reads the elapsed time before any paint has happened.
  d_->sinceLastPaint.start();

  // The X11 backing store, before painting over pixels it has handed to the server, waits
  // for the server to have read them (a round trip). Waiting a moment after each paint,
  // while nothing else is to be done, keeps that round trip out of the next key's echo.
  if (QGuiApplication::platformName() == QLatin1String("xcb")) {
    d_->settleTimer = new QTimer(this);
    d_->settleTimer->setSingleShot(true);
    d_->settleTimer->setTimerType(Qt::PreciseTimer);
    ImmediateKeys::install();
    connect(d_->settleTimer, &QTimer::timeout, this, [this] {
      QBackingStore* store = backingStore();
      if (store == nullptr || !isVisible()) return;
      const QRegion grid(QRect(mapTo(window(), QPoint(0, 0)), gridRect().size()));
      // Nothing is drawn between these two calls; they are made only so that the store does its
      // waiting now.
      store->beginPaint(grid);
      store->endPaint();
    });
  }

  // The find bar, at the top right above the text.
  d_->findBar = new QWidget(this);
  d_->findBar->setObjectName(QStringLiteral("findBar"));
  d_->findBar->setAutoFillBackground(true);
  d_->findBar->setCursor(Qt::ArrowCursor);
  auto* layout = new QHBoxLayout(d_->findBar);
  layout->setContentsMargins(6, 4, 6, 4);
  layout->setSpacing(4);
  d_->findEdit = new QLineEdit(d_->findBar);
  d_->findEdit->setObjectName(QStringLiteral("findEdit"));
  d_->findEdit->setMinimumWidth(180);
  d_->findEdit->installEventFilter(new FindKeys(this, d_->findEdit));
  auto button = [&](const char* name, const QString& symbol) {
    auto* b = new QToolButton(d_->findBar);
    b->setObjectName(QLatin1String(name));
    b->setText(symbol);
    b->setAutoRaise(true);
    // A click on a button leaves the keyboard focus in the line edit, so typing and Enter go on
    // working there.
    b->setFocusPolicy(Qt::NoFocus);
    layout->addWidget(b);
    return b;
  };
  layout->addWidget(d_->findEdit);
  connect(button("findPrevious", QStringLiteral("\u2191")), &QToolButton::clicked, this,
          [this] { findNext(d_->findEdit->text(), true); });
  connect(button("findNext", QStringLiteral("\u2193")), &QToolButton::clicked, this,
          [this] { findNext(d_->findEdit->text(), false); });
  connect(button("findClose", QStringLiteral("\u00d7")), &QToolButton::clicked, this, [this] { hideFindBar(); });
  d_->findBar->hide();

  // Qt holds back the resize event of a widget not yet shown, so the layout is also done by hand
  // right after.
  setGeometry(frame);
  relayout();
}

// ---- settings --------------------------------------------------------------------------

void TerminalView::setOptions(const TerminalViewOptions& options) {
  // The colour and font setters return early for an unchanged value, so applying the same options
  // again causes neither a repaint nor a new layout.
  setNativeForegroundColor(options.foreground);
  setNativeBackgroundColor(options.background);
  setCaretColor(options.caret);
  setTerminalFont(options.font);
  setAllowMouseReporting(options.mouseReporting);
  setOptionAsMetaKey(options.optionAsMeta);
}

void TerminalView::setNativeForegroundColor(const QColor& color) {
  if (options_.foreground == color) return;
  options_.foreground = color;
  d_->fg = toRgb(color);
  markAllDirty();
  update();
}

void TerminalView::setNativeBackgroundColor(const QColor& color) {
  if (options_.background == color) return;
  options_.background = color;
  d_->bg = toRgb(color);
  markAllDirty();
  update();
}

void TerminalView::setCaretColor(const QColor& color) {
  if (options_.caret == color) return;
  options_.caret = color;
  d_->caret = toRgb(color);
  // Only the cursor patch uses this colour and each paint builds it anew, so no cell has to be
  // marked dirty.
  update();
}

void TerminalView::setTerminalFont(const QFont& font) {
  if (options_.font == font && d_->glyphs.font() == font) return;
  options_.font = font;
  d_->glyphs.setFont(font);
  // A new cell size changes how many rows and columns fit, so the grid is fitted before anything
  // is drawn with the new glyphs.
  relayout();
  markAllDirty();
  update();
}

void TerminalView::setAllowMouseReporting(bool allow) { options_.mouseReporting = allow; }

void TerminalView::setOptionAsMetaKey(bool on) { options_.optionAsMeta = on; }

// ---- output ----------------------------------------------------------------------------

void TerminalView::feed(std::string_view bytes) {
  if (bytes.empty()) return;
  // The bytes are copied, so the caller's buffer is not needed after feed() returns.
  d_->pending.emplace_back(bytes);
  d_->pendingBytes += bytes.size();
  // The slice already waiting will take these bytes too.
  if (d_->sliceScheduled) return;
  // A little output (an echo, a prompt) is shown at once; more waits for its slice.
  if (d_->pendingBytes <= kImmediateBytes && !d_->parsing) {
    parseSlice();
    return;
  }
  // A small feed() made from inside parseSlice() comes here as well, so that the emulator's
  // write() is not entered again from within itself. The running loop may still parse those bytes,
  // in which case the timer finds an empty queue.
  d_->sliceScheduled = true;
  QTimer::singleShot(0, this, [this] { parseSlice(); });
}

size_t TerminalView::pendingOutputBytes() const { return d_->pendingBytes; }

// Parses the whole queue now, without a time limit. A slice may have left the front block half
// done: with 16384 of its 40000 bytes consumed, the remaining 23616 are written and subtracted
// from the count.
void TerminalView::processPendingOutput() {
  while (!d_->pending.empty()) {
    const std::string& front = d_->pending.front();
    emulator_->write(std::string_view(front).substr(d_->pendingOffset));
    d_->pendingBytes -= front.size() - d_->pendingOffset;
    d_->pending.pop_front();
    d_->pendingOffset = 0;
  }
  scheduleRepaint();
  pendingOutputChanged(0);
}

// Writes chunks to the emulator until the queue is empty or the time is up, then goes on from a
// zero-delay timer, which lets key and paint events in between. A single 40000-byte block is
// written as 16384, 16384 and 7232 bytes.
void TerminalView::parseSlice() {
  d_->sliceScheduled = false;
  d_->parsing = true;
  QElapsedTimer clock;
  clock.start();
  while (!d_->pending.empty()) {
    const std::string& front = d_->pending.front();
    const size_t n = std::min(front.size() - d_->pendingOffset, kParseChunk);
    emulator_->write(std::string_view(front).substr(d_->pendingOffset, n));
    d_->pendingOffset += n;
    d_->pendingBytes -= n;
    if (d_->pendingOffset == front.size()) {
      d_->pending.pop_front();
      d_->pendingOffset = 0;
    }
    // Tested after the write, so even a slow slice gets at least one chunk done.
    if (clock.nsecsElapsed() >= kSliceNs) break;
  }
  d_->parsing = false;
  // feed() may already have scheduled a slice from inside the loop; a second timer would be one
  // too many.
  if (!d_->pending.empty() && !d_->sliceScheduled) {
    d_->sliceScheduled = true;
    QTimer::singleShot(0, this, [this] { parseSlice(); });
  }
  scheduleRepaint();
  pendingOutputChanged(d_->pendingBytes);
}

// Without a delegate the text is dropped, and empty text is not passed on.
void TerminalView::send(std::string_view text) {
  if (delegate_ != nullptr && !text.empty()) delegate_->send(*this, text);
}

void TerminalView::output(std::string_view bytes) { send(bytes); }

// ---- overlay ---------------------------------------------------------------------------

void TerminalView::markLinesDirty(const std::vector<TerminalOverlayCell>& cells) {
  for (const auto& cell : cells) {
    // Overlay cells on lines scrolled out of the view have no row to mark.
    const int64_t v = cell.pos.line - d_->viewTop;
    if (v >= 0 && v < static_cast<int64_t>(d_->viewDirty.size())) markCellsDirty(static_cast<int>(v), 0, cols());
  }
}

void TerminalView::setOverlay(std::vector<TerminalOverlayCell> cells, std::optional<TextPos> cursor) {
  if (cells == d_->overlay && cursor == d_->overlayCursor) return;
  // The old overlay's lines are marked before it is replaced; otherwise cells it no longer covers
  // would keep showing its characters.
  markLinesDirty(d_->overlay);
  d_->overlay = std::move(cells);
  d_->overlayCursor = cursor;
  markLinesDirty(d_->overlay);
  scheduleRepaint();
}

const std::vector<TerminalOverlayCell>& TerminalView::overlay() const { return d_->overlay; }

// Lays the overlay over a copy of the line, so the emulator's own text is not changed. Cells
// beyond the line's length are left out.
std::string TerminalView::shownLineText(int64_t line) const {
  TerminalLine copy;
  emulator_->readLine(line, copy);
  for (const auto& cell : d_->overlay)
    if (cell.pos.line == line && cell.pos.col >= 0 && cell.pos.col < static_cast<int>(copy.cells.size()))
      copy.cells[static_cast<size_t>(cell.pos.col)].ch = cell.ch;
  return TerminalEmulator::textOf(copy);
}

TextPos TerminalView::shownCursor() const {
  if (d_->overlayCursor) return *d_->overlayCursor;
  const auto cur = emulator_->cursor();
  return {emulator_->screenTop() + cur.row, cur.col};
}

void TerminalView::titleChanged(const std::string& title) {
  if (delegate_ != nullptr) delegate_->setTerminalTitle(*this, QString::fromUtf8(title.data(), static_cast<qsizetype>(title.size())));
}

void TerminalView::currentDirectoryChanged(const std::string& url) {
  if (delegate_ != nullptr)
    delegate_->hostCurrentDirectoryUpdate(*this, QString::fromUtf8(url.data(), static_cast<qsizetype>(url.size())));
}

void TerminalView::clipboardCopy(std::string_view text) {
  if (delegate_ != nullptr) delegate_->clipboardCopy(*this, QByteArray(text.data(), static_cast<qsizetype>(text.size())));
}

void TerminalView::bell() {
  if (delegate_ != nullptr) delegate_->bell(*this);
}

// ---- geometry and scrolling ------------------------------------------------------------

QSize TerminalView::cellSize() const { return {d_->glyphs.cellWidth(), d_->glyphs.cellHeight()}; }

// Whole cells only. Pixels left over to the right and below, and those under the scroll bar, lie
// outside it, and paintEvent() fills them with the background colour.
QRect TerminalView::gridRect() const {
  return QRect(0, 0, emulator_->cols() * d_->glyphs.cellWidth(), emulator_->rows() * d_->glyphs.cellHeight());
}

// Fits the grid to the widget and brings the emulator, the backing image, the dirty rows and the
// scroll bar into step with it. A width of 800 with a 16-pixel bar and 9-pixel cells gives 784 / 9
// = 87 columns and one spare pixel.
void TerminalView::relayout() {
  const int sbw = d_->scrollBar->sizeHint().width();
  d_->scrollBar->setGeometry(width() - sbw, 0, sbw, height());
  const int cw = d_->glyphs.cellWidth();
  const int ch = d_->glyphs.cellHeight();
  // At least one column and one row remain even when the widget is smaller than a cell or not laid
  // out yet.
  const int cols = std::clamp((width() - sbw) / cw, 1, TerminalEmulator::kMaxSize);
  const int rows = std::clamp(height() / ch, 1, TerminalEmulator::kMaxSize);
  const bool changed = cols != emulator_->cols() || rows != emulator_->rows();
  if (changed) emulator_->resize(rows, cols);
  const QSize imageSize(cols * cw, rows * ch);
  if (d_->backing.size() != imageSize) {
    d_->backing = QImage(imageSize, QImage::Format_RGB32);
    markAllDirty();
  }
  // One entry for each row, all dirty. markAllDirty() and renderDirtyRows() rely on this size
  // matching the emulator's rows, so it is set after the resize.
  d_->viewDirty.assign(static_cast<size_t>(rows), {0, cols});
  if (d_->findBar->isVisible()) {
    const QSize hint = d_->findBar->sizeHint();
    d_->findBar->setGeometry(std::max(0, width() - sbw - hint.width() - 4), 4, hint.width(), hint.height());
  }
  followOutput();
  updateScrollBar();
  // Told last, when the view's own state already matches the new size, since the delegate may call
  // back into the view.
  if (changed && delegate_ != nullptr) delegate_->sizeChanged(*this, cols, rows);
}

void TerminalView::resizeEvent(QResizeEvent*) {
  relayout();
  update();
}

// Settles viewTop after the emulator's lines have moved. A following view jumps to the top of the
// live screen; a view scrolled back stays on its line until that line drops out of the scrollback:
// with viewTop 120 and the oldest line now 150, it moves to 150. The alternate screen has nothing
// to scroll back to, so there the view follows.
void TerminalView::followOutput() {
  const int64_t top = emulator_->screenTop();
  const int64_t first = emulator_->altScreen() ? top : emulator_->firstLine();
  if (d_->following || emulator_->altScreen()) {
    d_->following = true;
    if (d_->viewTop != top) markAllDirty();
    d_->viewTop = top;
    return;
  }
  const int64_t clamped = std::clamp(d_->viewTop, first, top);
  if (clamped != d_->viewTop) markAllDirty();
  d_->viewTop = clamped;
  // If the limits have pushed the view down to the live screen, it follows from now on.
  if (d_->viewTop >= top) d_->following = true;
}

void TerminalView::updateScrollBar() {
  const int64_t top = emulator_->screenTop();
  const int64_t first = emulator_->altScreen() ? top : emulator_->firstLine();
  // Both setRange() and setValue() can emit valueChanged, whose handler would move the view and
  // notify the delegate.
  d_->settingScrollBar = true;
  // The range is the number of lines above the live screen and the value the number above the
  // view: first 100, screen top 600 and viewTop 350 give a range of 0 to 500 and a value of 250.
  d_->scrollBar->setRange(0, static_cast<int>(top - first));
  d_->scrollBar->setPageStep(emulator_->rows());
  d_->scrollBar->setValue(static_cast<int>(d_->viewTop - first));
  d_->settingScrollBar = false;
}

bool TerminalView::canScroll() const { return !emulator_->altScreen() && emulator_->scrollbackLines() > 0; }

// 0 at the oldest line and 1 at the live screen. It is also 1 when there is nothing to scroll,
// which avoids a division by zero.
double TerminalView::scrollPosition() const {
  const int64_t top = emulator_->screenTop();
  const int64_t first = emulator_->altScreen() ? top : emulator_->firstLine();
  if (top <= first) return 1.0;
  return static_cast<double>(d_->viewTop - first) / static_cast<double>(top - first);
}

void TerminalView::scrollToBottom() {
  if (d_->following) return;
  // Set before followOutput(), which then makes the move and marks the rows dirty.
  d_->following = true;
  followOutput();
  updateScrollBar();
  update();
  if (delegate_ != nullptr) delegate_->scrolled(*this, 1.0);
}

// Negative counts go towards older lines. Reaching the live screen turns following on again, and
// leaving it turns following off, so that new output does not pull the view away.
void TerminalView::scrollLines(int lines) {
  if (!canScroll() || lines == 0) return;
  const int64_t top = emulator_->screenTop();
  d_->viewTop = std::clamp<int64_t>(d_->viewTop + lines, emulator_->firstLine(), top);
  d_->following = d_->viewTop >= top;
  markAllDirty();
  updateScrollBar();
  update();
  if (delegate_ != nullptr) delegate_->scrolled(*this, scrollPosition());
}

TextPos TerminalView::positionAt(QPoint point, bool boundary) const {
  const int cw = d_->glyphs.cellWidth();
  const int ch = d_->glyphs.cellHeight();
  // Rounds down for points above the view, where plain division would round towards zero: with
  // 20-pixel rows, y = -1 gives row -1 and y = -21 gives row -2. Points below the grid count as
  // the last row.
  const int row = std::min(point.y() >= 0 ? point.y() / ch : -1 - (-point.y() - 1) / ch, emulator_->rows() - 1);
  // With `boundary` the result is the nearest gap between characters, otherwise the cell under the
  // point: with 10-pixel cells, x = 17 gives gap 2 but cell 1. A gap may also lie after the last
  // column.
  int col = boundary ? (std::max(point.x(), 0) + cw / 2) / cw : std::max(point.x(), 0) / cw;
  col = std::clamp(col, 0, boundary ? emulator_->cols() : emulator_->cols() - 1);
  return {d_->viewTop + row, col};
}

// ---- painting --------------------------------------------------------------------------

void TerminalView::markAllDirty() { std::fill(d_->viewDirty.begin(), d_->viewDirty.end(), std::pair(0, cols())); }

// Each row keeps a single span, so two changes apart also take in what lies between: [2, 4) and
// [10, 12) become [2, 12). The row must lie within the view; the callers check that.
void TerminalView::markCellsDirty(int viewRow, int from, int to) {
  auto& span = d_->viewDirty[static_cast<size_t>(viewRow)];
  if (span.first >= span.second) {
    span = {from, to};
  } else {
    span = {std::min(span.first, from), std::max(span.second, to)};
  }
}

// Takes the emulator's damage into the rows of the view and the region to repaint.
void TerminalView::collectDamage() {
  // Remembered before followOutput() can move the view, to tell afterwards whether the rows show
  // other lines.
  const int64_t oldTop = d_->viewTop;
  const TerminalEmulator::Damage damage = emulator_->takeDamage();
  followOutput();
  const int rows = emulator_->rows();
  const int cols = emulator_->cols();
  const int cw = d_->glyphs.cellWidth();
  const int ch = d_->glyphs.cellHeight();
  if (oldTop != d_->viewTop) markAllDirty();
  if (damage.any) {
    const int64_t screenTop = emulator_->screenTop();
    for (int r = 0; r < static_cast<int>(damage.rows.size()); ++r) {
      const auto [from, to] = damage.cells[static_cast<size_t>(r)];
      if (!damage.rows[static_cast<size_t>(r)] || from >= to) continue;
      const int64_t v = screenTop + r - d_->viewTop;
      // a cell beside a changed one may have held the other half of a wide character
      if (v >= 0 && v < rows) markCellsDirty(static_cast<int>(v), std::max(0, from - 1), std::min(cols, to + 1));
    }
  }
  if (damage.linesScrolledOff > 0 || damage.scrollbackErased || oldTop != d_->viewTop) updateScrollBar();
  if (d_->selectionSerial != emulator_->selectionSerial()) {
    d_->selectionSerial = emulator_->selectionSerial();
    auto markRange = [&](const std::optional<TerminalEmulator::Match>& m) {
      if (!m) return;
      for (int64_t l = m->start.line; l <= m->end.line; ++l) {
        const int64_t v = l - d_->viewTop;
        if (v >= 0 && v < rows) markCellsDirty(static_cast<int>(v), 0, cols);
      }
    };
    // Marks the old range as well as the new one, or rows no longer selected would keep their
    // highlight.
    markRange(d_->shownSelection);
    d_->shownSelection = emulator_->selection();
    markRange(d_->shownSelection);
  }
  // The spans stay in viewDirty until renderDirtyRows() clears them; here they only give the
  // pixels that need painting.
  for (int v = 0; v < rows; ++v) {
    const auto [from, to] = d_->viewDirty[static_cast<size_t>(v)];
    if (from < to) d_->dirtyRegion += QRect(from * cw, v * ch, (to - from) * cw, ch);
  }
  // The cursor is drawn over the cells: its old and new places need painting (also when
  // it stays but changes its look).
  const TextPos cur = shownCursor();
  const int64_t v = cur.line - d_->viewTop;
  QRect cursorRect;
  if (v >= 0 && v < rows) cursorRect = QRect(cur.col * cw, static_cast<int>(v) * ch, 2 * cw, ch);
  if (cursorRect != d_->cursorRect || damage.any) {
    d_->dirtyRegion += d_->cursorRect;
    d_->dirtyRegion += cursorRect;
  }
  // The two-cell cursor rectangle can reach past the last column; paintDirect() needs a region
  // inside the grid.
  d_->dirtyRegion &= gridRect();
}

// Decides when collected changes reach the screen. They are painted at once if the last paint is a
// frame old, handed to Qt's update() if no output is waiting, and otherwise held back by the
// timer, so that a flood of output is parsed rather than painted again and again.
void TerminalView::scheduleRepaint() {
  collectDamage();
  // A program that wants every movement (mode 1003) gets moves without a button too.
  const bool everyMove = emulator_->mouseMode() == TerminalEmulator::MouseMode::Move;
  if (hasMouseTracking() != everyMove) setMouseTracking(everyMove);
  if (d_->dirtyRegion.isEmpty()) return;
  const qint64 since = d_->sinceLastPaint.elapsed();
  if (since >= kFrameMs && isVisible()) {
    // Nothing painted for a frame: paint now, which is what a typed key waits for.
    d_->repaintTimer->stop();
    // Taken out before painting, because paintEvent() itself works on dirtyRegion.
    const QRegion region = d_->dirtyRegion;
    d_->dirtyRegion = QRegion();
    // When the direct way declines, repaint() does an ordinary widget paint, also before
    // returning.
    if (!paintDirect(region)) repaint(region);
  } else if (d_->pendingBytes == 0) {
    d_->repaintTimer->stop();
    update(d_->dirtyRegion);
    d_->dirtyRegion = QRegion();
  } else if (!d_->repaintTimer->isActive()) {
    // Waits only for the rest of the frame: 5 ms after the last paint, the timer runs for 11 ms.
    d_->repaintTimer->start(static_cast<int>(kFrameMs - since));
  }
}

// Renders the cells [from, to) of a row of the view into `backing` (a wide character
// that straddles either end is rendered whole).
void TerminalView::renderRow(int v, int from, int to) {
  const int cols = emulator_->cols();
  const int cw = d_->glyphs.cellWidth();
  const int ch = d_->glyphs.cellHeight();
  const int64_t line = d_->viewTop + v;
  const int64_t screenTop = emulator_->screenTop();
  const TerminalLine* l;
  // Lines on the live screen are read in place; older ones are first copied out of the scrollback.
  if (line >= screenTop && line < screenTop + emulator_->rows()) {
    l = &emulator_->screenLine(static_cast<int>(line - screenTop));
  } else {
    emulator_->readLine(line, d_->scratch);
    l = &d_->scratch;
  }
  bool overlaid = false;
  for (const auto& cell : d_->overlay) {
    if (cell.pos.line != line || cell.pos.col < 0 || cell.pos.col >= static_cast<int>(l->cells.size())) continue;
    // The overlay must not write into the emulator's line, so the line is copied once, at its
    // first overlaid cell. A line read from the scrollback is a copy already.
    if (!overlaid && l != &d_->scratch) d_->scratch = *l;
    overlaid = true;
    TerminalCell& c = d_->scratch.cells[static_cast<size_t>(cell.pos.col)];
    c.ch = cell.ch;
    c.style.underline = 1;
  }
  if (overlaid) l = &d_->scratch;
  const bool screenReverse = emulator_->reverseVideo();
  const auto& selection = d_->shownSelection;
  const bool anySelected = selection && selection->start.line <= line && line <= selection->end.line;
  const int baseline = d_->glyphs.baseline();
  const int y0 = v * ch;
  // In pixels, not bytes: the image has four bytes for each pixel.
  const int stride = static_cast<int>(d_->backing.bytesPerLine() / 4);
  auto* const rowBits = reinterpret_cast<uint32_t*>(d_->backing.scanLine(y0));

  auto resolve = [&](const TerminalColor& c, uint32_t fallback) {
    switch (c.kind) {
      case TerminalColor::Indexed:
        return d_->palette[c.r];
      case TerminalColor::Rgb:
        return 0xFF000000u | (uint32_t(c.r) << 16) | (uint32_t(c.g) << 8) | c.b;
      default:
        return fallback;
    }
  };

  const int end = std::min(to, cols);
  int col = std::clamp(from, 0, cols);
  // Starting on the second half of a wide character would draw only a blank there, so drawing
  // begins at its first half.
  if (col > 0 && col < static_cast<int>(l->cells.size()) && l->cells[static_cast<size_t>(col)].ch == kWideTail) --col;
  while (col < end) {
    const TerminalCell& cell = l->cells[static_cast<size_t>(col)];
    // A cell followed by a tail covers two columns. A tail reached on its own is drawn as one
    // blank cell.
    const int span = (cell.ch != kWideTail && col + 1 < cols && l->cells[static_cast<size_t>(col) + 1].ch == kWideTail) ? 2 : 1;
    uint32_t fg = resolve(cell.style.fg, d_->fg);
    uint32_t bg = resolve(cell.style.bg, d_->bg);
    // The cell's reverse attribute and the screen's reverse mode cancel each other out; a
    // selection then flips the result once more, so selected text stands out in either case.
    bool reverse = cell.style.has(CellStyle::Reverse) != screenReverse;
    if (anySelected && emulator_->isSelected(line, col)) reverse = !reverse;
    if (reverse) std::swap(fg, bg);
    const int x0 = col * cw;
    const int w = span * cw;
    const char32_t c = cell.ch;
    const TerminalGlyphCache::Glyph* g = nullptr;
    if (c != 0 && c != U' ' && c != kWideTail) {
      // Bit 0 stands for bold and bit 1 for italic, so bold italic is variant 3.
      const auto variant = static_cast<TerminalGlyphCache::Variant>((cell.style.has(CellStyle::Bold) ? 1 : 0) |
                                                                   (cell.style.has(CellStyle::Italic) ? 2 : 0));
      const std::u32string* marks = l->combining.empty() ? nullptr : l->combiningAt(col);
      g = &d_->glyphs.glyph(c, marks, variant, span);
      if (g->blank) g = nullptr;
    }
    if (g == nullptr) {
      for (int y = 0; y < ch; ++y) std::fill_n(rowBits + y * stride + x0, w, bg);
    } else {
      const uint8_t* a = g->alpha.data();
      const int gw = std::min(g->width, w);
      // The coverage advances by the glyph's full width even when fewer pixels are drawn. A glyph
      // wider than its cells is cut off, and a narrower one leaves the rest to the background.
      for (int y = 0; y < ch; ++y, a += g->width) {
        uint32_t* px = rowBits + y * stride + x0;
        blendRow(px, a, gw, bg, fg);
        if (gw < w) std::fill_n(px + gw, w - gw, bg);
      }
    }
    auto hline = [&](int y) {
      // On small fonts a line can fall below the cell, where it would run into the next row or
      // past the image, so it is left out.
      if (y >= 0 && y < ch) std::fill_n(rowBits + y * stride + x0, w, fg);
    };
    if (cell.style.underline != 0) {
      hline(baseline + 1);
      // Leaves one row of pixels between the two lines of a double underline.
      if (cell.style.underline == 2) hline(baseline + 3);
    }
    if (cell.style.has(CellStyle::Strike)) hline(baseline - ch / 4);
    col += span;
  }
}

// The cells under the cursor with the cursor drawn over them, and where they go in the
// view; a null image where no cursor is shown. Notes where the cursor stands.
QImage TerminalView::cursorPatch(QPoint* at) {
  // Cleared first, so that no stale place remains when the cursor is out of view.
  d_->cursorRect = QRect();
  const auto shape = emulator_->cursor();
  const TextPos cur = shownCursor();
  const int64_t v = cur.line - d_->viewTop;
  // An overlay cursor may lie on any line, but screenLine() below takes only rows of the live
  // screen.
  if (v < 0 || v >= emulator_->rows() || cur.line < emulator_->screenTop()) return {};
  const int cw = d_->glyphs.cellWidth();
  const int ch = d_->glyphs.cellHeight();
  // Noted even for a hidden cursor, with the same formula as in collectDamage(), which compares
  // the two to see whether the cursor moved.
  d_->cursorRect = QRect(cur.col * cw, static_cast<int>(v) * ch, 2 * cw, ch);
  if (!shape.visible) return {};
  const TerminalLine& line = emulator_->screenLine(static_cast<int>(cur.line - emulator_->screenTop()));
  const bool wide = cur.col + 1 < emulator_->cols() && line.cells[static_cast<size_t>(cur.col) + 1].ch == kWideTail;
  const QRect cell(cur.col * cw, static_cast<int>(v) * ch, (wide ? 2 : 1) * cw, ch);
  *at = cell.topLeft();
  const uint32_t caretRgb = d_->caret;
  // Drawing on a copy leaves `backing` free of the cursor. The cells underneath must already be
  // rendered, so callers run renderDirtyRows() first.
  QImage patch = d_->backing.copy(cell);
  auto fill = [&](int x, int y, int w, int h) {
    for (int row = std::max(0, y); row < std::min(patch.height(), y + h); ++row) {
      auto* px = reinterpret_cast<uint32_t*>(patch.scanLine(row));
      std::fill(px + std::max(0, x), px + std::min(patch.width(), x + w), caretRgb);
    }
  };
  const int w = cell.width();
  const int h = cell.height();
  if (!d_->focused) {
    // an outline on the cell's edge
    fill(0, 0, w, 1);
    fill(0, h - 1, w, 1);
    fill(0, 0, 1, h);
    fill(w - 1, 0, 1, h);
    return patch;
  }
  switch (shape.shape) {
    case TerminalEmulator::CursorShape::Underline:
      fill(0, h - 2, w, 2);
      return patch;
    case TerminalEmulator::CursorShape::BarLeft:
      fill(0, 0, 2, h);
      return patch;
    case TerminalEmulator::CursorShape::Block:
      break;
  }
  // A block: the cell in the caret colour, its character in the background colour.
  fill(0, 0, w, h);
  const TerminalCell& c = line.cells[static_cast<size_t>(cur.col)];
  if (c.ch != 0 && c.ch != U' ' && c.ch != kWideTail) {
    const auto variant = static_cast<TerminalGlyphCache::Variant>((c.style.has(CellStyle::Bold) ? 1 : 0) |
                                                                 (c.style.has(CellStyle::Italic) ? 2 : 0));
    const auto& g = d_->glyphs.glyph(c.ch, line.combining.empty() ? nullptr : line.combiningAt(cur.col), variant,
                                     wide ? 2 : 1);
    if (!g.blank) {
      for (int y = 0; y < g.height && y < h; ++y) {
        auto* px = reinterpret_cast<uint32_t*>(patch.scanLine(y));
        for (int x = 0; x < g.width && x < w; ++x) {
          const uint8_t a = g.alpha[static_cast<size_t>(y) * g.width + x];
          // Pixels without coverage keep the caret colour the block was filled with.
          if (a != 0) px[x] = blend(caretRgb, d_->bg, a);
        }
      }
    }
  }
  return patch;
}

// Renders the rows' changed cells into `backing`.
void TerminalView::renderDirtyRows() {
  for (int v = 0; v < emulator_->rows(); ++v) {
    auto& span = d_->viewDirty[static_cast<size_t>(v)];
    if (span.first >= span.second) continue;
    renderRow(v, span.first, span.second);
    // An empty span makes markCellsDirty() start afresh; it does not widen the next change from
    // column 0.
    span = {0, 0};
  }
}

// Whether another widget of the window lies over `r` (view coordinates) or the view's
// ancestors cut it off.
bool TerminalView::obscured(const QRect& r) const {
  // whether `o` is a widget shown inside its parent over `area` (parent coordinates)
  auto over = [](const QObject* o, const QRect& area) {
    const auto* w = qobject_cast<const QWidget*>(o);
    return w != nullptr && !w->isWindow() && w->isVisible() && w->geometry().intersects(area);
  };
  // The view's own children count too: the find bar, when shown, lies over the cells.
  for (const QObject* o : children())
    if (over(o, r)) return true;
  QRect area = r;
  for (const QWidget* w = this; !w->isWindow(); w = w->parentWidget()) {
    const QWidget* parent = w->parentWidget();
    // Moves the rectangle into the parent's coordinates, in which both the parent's edges and the
    // siblings' geometry are given.
    area.translate(w->pos());
    if (!parent->rect().contains(area)) return true;
    // later children are stacked over earlier ones
    const QObjectList& siblings = parent->children();
    for (auto it = siblings.begin() + siblings.indexOf(w) + 1; it != siblings.end(); ++it)
      if (over(*it, area)) return true;
  }
  return false;
}

// Paints `region` (inside the grid) straight into the window's backing store and hands it
// to the window system, without a widget paint: for an echo, the painter's set-up and the
// widget stack's bookkeeping cost more than the cells. On X11 only, whose backing store is
// a plain image put to the window. Declines, painting nothing, where that would not be
// exactly what a paint shows: another widget over the cells, a native child or an effect
// in the widget tree, a scaled or not 32-bit store, a window not drawn by the processor.
bool TerminalView::paintDirect(const QRegion& region) {
  if (d_->settleTimer == nullptr) return false;  // not X11
  QWidget* top = window();
  QWindow* handle = top->windowHandle();
  QBackingStore* store = backingStore();
  if (store == nullptr || handle == nullptr || !handle->isExposed() || !updatesEnabled() || paintingActive() ||
      handle->surfaceType() != QSurface::RasterSurface || store->size() != top->size() ||
      (top != this && (windowHandle() != nullptr || nativeParentWidget() != top)))
    return false;
  for (const QWidget* w = this; w != nullptr; w = w->parentWidget())
    if (w->graphicsEffect() != nullptr) return false;
  const QRect bounds = region.boundingRect();
  if (obscured(bounds)) return false;
  QPaintDevice* device = store->paintDevice();
  if (device == nullptr || device->devType() != QInternal::Image) return false;
  auto* image = static_cast<QImage*>(device);  // the same image for the store's whole size
  const QImage::Format format = image->format();
  const QPoint offset = mapTo(top, QPoint(0, 0));
  // These three formats lay out an opaque pixel in the same way, so rows can be copied byte for
  // byte without conversion.
  if (image->devicePixelRatio() != 1.0 || !image->rect().contains(bounds.translated(offset)) ||
      (format != QImage::Format_RGB32 && format != QImage::Format_ARGB32 &&
       format != QImage::Format_ARGB32_Premultiplied))
    return false;
  // The store and the flush work in window coordinates, `region` and the backing image in the
  // view's.
  const QRegion inWindow = region.translated(offset);
  store->beginPaint(inWindow);
  renderDirtyRows();
  // Copies the parts of an image that fall inside `region`; `fromAt` is where its top left corner
  // lies in the view. For a patch at x = 90, view column 92 is read from the patch's column 2.
  auto blit = [&](const QImage& from, QPoint fromAt) {
    for (const QRect& r : region) {
      const QRect part = r.intersected(QRect(fromAt, from.size()));
      if (part.isEmpty()) continue;
      const size_t bytes = static_cast<size_t>(part.width()) * 4;
      for (int y = part.top(); y <= part.bottom(); ++y)
        std::memcpy(image->scanLine(y + offset.y()) + static_cast<size_t>(part.left() + offset.x()) * 4,
                    from.constScanLine(y - fromAt.y()) + static_cast<size_t>(part.left() - fromAt.x()) * 4, bytes);
    }
  };
  blit(d_->backing, QPoint(0, 0));
  QPoint at;
  const QImage patch = cursorPatch(&at);
  // After the cells, which would otherwise cover the cursor.
  if (!patch.isNull()) blit(patch, at);
  store->endPaint();
  store->flush(inWindow, handle);
  painted();
  return true;
}

void TerminalView::paintEvent(QPaintEvent* e) {
  // Qt can ask for a paint at any time, so damage not yet collected is taken first and the image
  // matches the emulator.
  collectDamage();
  // Changes outside this paint's region (held back while output floods in, or made since
  // the paint was asked for) are rendered now but still have to reach the screen.
  d_->dirtyRegion -= e->region();
  if (!d_->dirtyRegion.isEmpty() && !d_->repaintTimer->isActive()) d_->repaintTimer->start(kFrameMs);
  renderDirtyRows();
  QPainter painter(this);
  const QRect grid = gridRect();
  for (const QRect& r : e->region()) {
    // The image shares the view's origin, so the same rectangle serves as source and target.
    const QRect inGrid = r.intersected(grid);
    if (!inGrid.isEmpty()) painter.drawImage(inGrid.topLeft(), d_->backing, inGrid);
  }
  // The margins around the grid belong to no cell and have to be filled here, since Qt does not
  // erase the widget's background.
  const QRegion outside = e->region().subtracted(grid);
  for (const QRect& r : outside) painter.fillRect(r, options_.background);
  QPoint at;
  const QImage patch = cursorPatch(&at);
  if (!patch.isNull()) painter.drawImage(at, patch);
  painted();
}

// Both ways of painting end here. It restarts the clock that scheduleRepaint() paces frames by
// and, on X11, the settle timer, so in a burst of paints the settling comes only after the last
// one.
void TerminalView::painted() {
  d_->sinceLastPaint.restart();
  if (d_->settleTimer != nullptr) d_->settleTimer->start(kSettleMs);
}

// ---- keyboard ----------------------------------------------------------------------------

bool TerminalView::event(QEvent* e) {
  if (e->type() == QEvent::ShortcutOverride || e->type() == QEvent::KeyPress) {
    // Qt sends ShortcutOverride ahead of KeyPress; whichever arrives first ends synchronous
    // delivery before the key is acted on.
    if (ImmediateKeys* keys = ImmediateKeys::installed()) keys->settle();
  }
  if (e->type() == QEvent::ShortcutOverride) {
    // Keys the program gets must not be taken by shortcuts of the window.
    auto* k = static_cast<QKeyEvent*>(e);
    if (!isViewShortcut(k->modifiers())) {
      e->accept();
      return true;
    }
  }
  if (e->type() == QEvent::KeyPress) {
    auto* k = static_cast<QKeyEvent*>(e);
    // QWidget::event() would use these keys to move the focus to another widget, so they go
    // straight to the key handler.
    if (k->key() == Qt::Key_Tab || k->key() == Qt::Key_Backtab) {
      keyPressEvent(k);
      return true;
    }
  }
  return QWidget::event(e);
}

// Refuses the focus change Qt tries for Tab, so the focus stays in the terminal.
bool TerminalView::focusNextPrevChild(bool) { return false; }

// Input for the program brings the view back to the live screen, where its answer will appear.
void TerminalView::typed() {
  scrollToBottom();
}

void TerminalView::keyPressEvent(QKeyEvent* e) {
  const Qt::KeyboardModifiers mods = e->modifiers();
  const int key = e->key();
  if (isViewShortcut(mods)) {
    if (!(mods & Qt::AltModifier)) {
      switch (key) {
        case Qt::Key_C:
          copySelection();
          return;
        case Qt::Key_V:
          pasteClipboard();
          return;
        case Qt::Key_F:
          showFindBar();
          return;
        case Qt::Key_A:
          emulator_->selectAll();
          // Selecting marks no cells by itself; collectDamage() sees the new selection serial and
          // marks the rows.
          scheduleRepaint();
          return;
        default:
          break;
      }
    }
    // An ignored key event goes on to the parent widget.
    e->ignore();  // the window's shortcuts
    return;
  }
  if ((mods & Qt::ShiftModifier) && !(mods & Qt::ControlModifier)) {
    switch (key) {
      case Qt::Key_PageUp:
        // Scrolls by one full page of the view; the key does not reach the program.
        scrollLines(-emulator_->rows());
        return;
      case Qt::Key_PageDown:
        scrollLines(emulator_->rows());
        return;
      default:
        break;
    }
  }

  const bool altIsMeta = options_.optionAsMeta;
  const VTermModifier vmods = vtermMods(mods, altIsMeta);
  // Comes before the text handling below because Return, Tab and Backspace also carry text, made
  // of control characters that the last loop drops.
  if (auto special = specialKey(key, (mods & Qt::KeypadModifier) != 0)) {
    emulator_->key(*special, vmods);
    typed();
    return;
  }
  if (mods & Qt::ControlModifier) {
    // Ctrl with a key: the key's own character (the text Qt gives is already a control
    // code, which would lose Alt and the key's identity).
    if (key >= Qt::Key_A && key <= Qt::Key_Z) {
      // Qt's letter codes stand for capitals, so they are shifted to lower case: Ctrl+C is sent as
      // 'c' with the Ctrl modifier.
      emulator_->character(static_cast<char32_t>('a' + (key - Qt::Key_A)), vmods);
      typed();
      return;
    }
    if (key == Qt::Key_BracketLeft) {  // Ctrl+[ is Escape
      // Ctrl is taken off because it is already spent on turning the bracket into Escape; the
      // other modifiers stay.
      emulator_->key(VTERM_KEY_ESCAPE, static_cast<VTermModifier>(vmods & ~VTERM_MOD_CTRL));
      typed();
      return;
    }
    // In this range Qt's key codes equal the ASCII characters, so Ctrl+Space is sent as 0x20 with
    // Ctrl.
    if (key >= 0x20 && key < 0x7F) {
      emulator_->character(static_cast<char32_t>(key), vmods);
      typed();
      return;
    }
  }
  const QString text = e->text();
  if (text.isEmpty()) {
    // A modifier pressed alone, for example, has no text; the base class leaves the event to the
    // parent.
    QWidget::keyPressEvent(e);
    return;
  }
  // Going through UTF-32 sends a character stored as a surrogate pair, such as an emoji, as one
  // code point.
  for (const char32_t c : text.toUcs4()) {
    if (c < 0x20 || c == 0x7F) continue;  // controls came as keys above
    emulator_->character(c, vmods);
  }
  typed();
}

void TerminalView::inputMethodEvent(QInputMethodEvent* e) {
  const QByteArray text = e->commitString().toUtf8();
  if (!text.isEmpty()) {
    // Committed text goes straight to the delegate as UTF-8, without modifiers or key encoding.
    // Text still being composed is not sent.
    send(std::string_view(text.constData(), static_cast<size_t>(text.size())));
    typed();
  }
  e->accept();
}

void TerminalView::focusInEvent(QFocusEvent*) {
  d_->focused = true;
  emulator_->focusChanged(true);
  // Only the look of the cursor depends on the focus, an outline without it, so its cells are all
  // that needs painting.
  update(d_->cursorRect);
}

void TerminalView::focusOutEvent(QFocusEvent*) {
  d_->focused = false;
  emulator_->focusChanged(false);
  update(d_->cursorRect);
}

// ---- mouse --------------------------------------------------------------------------------

// A program that tracks the mouse gets its events while reporting is allowed; Shift keeps
// them for selection.
bool TerminalView::reportingMouse(Qt::KeyboardModifiers mods) const {
  return options_.mouseReporting && emulator_->mouseMode() != TerminalEmulator::MouseMode::None &&
         !(mods & Qt::ShiftModifier);
}

void TerminalView::reportMouse(QMouseEvent* e, int button, bool pressed) {
  const QPoint p = e->position().toPoint();
  // While a button is held the pointer can leave the widget; the report then names the nearest
  // cell at the edge.
  const int row = std::clamp(p.y() / d_->glyphs.cellHeight(), 0, emulator_->rows() - 1);
  const int col = std::clamp(p.x() / d_->glyphs.cellWidth(), 0, emulator_->cols() - 1);
  const VTermModifier mods = vtermMods(e->modifiers(), true);
  // The button call carries no position, so the move has to be reported first. Button 0 means that
  // the pointer only moved.
  emulator_->mouseMove(row, col, mods);
  if (button > 0) emulator_->mouseButton(button, pressed, mods);
}

namespace {
// Numbers the buttons as the emulator does: 4 and 5 are left to the wheel, and 0 marks a button
// that is not reported.
int vtermButton(Qt::MouseButton b) {
  switch (b) {
    case Qt::LeftButton:
      return 1;
    case Qt::MiddleButton:
      return 2;
    case Qt::RightButton:
      return 3;
    default:
      return 0;
  }
}
}  // namespace

void TerminalView::openLinkAt(TextPos pos) {
  const auto link = emulator_->linkAt(pos);
  if (!link) return;
  const QString uri = QString::fromUtf8(link->uri.data(), static_cast<qsizetype>(link->uri.size()));
  // The address comes from the program's output, so one with any other scheme is dropped without
  // telling the delegate.
  if (!isOpenableLink(uri)) return;
  if (delegate_ != nullptr)
    delegate_->requestOpenLink(*this, uri, QString::fromUtf8(link->params.data(), static_cast<qsizetype>(link->params.size())));
}

void TerminalView::mousePressEvent(QMouseEvent* e) {
  setFocus(Qt::MouseFocusReason);
  const QPoint p = e->position().toPoint();
  const Qt::KeyboardModifiers mods = e->modifiers();
  // Ctrl+click on a link opens it; nothing else ever does.
  if (e->button() == Qt::LeftButton && (mods & Qt::ControlModifier) && !(mods & Qt::ShiftModifier)) {
    const TextPos at = positionAt(p, false);
    // Without a link under the pointer, Ctrl+click goes on as an ordinary press.
    if (emulator_->linkAt(at)) {
      openLinkAt(at);
      return;
    }
  }
  if (reportingMouse(mods)) {
    const int button = vtermButton(e->button());
    if (button > 0) {
      // Bit n stands for button n, so the left button sets 1 << 1 = 2. The release is then
      // reported too, even if Shift goes down or reporting ends in between.
      d_->heldButtons |= 1 << button;
      reportMouse(e, button, true);
    }
    // While the program has the mouse, a press does not select or paste, even with a button that
    // cannot be reported.
    return;
  }
  if (e->button() == Qt::MiddleButton) {
    pasteSelection();
    return;
  }
  if (e->button() != Qt::LeftButton) return;

  // A press soon after the last one, near it, counts as the next click of a series; the
  // platform's own double-click is always the second.
  const bool series = d_->lastClick.isValid() && d_->lastClick.elapsed() < QApplication::doubleClickInterval() &&
                      (p - d_->lastClickPos).manhattanLength() < 6;
  if (e->type() == QEvent::MouseButtonDblClick) {
    d_->clickCount = 2;
  } else {
    // Counts 1, 2, 3 and then starts over: 3 % 3 + 1 = 1.
    d_->clickCount = series ? d_->clickCount % 3 + 1 : 1;
  }
  d_->lastClick.restart();
  d_->lastClickPos = p;
  d_->selecting = true;
  switch (d_->clickCount) {
    case 1:
      if ((mods & Qt::ShiftModifier) && emulator_->hasSelection()) {
        // Shift+click moves the end of the existing selection and does not begin a new one.
        emulator_->extendSelection(positionAt(p, true));
      } else {
        emulator_->startSelection(positionAt(p, true), TerminalEmulator::SelectionMode::Character);
      }
      break;
    case 2:
      // Words and lines start from the cell under the pointer; single characters are selected from
      // the gap nearest to it.
      emulator_->startSelection(positionAt(p, false), TerminalEmulator::SelectionMode::Word);
      break;
    default:
      emulator_->startSelection(positionAt(p, false), TerminalEmulator::SelectionMode::Line);
      break;
  }
  scheduleRepaint();
}

// Qt sends this event in place of the second press, so it has to take the same path.
void TerminalView::mouseDoubleClickEvent(QMouseEvent* e) { mousePressEvent(e); }

void TerminalView::mouseMoveEvent(QMouseEvent* e) {
  const QPoint p = e->position().toPoint();
  // Movement belongs to whoever got the press: the program keeps it while it holds a button, and a
  // selection under way is not interrupted when the program starts to track the mouse.
  if (d_->heldButtons != 0 || (reportingMouse(e->modifiers()) && !d_->selecting)) {
    reportMouse(e, 0, false);
    return;
  }
  if (!d_->selecting || !(e->buttons() & Qt::LeftButton)) return;
  // Dragging past the top or bottom edge scrolls one line for each move event.
  if (p.y() < 0) {
    scrollLines(-1);
  } else if (p.y() >= gridRect().height()) {
    scrollLines(1);
  }
  const bool boundary = d_->clickCount == 1;
  // The point is brought back into the grid, so after scrolling the selection ends on the first or
  // last visible row. `boundary` must match the way the selection was started.
  emulator_->extendSelection(positionAt(QPoint(p.x(), std::clamp(p.y(), 0, gridRect().height() - 1)), boundary));
  scheduleRepaint();
}

void TerminalView::mouseReleaseEvent(QMouseEvent* e) {
  const int button = vtermButton(e->button());
  // The release goes to the program only if its press did.
  if (button > 0 && (d_->heldButtons & (1 << button))) {
    d_->heldButtons &= ~(1 << button);
    reportMouse(e, button, false);
    return;
  }
  if (e->button() == Qt::LeftButton && d_->selecting) {
    d_->selecting = false;
    // The text is put on the selection clipboard once, at the end of the drag, not at each
    // movement.
    selectionFinished();
  }
}

void TerminalView::wheelEvent(QWheelEvent* e) {
  // Qt counts eighths of a degree, so 120 is one notch of an ordinary wheel; 240 makes two.
  const int notches = e->angleDelta().y() / 120;
  if (notches == 0) return;
  if (reportingMouse(e->modifiers())) {
    const QPoint p = e->position().toPoint();
    const int row = std::clamp(p.y() / d_->glyphs.cellHeight(), 0, emulator_->rows() - 1);
    const int col = std::clamp(p.x() / d_->glyphs.cellWidth(), 0, emulator_->cols() - 1);
    const VTermModifier mods = vtermMods(e->modifiers(), true);
    emulator_->mouseMove(row, col, mods);
    // Each notch is sent as one press of button 4 (up) or 5 (down); no release follows.
    for (int i = 0; i < std::abs(notches); ++i) emulator_->mouseButton(notches > 0 ? 4 : 5, true, mods);
    return;
  }
  // Turning the wheel up is positive and shows older lines, so the sign is turned round: two
  // notches up scroll by -6.
  scrollLines(-notches * kWheelLines);
}

// ---- selection and clipboard ---------------------------------------------------------------

void TerminalView::selectionFinished() {
  QClipboard* clipboard = QGuiApplication::clipboard();
  // Without a selection the clipboard keeps what it had. Not every platform has a separate
  // selection clipboard.
  if (!emulator_->hasSelection() || clipboard == nullptr || !clipboard->supportsSelection()) return;
  clipboard->setText(QString::fromStdString(emulator_->selectedText()), QClipboard::Selection);
}

void TerminalView::copySelection() {
  if (!emulator_->hasSelection()) return;
  if (QClipboard* clipboard = QGuiApplication::clipboard())
    clipboard->setText(QString::fromStdString(emulator_->selectedText()), QClipboard::Clipboard);
}

void TerminalView::pasteClipboard() {
  QClipboard* clipboard = QGuiApplication::clipboard();
  if (clipboard == nullptr) return;
  const QByteArray text = clipboard->text(QClipboard::Clipboard).toUtf8();
  if (text.isEmpty()) return;
  // Goes through the emulator's paste() as one piece, not as typed characters.
  emulator_->paste(std::string_view(text.constData(), static_cast<size_t>(text.size())));
  typed();
}

void TerminalView::pasteSelection() {
  QClipboard* clipboard = QGuiApplication::clipboard();
  if (clipboard == nullptr || !clipboard->supportsSelection()) return;
  const QByteArray text = clipboard->text(QClipboard::Selection).toUtf8();
  if (text.isEmpty()) return;
  emulator_->paste(std::string_view(text.constData(), static_cast<size_t>(text.size())));
  typed();
}

// ---- find -----------------------------------------------------------------------------------

void TerminalView::showFindBar() {
  const int sbw = d_->scrollBar->sizeHint().width();
  d_->findBar->show();
  const QSize hint = d_->findBar->sizeHint();
  // relayout() places the bar only while it is visible, so a resize made while it was hidden is
  // caught up with here.
  d_->findBar->setGeometry(std::max(0, width() - sbw - hint.width() - 4), 4, hint.width(), hint.height());
  d_->findBar->raise();
  d_->findEdit->setFocus(Qt::ShortcutFocusReason);
  // With the old text selected, typing replaces it at once.
  d_->findEdit->selectAll();
}

void TerminalView::hideFindBar() {
  d_->findBar->hide();
  // The next search starts without an earlier match to go on from.
  d_->findMatch.reset();
  setFocus(Qt::OtherFocusReason);
}

bool TerminalView::findNext(const QString& text, bool backward) {
  const QByteArray needle = text.toUtf8();
  std::optional<TextPos> from;
  // Searching again continues from the last match. Without one, the emulator gets no position and
  // chooses where to begin.
  if (d_->findMatch) from = d_->findMatch->start;
  const auto match = emulator_->find(std::string_view(needle.constData(), static_cast<size_t>(needle.size())), from,
                                     backward, false);
  QPalette pal = d_->findEdit->palette();
  // The field turns light red when nothing matches; an empty field keeps the normal colour.
  pal.setColor(QPalette::Base, match || text.isEmpty() ? palette().color(QPalette::Base) : QColor(255, 220, 220));
  d_->findEdit->setPalette(pal);
  // The earlier match and the selection stay, so a later search still goes on from there.
  if (!match) return false;
  d_->findMatch = match;
  // The match is shown as an ordinary selection, so the copy shortcut copies it.
  emulator_->startSelection(match->start, TerminalEmulator::SelectionMode::Character);
  emulator_->extendSelection(match->end);
  // Bring the match into view.
  const int rows = emulator_->rows();
  if (match->start.line < d_->viewTop || match->start.line >= d_->viewTop + rows) {
    const int64_t top = emulator_->screenTop();
    const int64_t first = emulator_->altScreen() ? top : emulator_->firstLine();
    d_->viewTop = std::clamp<int64_t>(match->start.line - rows / 2, first, top);
    // Unless the view ends up at the live screen, following is turned off; otherwise the
    // scheduleRepaint() below would take it straight back there.
    d_->following = d_->viewTop >= top;
    markAllDirty();
    updateScrollBar();
    update();
  }
  scheduleRepaint();
  return true;
}
