#pragma once
// An indeterminate progress spinner: twelve spokes turning while it is shown.
#include <QWidget>

class QTimer;

class Spinner : public QWidget {
  Q_OBJECT
 public:
  explicit Spinner(int side = 16, QWidget* parent = nullptr);

 protected:
  void paintEvent(QPaintEvent*) override;
  void showEvent(QShowEvent*) override;
  void hideEvent(QHideEvent*) override;

 private:
  QTimer* timer_;
  int step_ = 0;
};
