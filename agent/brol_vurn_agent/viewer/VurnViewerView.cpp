#include "viewer/VurnViewerView.hpp"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QInputMethod>
#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>
#include <QResizeEvent>
#include <QWheelEvent>
#include <algorithm>
#include <cmath>
#include <utility>

#include "viewer/ViewerConnection.hpp"
#include "viewer/VurnRenderer.hpp"

namespace {
// One wheel notch (an angle of 120) scrolls 20 pixels, one click of the host's injector.
constexpr double kPixelsPerNotch = 20.0;

QImage greyOf(const QImage& image) {
  return image.isNull() ? image : image.convertToFormat(QImage::Format_Grayscale8).convertToFormat(QImage::Format_RGB32);
}
}  // namespace

VurnViewerView::VurnViewerView(std::shared_ptr<VurnRenderer> renderer, KeyLookups keys, QWidget* parent)
    : QWidget(parent), renderer_(std::move(renderer)), keys_(std::move(keys)) {
  setObjectName(QStringLiteral("view"));
  setAttribute(Qt::WA_OpaquePaintEvent);
  // Compose sequences and input methods give their text through the input method
  // events of this view (and dead keys their press; their release goes by place).
  setAttribute(Qt::WA_InputMethodEnabled);
  setAutoFillBackground(false);
  setMouseTracking(true);
  setFocusPolicy(Qt::StrongFocus);
}

std::shared_ptr<ViewerConnection> VurnViewerView::liveViewer() const { return viewer_.lock(); }

void VurnViewerView::setViewer(std::weak_ptr<ViewerConnection> viewer) {
  releaseHeld();
  viewer_ = std::move(viewer);
  // Input methods (and compose sequences) serve the view while it has a session.
  if (hasFocus()) QGuiApplication::inputMethod()->update(Qt::ImEnabled);
}

QRectF VurnViewerView::videoRect() const {
  const auto size = renderer_->videoSize();
  const double W = width(), H = height();
  if (size.width > 0 && size.height > 0 && W > 0 && H > 0) {
    const double s = std::min(W / size.width, H / size.height);
    const double w = size.width * s, h = size.height * s;
    return QRectF((W - w) / 2, (H - h) / 2, w, h);
  }
  return QRectF(rect());
}

std::optional<std::pair<double, double>> VurnViewerView::normalized(const QPointF& p) const {
  const QRectF r = videoRect();
  if (r.width() <= 0 || r.height() <= 0) return std::nullopt;
  const double x = (p.x() - r.left()) / r.width();
  const double y = (p.y() - r.top()) / r.height();
  if (x < 0 || x > 1 || y < 0 || y > 1) return std::nullopt;
  return std::pair{x, y};
}

std::function<void()> VurnViewerView::pictureNotifier() {
  return [pending = repaintPending_, self = QPointer<VurnViewerView>(this)] {
    if (pending->exchange(true)) return;
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [self] {
          if (self) self->showLatestPicture();
        },
        Qt::QueuedConnection);
  };
}

void VurnViewerView::showLatestPicture() {
  repaintPending_->store(false);
  QRegion changed;
  QImage picture = renderer_->takePicture(&changed);
  if (picture.isNull()) return;
  const bool sameFit = !shown_.isNull() && shown_.size() == picture.size();
  shown_ = greyed_ ? greyOf(picture) : std::move(picture);
  if (!sameFit) {
    update();
    return;
  }
  // Only the parts of the view that show what changed are painted and sent to the screen.
  const QRectF r = videoRect();
  const double sx = r.width() / shown_.width(), sy = r.height() / shown_.height();
  QRegion area;
  for (const QRect& c : changed) {
    const QRectF part(r.left() + c.x() * sx, r.top() + c.y() * sy, c.width() * sx, c.height() * sy);
    area += part.toAlignedRect().adjusted(-1, -1, 1, 1) & rect();
  }
  if (!area.isEmpty()) update(area);
}

void VurnViewerView::setGreyed(bool greyed) {
  if (greyed == greyed_) return;
  greyed_ = greyed;
  if (greyed_) shown_ = greyOf(shown_);
  update();
}

void VurnViewerView::resizeEvent(QResizeEvent* e) {
  QWidget::resizeEvent(e);
  tellViewArea();
}

void VurnViewerView::tellViewArea() {
  const qreal dpr = devicePixelRatioF();
  renderer_->setViewArea(QSize(static_cast<int>(std::lround(width() * dpr)), static_cast<int>(std::lround(height() * dpr))));
}

void VurnViewerView::paintEvent(QPaintEvent*) {
  tellViewArea();  // the screen's pixel ratio may have changed with the screen
  QPainter painter(this);
  if (shown_.isNull()) {
    painter.fillRect(rect(), Qt::black);
    return;
  }
  QRectF target = videoRect();
  if (renderer_->videoSize().width <= 0) {
    // No size yet: fit the picture itself.
    const double s = std::min(width() / double(shown_.width()), height() / double(shown_.height()));
    const double w = shown_.width() * s, h = shown_.height() * s;
    target = QRectF((width() - w) / 2, (height() - h) / 2, w, h);
  }
  const qreal dpr = devicePixelRatioF();
  if (std::abs(target.width() * dpr - shown_.width()) < 1 && std::abs(target.height() * dpr - shown_.height()) < 1) {
    // Converted at the size it is shown at: copied pixel for pixel, on whole pixels, and
    // black only beside it.
    const QRectF at(QPointF(std::round(target.left() * dpr) / dpr, std::round(target.top() * dpr) / dpr),
                    QSizeF(shown_.size()) / dpr);
    for (const QRect& bar : QRegion(rect()) - at.toAlignedRect()) painter.fillRect(bar, Qt::black);
    painter.drawImage(at, shown_);
    return;
  }
  // A picture converted for the size before a resize, until the renderer has converted
  // it again, is scaled down smoothly here; one smaller than the view is enlarged.
  painter.fillRect(rect(), Qt::black);
  painter.setRenderHint(QPainter::SmoothPixmapTransform, shown_.width() > target.width() * dpr);
  painter.drawImage(target, shown_);
}

void VurnViewerView::releaseHeld() {
  typedAsText_.clear();
  const auto keys = std::exchange(keysDown_, {});
  const auto buttons = std::exchange(buttonsDown_, {});
  auto viewer = liveViewer();
  if (!viewer) return;
  // A key's modifier flags hold nothing at the host between events: the keys and the
  // buttons are all there is to let go.
  for (uint16_t key : keys) viewer->sendKey(key, 0, false);
  for (uint8_t button : buttons) viewer->sendMouseButton(button, false);
}

void VurnViewerView::focusOutEvent(QFocusEvent* e) {
  releaseHeld();
  QWidget::focusOutEvent(e);
}

void VurnViewerView::hideEvent(QHideEvent* e) {
  releaseHeld();
  QWidget::hideEvent(e);
}

void VurnViewerView::setCaptured(bool captured) {
  // Released, the keyboard and the pointer belong to this side again.
  if (!captured) releaseHeld();
  captured_ = captured;
  if (hasFocus()) QGuiApplication::inputMethod()->update(Qt::ImEnabled);
  if (onCaptureChanged) onCaptureChanged(captured);
}

void VurnViewerView::moveTo(const QPointF& p) {
  auto viewer = liveViewer();
  if (!viewer) return;
  if (auto xy = normalized(p)) viewer->sendMouseMove(xy->first, xy->second);
}

uint8_t VurnViewerView::buttonCode(Qt::MouseButton button) {
  switch (button) {
    case Qt::LeftButton:
      return 0;
    case Qt::RightButton:
      return 1;
    default:
      return 2;
  }
}

void VurnViewerView::mousePressEvent(QMouseEvent* e) {
  setFocus(Qt::MouseFocusReason);
  if (!captured_) {
    if (e->button() == Qt::LeftButton) setCaptured(true);
    return;
  }
  auto viewer = liveViewer();
  if (!viewer) return;
  moveTo(e->position());
  viewer->sendMouseButton(buttonCode(e->button()), true);
  buttonsDown_.insert(buttonCode(e->button()));
}

void VurnViewerView::mouseReleaseEvent(QMouseEvent* e) {
  auto viewer = liveViewer();
  if (!viewer || !captured_) return;
  moveTo(e->position());
  // A button let go already (the focus went meanwhile) is not let go again.
  if (buttonsDown_.erase(buttonCode(e->button()))) viewer->sendMouseButton(buttonCode(e->button()), false);
}

void VurnViewerView::mouseMoveEvent(QMouseEvent* e) {
  if (captured_) moveTo(e->position());
}

void VurnViewerView::wheelEvent(QWheelEvent* e) {
  auto viewer = liveViewer();
  if (!viewer || !captured_) return;
  double dx, dy;
  if (!e->pixelDelta().isNull()) {
    dx = e->pixelDelta().x();
    dy = e->pixelDelta().y();
  } else {
    dx = e->angleDelta().x() / 120.0 * kPixelsPerNotch;
    dy = e->angleDelta().y() / 120.0 * kPixelsPerNotch;
  }
  viewer->sendScroll(dx, dy);
}

bool VurnViewerView::event(QEvent* e) {
  switch (e->type()) {
    case QEvent::ShortcutOverride:
      // While captured every key belongs to the host: no shortcut of this side fires.
      if (captured_ && liveViewer()) {
        e->accept();
        return true;
      }
      break;
    case QEvent::KeyPress:
      // Tab and Backtab too, which Qt would otherwise use to move the focus.
      keyPressEvent(static_cast<QKeyEvent*>(e));
      return true;
    default:
      break;
  }
  return QWidget::event(e);
}

KeyEventFacts VurnViewerView::factsOf(const QKeyEvent& e) const {
  KeyEventFacts f;
  f.place = keys_.place ? keys_.place(e.nativeScanCode()) : evdevKeyPlace(e.nativeScanCode());
  f.mask = VurnModifiers::from(e.modifiers());
  f.text = e.text();
  // Only a key that typed text asks the keymap.
  if (keys_.firstGroupKeysym && !f.text.isEmpty())
    if (const auto keysym = keys_.firstGroupKeysym(e.nativeScanCode(), (f.mask & 1) != 0))
      f.firstGroupText = keysymText(*keysym);
  return f;
}

bool VurnViewerView::sendDeadKeyTakenByInputMethod(const QKeyEvent& e, ViewerConnection& viewer) {
  // The press tells the dead key: by its release the modifiers may be others.
  const auto press = keys_.lastPress ? keys_.lastPress(e.nativeScanCode()) : std::nullopt;
  const uint32_t keysym = press ? press->keysym : e.nativeVirtualKey();
  if (!isDeadKeysym(keysym)) return false;
  const KeyEventFacts facts = factsOf(e);
  if (!facts.place || deadKeysSeen_.erase(*facts.place)) return false;
  const uint8_t mask = press ? press->mask : facts.mask;
  // A dead key of a level beyond Shift (AltGr's) has no place with flags that carry it:
  // the input method composes it with the next key, and that text goes.
  if (!keys_.firstGroupKeysym || keys_.firstGroupKeysym(e.nativeScanCode(), (mask & 1) != 0) != keysym) return true;
  if (!std::exchange(composedSinceKey_, false)) {
    viewer.sendKey(*facts.place, mask, true);
    viewer.sendKey(*facts.place, mask, false);
    // The next key goes on its own, as the desktop composes it with the dead key.
    QGuiApplication::inputMethod()->reset();
  }
  return true;
}

void VurnViewerView::keyPressEvent(QKeyEvent* e) {
  if (VurnModifiers::isCaptureShortcut(e->key(), e->modifiers())) {
    setCaptured(!captured_);
    e->accept();
    return;
  }
  auto viewer = liveViewer();
  if (!viewer || !captured_) {
    e->ignore();
    return;
  }
  e->accept();
  composedSinceKey_ = false;
  const KeyEventFacts facts = factsOf(*e);
  const KeySend send = keySendFor(facts);
  if (facts.place && isDeadKeysym(e->nativeVirtualKey())) deadKeysSeen_.insert(*facts.place);
  if (send.kind == KeySend::Kind::key) {
    viewer->sendKey(send.keycode, facts.mask, true);
    keysDown_.insert(send.keycode);
  } else if (send.kind == KeySend::Kind::text) {
    viewer->sendText(send.text.toStdString());
    if (facts.place) typedAsText_.insert(*facts.place);
  }
}

void VurnViewerView::keyReleaseEvent(QKeyEvent* e) {
  auto viewer = liveViewer();
  if (!viewer || !captured_) {
    e->ignore();
    return;
  }
  e->accept();
  // Qt reports key repeat as release and press pairs: only the presses are real.
  if (e->isAutoRepeat()) return;
  if (sendDeadKeyTakenByInputMethod(*e, *viewer)) return;
  composedSinceKey_ = false;
  const KeyEventFacts facts = factsOf(*e);
  if (!facts.place) return;
  if (typedAsText_.erase(*facts.place)) return;
  if (keySendFor(facts).kind == KeySend::Kind::nothing) return;  // a modifier key alone
  // A key let go already (the focus went meanwhile) is not let go again.
  if (!keysDown_.erase(*facts.place)) return;
  viewer->sendKey(*facts.place, facts.mask, false);
}

void VurnViewerView::inputMethodEvent(QInputMethodEvent* e) {
  auto viewer = liveViewer();
  if (!viewer || !captured_) {
    e->ignore();
    return;
  }
  e->accept();
  if (e->commitString().isEmpty()) return;
  viewer->sendText(e->commitString().toStdString());
  composedSinceKey_ = true;
}

QVariant VurnViewerView::inputMethodQuery(Qt::InputMethodQuery query) const {
  switch (query) {
    case Qt::ImEnabled:
      return captured_ && liveViewer() != nullptr;
    case Qt::ImHints:
      return static_cast<int>(Qt::ImhNoAutoUppercase | Qt::ImhNoPredictiveText);
    case Qt::ImCursorRectangle:
      // Where an input method shows what is being composed: the picture's lower left.
      return QRectF(videoRect().bottomLeft() - QPointF(0, 24), QSizeF(1, 20)).toRect();
    default:
      return QWidget::inputMethodQuery(query);
  }
}
