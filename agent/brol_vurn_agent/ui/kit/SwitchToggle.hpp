#pragma once
// A switch in the small control size: a capsule track (the accent colour when on) with a
// round knob. It looks the same when disabled (rows dim themselves) but then ignores
// clicks and keys.
#include <QAbstractButton>

class SwitchToggle : public QAbstractButton {
  Q_OBJECT
 public:
  explicit SwitchToggle(QWidget* parent = nullptr);
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override { return sizeHint(); }

 protected:
  void paintEvent(QPaintEvent*) override;
  bool hitButton(const QPoint& pos) const override;
};
