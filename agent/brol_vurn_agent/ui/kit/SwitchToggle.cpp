#include "ui/kit/SwitchToggle.hpp"

#include <QPainter>

#include "ui/kit/Glass.hpp"

namespace {
constexpr int kTrackWidth = 32;
constexpr int kTrackHeight = 18;
constexpr qreal kKnobInset = 1.5;
}  // namespace

SwitchToggle::SwitchToggle(QWidget* parent) : QAbstractButton(parent) {
  setCheckable(true);
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  setFocusPolicy(Qt::TabFocus);
  setCursor(Qt::PointingHandCursor);
}

QSize SwitchToggle::sizeHint() const { return QSize(kTrackWidth, kTrackHeight); }

bool SwitchToggle::hitButton(const QPoint& pos) const { return rect().contains(pos); }

void SwitchToggle::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const QRectF track = QRectF(0, 0, kTrackWidth, kTrackHeight).translated((width() - kTrackWidth) / 2.0, (height() - kTrackHeight) / 2.0);
  QColor off = palette().color(QPalette::WindowText);
  off.setAlphaF(0.12f);
  p.fillPath(Glass::capsule(track), isChecked() ? Glass::accent() : off);
  const qreal knob = kTrackHeight - 2 * kKnobInset;
  const qreal x = isChecked() ? track.right() - kKnobInset - knob : track.left() + kKnobInset;
  const QRectF knobRect(x, track.top() + kKnobInset, knob, knob);
  p.setPen(QPen(QColor(0, 0, 0, 30), 0.5));
  p.setBrush(Qt::white);
  p.drawEllipse(knobRect);
  if (hasFocus()) {
    QColor ring = Glass::accent();
    ring.setAlphaF(0.5f);
    p.setPen(QPen(ring, 2));
    p.setBrush(Qt::NoBrush);
    p.drawPath(Glass::capsule(track.adjusted(-1, -1, 1, 1)));
  }
}
