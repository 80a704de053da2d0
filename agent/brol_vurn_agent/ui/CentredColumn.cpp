/*
 * Builds scroll areas that report a minimum width large enough for their content, so layouts
 * around them leave room for it. The column variant wraps its widget in a row with a stretch on
 * either side.
 */
#include "ui/CentredColumn.hpp"

#include <QEvent>
#include <QHBoxLayout>
#include <QScrollArea>
#include <QScrollBar>

namespace {
class FittingScrollArea final : public QScrollArea {
 public:
  FittingScrollArea() {
    setFrameShape(QFrame::NoFrame);
    setWidgetResizable(true);
  }
  QSize minimumSizeHint() const override {
    QSize size = QScrollArea::minimumSizeHint();
    if (const QWidget* content = widget()) {
      int bar = 0;
      // Room for the vertical bar is reserved even while it is hidden, so its appearance cannot
      // cover content: 300 px of content and a 15 px bar ask for 315 plus margins.
      if (verticalScrollBarPolicy() != Qt::ScrollBarAlwaysOff) bar = verticalScrollBar()->sizeHint().width();
      const QMargins m = contentsMargins();
      size.setWidth(std::max(size.width(), content->minimumSizeHint().width() + bar + m.left() + m.right()));
    }
    return size;
  }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    // The content's layout changed (a language, a page): its narrowest width may too.
    if (watched == widget() && event->type() == QEvent::LayoutRequest) updateGeometry();
    return QScrollArea::eventFilter(watched, event);
  }
};
}  // namespace

QScrollArea* fittingScrollArea() { return new FittingScrollArea; }

QScrollArea* centredColumnScroll(QWidget* column, bool scrollBars) {
  auto* centre = new QWidget;
  auto* centring = new QHBoxLayout(centre);
  centring->setContentsMargins(0, 0, 0, 0);
  centring->addStretch(1);
  // At 1020 px the column gets about 1000; one limited to 600 leaves 210 on each side.
  centring->addWidget(column, 100);
  centring->addStretch(1);
  centre->setAutoFillBackground(false);
  auto* scroll = fittingScrollArea();
  if (!scrollBars) {
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  }
  scroll->viewport()->setAutoFillBackground(false);
  scroll->setWidget(centre);
  return scroll;
}
