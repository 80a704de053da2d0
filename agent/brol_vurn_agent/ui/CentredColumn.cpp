#include "ui/CentredColumn.hpp"

#include <QHBoxLayout>
#include <QScrollArea>

QScrollArea* centredColumnScroll(QWidget* column, bool scrollBars) {
  auto* centre = new QWidget;
  auto* centring = new QHBoxLayout(centre);
  centring->setContentsMargins(0, 0, 0, 0);
  centring->addStretch(1);
  centring->addWidget(column, 100);
  centring->addStretch(1);
  centre->setAutoFillBackground(false);
  auto* scroll = new QScrollArea;
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setWidgetResizable(true);
  if (!scrollBars) {
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  }
  scroll->viewport()->setAutoFillBackground(false);
  scroll->setWidget(centre);
  return scroll;
}
