#pragma once
// Two panes of one split tab, side by side or one above the other, with a divider the
// user drags to share the space. No initial proportions, minimum sizes or remembered
// divider position: the splitter's own behaviour applies.
#include <QWidget>

#include <functional>

class QSplitter;

class SplitContainer : public QWidget {
  Q_OBJECT

 public:
  using Builder = std::function<QWidget*()>;

  // vertical: first above second; otherwise first on the left. The builders run once.
  SplitContainer(bool vertical, const Builder& first, const Builder& second, QWidget* parent = nullptr);

  bool vertical() const { return vertical_; }
  // The same flag keeps both panes as they are; the other one turns the panes into the
  // other orientation (the panes themselves stay).
  void setVertical(bool vertical);

  QWidget* first() const;
  QWidget* second() const;
  QSplitter* splitter() const { return splitter_; }

 private:
  bool vertical_;
  QSplitter* splitter_;
};
