/*
 * Builds the small widgets that pages are put together from, measures and parses text typed into
 * them, and puts the owner check in front of protected actions. The helpers keep no state between
 * calls. Widgets and rows come back without a parent, so the caller owns them until it adds them
 * to a layout or gives them a parent.
 */
#include "panel/PageSupport.hpp"

#include <QCoreApplication>
#include <QFrame>
#include <QLabel>
#include <QHBoxLayout>
#include <QPointer>
#include <QPushButton>
#include <QShortcut>
#include <QTextBoundaryFinder>

#include "runtime/AgentStartArguments.hpp"
#include "platform/owner/OwnerCheck.hpp"
#include "ui/Localization.hpp"
#include "ui/kit/KitLabels.hpp"
#include "ui/kit/SymbolIcon.hpp"

namespace panel {

QString trimmed(const QString& text) { return trimSpacesAndTabs(text); }

int graphemeCount(const QString& text) {
  QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
  // The finder starts at 0 and moves one boundary per call, so "ab" gives 1, 2, then -1 and counts
  // 2. Empty text gives -1 at once and counts 0.
  int n = 0;
  while (finder.toNextBoundary() != -1) ++n;
  return n;
}

QFont monoFont(TextStyle style) {
  QFont f = kitFont(style);
  f.setFamilies({QStringLiteral("DejaVu Sans Mono"), QStringLiteral("monospace")});
  f.setStyleHint(QFont::Monospace);
  f.setFixedPitch(true);
  return f;
}

static void name(QWidget* w, const QString& objectName, const QString& accessible) {
  if (!objectName.isEmpty()) w->setObjectName(objectName);
  w->setAccessibleName(accessible);
}

QPushButton* button(const QString& text, TextStyle style, const QString& objectName) {
  auto* b = new QPushButton(text);
  b->setFont(kitFont(style));
  // In a QDialog a push button is auto-default and would take Return while it has the focus, ahead
  // of the button chosen by makeDefault.
  b->setAutoDefault(false);
  name(b, objectName, text);
  return b;
}

QPushButton* plainButton(const QString& text, TextStyle style, const QString& objectName) {
  QPushButton* b = button(text, style, objectName);
  b->setFlat(true);
  b->setCursor(Qt::PointingHandCursor);
  return b;
}

QLineEdit* field(const QString& placeholder, bool mono, const QString& objectName) {
  auto* e = new QLineEdit;
  e->setPlaceholderText(placeholder);
  e->setFont(mono ? monoFont(TextStyle::caption) : kitFont(TextStyle::body));
  name(e, objectName, placeholder);
  return e;
}

QHBoxLayout* trailingRow(std::initializer_list<QWidget*> buttons) {
  auto* row = new QHBoxLayout;
  row->setContentsMargins(0, 0, 0, 0);
  row->addStretch(1);
  for (QWidget* b : buttons) row->addWidget(b);
  return row;
}

void makeDefault(QPushButton* b) {
  b->setDefault(true);
  // Return anywhere in the window presses the default button that is on screen.
  for (auto key : {Qt::Key_Return, Qt::Key_Enter}) {
    // The shortcut is a child of the button and goes away with it.
    auto* shortcut = new QShortcut(QKeySequence(key), b);
    shortcut->setContext(Qt::WindowShortcut);
    QObject::connect(shortcut, &QShortcut::activated, b, [b] {
      if (b->isVisible() && b->isEnabled()) b->click();
    });
  }
}

}  // namespace panel

namespace panel {

QLabel* tintedLabel(const QString& text, TextStyle style, const QColor& color, bool wrap) {
  QLabel* l = wrap ? new WrappingLabel(text, style) : kitLabel(text, style);
  QPalette p = l->palette();
  p.setColor(QPalette::WindowText, color);
  p.setColor(QPalette::Text, color);
  l->setPalette(p);
  return l;
}

QWidget* divider() {
  auto* line = new QFrame;
  line->setFrameShape(QFrame::HLine);
  line->setFrameShadow(QFrame::Plain);
  line->setFixedHeight(1);
  QPalette p = line->palette();
  p.setColor(QPalette::WindowText, kitTextColor(p, TextTone::tertiary));
  line->setPalette(p);
  return line;
}

// Takes an optional sign and decimal digits: " 22 " gives 22, "+80" gives 80 and "-0" gives 0,
// while "-5", "+", "8a" and "65536" give none. Zero is accepted, so a caller that needs a nonzero
// port has to test for it.
std::optional<uint16_t> parsePort(const QString& text, uint16_t fallback) {
  const QString t = trimmed(text);
  if (t.isEmpty()) return fallback;
  int i = 0;
  bool negative = false;
  if (t[0] == QLatin1Char('+') || t[0] == QLatin1Char('-')) {
    negative = t[0] == QLatin1Char('-');
    i = 1;
  }
  if (i >= t.size()) return std::nullopt;
  uint32_t value = 0;
  for (; i < t.size(); ++i) {
    const char16_t c = t[i].unicode();
    if (c < u'0' || c > u'9') return std::nullopt;
    // The value held here is at most 65535, so the result is at most 655359 and cannot overflow 32
    // bits.
    value = value * 10 + (c - u'0');
    if (value > 65535) return std::nullopt;  // also stops long digit runs early
  }
  if (negative && value != 0) return std::nullopt;
  return static_cast<uint16_t>(value);
}

}  // namespace panel

namespace panel {

void guarded(const PanelServices& services, const QString& reason, std::function<void()> then) {
  // The action is dropped silently: nothing is returned, so the caller cannot tell that it did not
  // run.
  if (!services.ownerCheck) return;  // no way to ask: refused
  runOwnerChecked(*services.ownerCheck, reason, std::move(then));
}

}  // namespace panel
