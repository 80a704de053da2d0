#include "ui/kit/ScreenFit.hpp"

#include <QEvent>
#include <QPointer>
#include <QScreen>
#include <QWidget>
#include <algorithm>

namespace {
// Moves `window` so that its frame's middle is that of the window of `over`.
void centre(QWidget* window, const QWidget* over) {
  const QRect frame = window->frameGeometry();
  const QPoint middle = over->window()->frameGeometry().center();
  window->move(window->pos() + middle - frame.center());
}

// Places its window again when the window manager's frame first shows in its geometry,
// then goes.
class FrameWatch final : public QObject {
 public:
  FrameWatch(QWidget* window, const QWidget* over) : QObject(window), window_(window), over_(over) {
    window->installEventFilter(this);
  }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (watched == window_ && event->type() == QEvent::Move && window_->frameGeometry() != window_->geometry()) {
      window_->removeEventFilter(this);
      if (over_) centre(window_, over_);
      fitIntoScreen(window_);
      deleteLater();
    }
    return QObject::eventFilter(watched, event);
  }

 private:
  QWidget* window_;
  QPointer<const QWidget> over_;
};
}  // namespace

void fitIntoScreen(QWidget* window) {
  const QScreen* screen = window->screen();
  if (!screen) return;
  const QRect room = screen->availableGeometry();
  const QRect frame = window->frameGeometry();
  const QSize margins = frame.size() - window->size();
  const QSize fitted = window->size().boundedTo(room.size() - margins);
  if (fitted != window->size()) window->resize(fitted);
  // Moved in where it would stick out: the frame's top left at most the room's, and its
  // bottom right inside.
  const QSize outer = fitted + margins;
  const QPoint at(std::clamp(frame.x(), room.left(), std::max(room.left(), room.right() + 1 - outer.width())),
                  std::clamp(frame.y(), room.top(), std::max(room.top(), room.bottom() + 1 - outer.height())));
  if (at != frame.topLeft()) window->move(at);
}

void keepInsideScreen(QWidget* window) {
  fitIntoScreen(window);
  if (window->frameGeometry() == window->geometry()) new FrameWatch(window, nullptr);
}

void keepCentredOver(QWidget* window, const QWidget* over) {
  if (over) centre(window, over);
  fitIntoScreen(window);
  if (window->frameGeometry() == window->geometry()) new FrameWatch(window, over);
}
