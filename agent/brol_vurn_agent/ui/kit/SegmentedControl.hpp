#pragma once
// A segmented picker: equal segments in a rounded track, one of them selected (drawn
// raised). A click or the arrow keys select; currentChanged reports the new index. A
// segment's text that has no room on one line wraps at its spaces, and the control grows
// as tall as its longest text needs (a narrow window).
#include <QSet>
#include <QStringList>
#include <QWidget>

class SegmentedControl : public QWidget {
  Q_OBJECT
 public:
  explicit SegmentedControl(const QStringList& segments = {}, QWidget* parent = nullptr);

  void setSegments(const QStringList& segments);
  const QStringList& segments() const { return segments_; }
  int currentIndex() const { return current_; }
  void setCurrentIndex(int index);  // no signal
  // A disabled segment is drawn faded and cannot be chosen (all start enabled).
  void setSegmentEnabled(int index, bool enabled);
  bool isSegmentEnabled(int index) const;

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;

 signals:
  void currentChanged(int index);

 protected:
  void paintEvent(QPaintEvent*) override;
  void resizeEvent(QResizeEvent*) override;
  void mousePressEvent(QMouseEvent*) override;
  void keyPressEvent(QKeyEvent*) override;

 private:
  int segmentAt(const QPoint& pos) const;
  QRectF segmentRect(int index) const;
  // The room of a segment's text in a control `width` wide, and the text's height there.
  int textRoom(int width) const;
  int textHeight(const QString& text, int room) const;
  void choose(int index);

  QStringList segments_;
  int current_ = 0;
  QSet<int> disabled_;
};
