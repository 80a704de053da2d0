#pragma once
// A pane's scrolling area holding `column` centred in the available width (the column
// keeps its own maximum width); scroll bars shown or kept off.
class QScrollArea;
class QWidget;

QScrollArea* centredColumnScroll(QWidget* column, bool scrollBars);
