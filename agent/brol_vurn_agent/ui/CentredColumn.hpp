#pragma once
// A pane's scrolling area holding `column` centred in the available width (the column
// keeps its own maximum width); scroll bars shown or kept off.
class QScrollArea;
class QWidget;

QScrollArea* centredColumnScroll(QWidget* column, bool scrollBars);
// A scrolling area, without frame, whose content takes its width, and which is never
// narrower than its content can be: a window (or a splitter beside it) cannot cut the
// content's right side off.
QScrollArea* fittingScrollArea();
