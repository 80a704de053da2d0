/*
 * Paints a checkable button as a track with a sliding knob and leaves the checked state and the
 * clicked signal to QAbstractButton. The first switch built installs an accessibility factory,
 * which gives switches an interface whose actions go through click. Pointer and assistive
 * technology thus reach the owner by the same signal.
 */
#include "ui/kit/SwitchToggle.hpp"

#include <QAccessibleWidget>
#include <QPainter>

#include <mutex>

#include "ui/kit/Glass.hpp"

namespace {
constexpr int kTrackWidth = 32;
constexpr int kTrackHeight = 18;
constexpr qreal kKnobInset = 1.5;

// What assistive technology sees of a switch: a checkable button whose toggle (and press)
// action is a click, as the pointer's. Qt's own button interface toggles a checkable
// button without a click, so the switch would flip on screen and its setting stay.
class SwitchAccessible final : public QAccessibleWidget {
 public:
  explicit SwitchAccessible(QWidget* w) : QAccessibleWidget(w, QAccessible::Button) {}

  QAccessible::State state() const override {
    QAccessible::State s = QAccessibleWidget::state();
    s.checkable = true;
    s.checked = switchToggle()->isChecked();
    return s;
  }
  QStringList actionNames() const override {
    QStringList names;
    // A disabled switch does not offer the toggle action, and doAction checks again, since a
    // caller may send the name anyway.
    if (widget()->isEnabled()) names << toggleAction();
    return names + QAccessibleWidget::actionNames();
  }
  void doAction(const QString& name) override {
    if (name == toggleAction() || name == pressAction()) {
      // click flips the state and emits clicked, the signal a toggle row listens to when it writes
      // its binding.
      if (widget()->isEnabled()) switchToggle()->click();
      return;
    }
    QAccessibleWidget::doAction(name);
  }

 private:
  // The cast holds because the factory creates this interface only for the class name
  // SwitchToggle.
  SwitchToggle* switchToggle() const { return static_cast<SwitchToggle*>(widget()); }
};

// Returning null for other classes lets Qt go on to its other factories, so their widgets keep
// their usual interfaces.
QAccessibleInterface* switchAccessible(const QString& className, QObject* object) {
  if (className == QLatin1String("SwitchToggle") && object && object->isWidgetType())
    return new SwitchAccessible(static_cast<QWidget*>(object));
  return nullptr;
}
}  // namespace

SwitchToggle::SwitchToggle(QWidget* parent) : QAbstractButton(parent) {
  // The factory is global to the process, so it is installed once however many switches are built.
  static std::once_flag factory;
  std::call_once(factory, [] { QAccessible::installFactory(switchAccessible); });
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
  // The track keeps its size and is centred when a layout makes the widget larger; hitButton still
  // accepts clicks on the whole widget.
  const QRectF track = QRectF(0, 0, kTrackWidth, kTrackHeight).translated((width() - kTrackWidth) / 2.0, (height() - kTrackHeight) / 2.0);
  QColor off = palette().color(QPalette::WindowText);
  off.setAlphaF(0.12f);
  p.fillPath(Glass::capsule(track), isChecked() ? Glass::accent() : off);
  const qreal knob = kTrackHeight - 2 * kKnobInset;
  // The knob is 18 - 2 * 1.5 = 15 across. In a track starting at 0 its left edge is at 1.5 when
  // off and at 32 - 1.5 - 15 = 15.5 when on.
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
