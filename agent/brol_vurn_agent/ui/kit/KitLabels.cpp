/*
 * ElidedLabel keeps the whole text and cuts it anew at each paint for the width it has, while
 * WrappingLabel leaves the drawing to QLabel and only steers the layout through its size hints.
 * Their setText methods keep the accessible name in step with the text; a label from kitLabel gets
 * its name just once, at creation.
 */
#include "ui/kit/KitLabels.hpp"

#include <QFontMetrics>
#include <QPainter>

ElidedLabel::ElidedLabel(const QString& text, TextStyle style, TextTone tone, Qt::TextElideMode mode, QWidget* parent)
    : QWidget(parent), mode_(mode) {
  applyTextStyle(this, style, tone);
  setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
  setText(text);
}

void ElidedLabel::setText(const QString& text) {
  text_ = text;
  setAccessibleName(text);
  updateGeometry();
  update();
}

QString ElidedLabel::shownText() const { return fontMetrics().elidedText(text_, mode_, width()); }

QSize ElidedLabel::sizeHint() const {
  const QFontMetrics fm = fontMetrics();
  // The spare pixel gives a label at its hinted width a little slack before the text is elided.
  return QSize(fm.horizontalAdvance(text_) + 1, fm.height());
}

QSize ElidedLabel::minimumSizeHint() const {
  const QFontMetrics fm = fontMetrics();
  // Room for two ellipses, or less for a short text: with an ellipsis 10 wide the minimum is 20,
  // but a text whose hint is 13 asks for 13.
  return QSize(std::min(fm.horizontalAdvance(QStringLiteral("…")) * 2, sizeHint().width()), fm.height());
}

void ElidedLabel::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setPen(palette().color(QPalette::WindowText));
  p.drawText(rect(), Qt::AlignVCenter | Qt::AlignLeft, shownText());
}

WrappingLabel::WrappingLabel(const QString& text, TextStyle style, TextTone tone, QWidget* parent) : QLabel(parent) {
  setTextFormat(Qt::PlainText);
  setWordWrap(true);
  applyTextStyle(this, style, tone);
  QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Minimum);
  policy.setHeightForWidth(true);
  setSizePolicy(policy);
  setText(text);
}

// Hides QLabel::setText, which is not virtual: a call through a QLabel pointer changes the text
// and leaves the accessible name as it was.
void WrappingLabel::setText(const QString& text) {
  QLabel::setText(text);
  setAccessibleName(text);
}

QSize WrappingLabel::sizeHint() const {
  const QMargins m = contentsMargins();
  int widest = 0;
  for (const QString& line : text().split(u'\n')) widest = std::max(widest, fontMetrics().horizontalAdvance(line));
  const int w = widest + m.left() + m.right() + 1;
  return QSize(w, heightForWidth(w));
}

QSize WrappingLabel::minimumSizeHint() const {
  // Narrow enough to wrap rather than push its neighbours away; the height is the
  // height for the width the layout gives.
  const QFontMetrics fm = fontMetrics();
  return QSize(std::min(fm.horizontalAdvance(QLatin1Char('M')) * 4, sizeHint().width()), fm.height());
}

QLabel* kitLabel(const QString& text, TextStyle style, TextTone tone) {
  auto* label = new QLabel(text);
  label->setTextFormat(Qt::PlainText);
  applyTextStyle(label, style, tone);
  label->setAccessibleName(text);
  return label;
}
