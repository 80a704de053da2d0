#pragma once
// The viewer window's picture: the renderer's latest picture painted aspect-fit on black
// (a picture larger than the view comes from the renderer already at its shown size),
// pointer positions mapped into it, and mouse, wheel and key events sent to the host
// while the view is captured.
#include <QImage>
#include <QPointF>
#include <QRectF>
#include <QWidget>
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <utility>

#include "viewer/VurnModifiers.hpp"

class ViewerConnection;
class VurnRenderer;

class VurnViewerView : public QWidget {
  Q_OBJECT
 public:
  VurnViewerView(std::shared_ptr<VurnRenderer> renderer, KeyLookups keys, QWidget* parent = nullptr);

  // The session input goes to; none sends nothing. Not owned. What the view held down
  // through the session it had is let go first.
  void setViewer(std::weak_ptr<ViewerConnection> viewer);
  // Sends the releases of every key and button this view holds down at the host, and
  // forgets the keys whose presses went as text.
  void releaseHeld();
  bool captured() const { return captured_; }
  std::function<void(bool)> onCaptureChanged;

  // The picture's place in the view (aspect fit, centred); the whole view before the
  // picture size is known.
  QRectF videoRect() const;
  // A point of the view as 0..1 across the picture (top left 0, 0); none outside it.
  std::optional<std::pair<double, double>> normalized(const QPointF& p) const;

  // Takes the renderer's latest picture and repaints what changed in it (GUI thread); the
  // renderer's picture callback calls it through pictureNotifier().
  void showLatestPicture();
  // For the renderer's thread: a function that schedules showLatestPicture() once, however
  // often it is called before, and is safe to call after the view has gone. Made on the
  // GUI thread while the view lives.
  std::function<void()> pictureNotifier();
  // Shows the picture in grey from now on (the session has ended).
  void setGreyed(bool greyed);
  const QImage& shownPicture() const { return shown_; }
  QVariant inputMethodQuery(Qt::InputMethodQuery query) const override;

 protected:
  bool event(QEvent* e) override;
  void paintEvent(QPaintEvent*) override;
  void resizeEvent(QResizeEvent*) override;
  void mousePressEvent(QMouseEvent*) override;
  void mouseReleaseEvent(QMouseEvent*) override;
  void mouseMoveEvent(QMouseEvent*) override;
  void wheelEvent(QWheelEvent*) override;
  void keyPressEvent(QKeyEvent*) override;
  void keyReleaseEvent(QKeyEvent*) override;
  // What an input method (or the compose sequences of the keyboard) made of keys: its
  // text goes to the host as typed.
  void inputMethodEvent(QInputMethodEvent*) override;
  bool focusNextPrevChild(bool) override { return false; }
  // The keyboard and the pointer go elsewhere: what the view holds is let go.
  void focusOutEvent(QFocusEvent*) override;
  void hideEvent(QHideEvent*) override;

 private:
  std::shared_ptr<ViewerConnection> liveViewer() const;
  // Tells the renderer the room the picture has, in device pixels: it converts pictures
  // larger than that at the size they are shown at.
  void tellViewArea();
  void setCaptured(bool captured);
  void moveTo(const QPointF& p);
  static uint8_t buttonCode(Qt::MouseButton button);
  // What a key event tells of its key.
  KeyEventFacts factsOf(const QKeyEvent& e) const;
  // The release of a dead key whose press an input method took to compose with the next
  // key (true): the dead key goes by its place, pressed and let go, and the desktop
  // composes; nothing when the input method has composed with it already, or when its
  // place does not carry it (a dead key of AltGr's level: the input method's text goes).
  bool sendDeadKeyTakenByInputMethod(const QKeyEvent& e, ViewerConnection& viewer);

  std::shared_ptr<VurnRenderer> renderer_;
  KeyLookups keys_;
  // The places of dead keys whose press came to the view (no input method took it).
  std::set<uint16_t> deadKeysSeen_;
  // An input method gave text since the last key event came to the view.
  bool composedSinceKey_ = false;
  // The places whose press went as text: their release sends nothing.
  std::set<uint16_t> typedAsText_;
  // What the view holds down at the host: the places pressed as keys, and the buttons.
  std::set<uint16_t> keysDown_;
  std::set<uint8_t> buttonsDown_;
  std::weak_ptr<ViewerConnection> viewer_;
  bool captured_ = true;
  bool greyed_ = false;
  QImage shown_;
  std::shared_ptr<std::atomic<bool>> repaintPending_ = std::make_shared<std::atomic<bool>>(false);
};
