#pragma once
// Keeps a top-level window inside the available area of its screen (a small screen's
// panels and edges left free): the window, with its frame once it has one, is made no
// larger than that area and moved in where it sticks out. It is placed when asked, and
// once more when the window manager has put its frame around it.
//
// Main thread only.
class QWidget;

// Fits `window` now and again once it is framed.
void keepInsideScreen(QWidget* window);
// Centres `window` (a shown dialog) over the window of `over`, frame over frame, inside
// the screen, now and again once it is framed.
void keepCentredOver(QWidget* window, const QWidget* over);
// Fits `window` now (with the frame it has now).
void fitIntoScreen(QWidget* window);
