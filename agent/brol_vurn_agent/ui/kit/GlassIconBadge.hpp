#pragma once
// A symbol on a rounded tint-coloured square: the symbol at 0.48 of the badge size in
// the tint, the square filled with the tint at 16 % and corners of 0.3 of its size.
#include <QColor>
#include <QWidget>

class GlassIconBadge : public QWidget {
  Q_OBJECT
 public:
  GlassIconBadge(const QString& systemImage, const QColor& tint, int size, QWidget* parent = nullptr);

  void setSystemImage(const QString& name);
  void setTint(const QColor& tint);
  const QString& systemImage() const { return systemImage_; }

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  QString systemImage_;
  QColor tint_;
  int size_;
};
