#pragma once
// The standard divider line at 35 %, between rows inside a section or card.
#include <QWidget>

class GlassRowDivider : public QWidget {
  Q_OBJECT
 public:
  explicit GlassRowDivider(QWidget* parent = nullptr);
  QSize sizeHint() const override { return QSize(1, 1); }

 protected:
  void paintEvent(QPaintEvent*) override;
};
