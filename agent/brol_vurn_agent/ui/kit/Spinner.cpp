/*
 * Draws a ring of spokes whose opacity falls with their distance behind the current step, and a
 * timer moves that step on, so the bright spoke seems to turn. The timer runs only between show
 * and hide events. One turn takes 12 * 80 = 960 ms.
 */
#include "ui/kit/Spinner.hpp"

#include <QPainter>
#include <QTimer>
#include <cmath>

#include "ui/kit/Glass.hpp"

namespace {
constexpr int kSpokes = 12;
constexpr int kStepMs = 80;
}  // namespace

Spinner::Spinner(int side, QWidget* parent) : QWidget(parent), timer_(new QTimer(this)) {
  setFixedSize(side, side);
  setAttribute(Qt::WA_TranslucentBackground);
  timer_->setInterval(kStepMs);
  connect(timer_, &QTimer::timeout, this, [this] {
    step_ = (step_ + 1) % kSpokes;
    update();
  });
}

void Spinner::showEvent(QShowEvent*) { timer_->start(); }
void Spinner::hideEvent(QHideEvent*) { timer_->stop(); }

void Spinner::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const qreal side = std::min(width(), height());
  p.translate(width() / 2.0, height() / 2.0);
  const qreal outer = side / 2, inner = side / 4.5;
  QColor color = kitTextColor(palette(), TextTone::primary);
  for (int i = 0; i < kSpokes; ++i) {
    // Adding kSpokes keeps the remainder from going negative. At step 2, spoke 2 has age 0 and
    // alpha 0.85, while spoke 3 has age 11 and alpha 0.20.
    const int age = (step_ - i + kSpokes) % kSpokes;
    QColor c = color;
    c.setAlphaF(static_cast<float>(0.85 - 0.65 * age / (kSpokes - 1)));
    p.setPen(QPen(c, std::max(1.5, side / 10), Qt::SolidLine, Qt::RoundCap));
    // The quarter turn back puts spoke 0 at the top; as y grows downwards, rising indices run
    // clockwise.
    const double a = 2 * M_PI * i / kSpokes - M_PI / 2;
    p.drawLine(QPointF(std::cos(a) * inner, std::sin(a) * inner), QPointF(std::cos(a) * (outer - 1), std::sin(a) * (outer - 1)));
  }
}
