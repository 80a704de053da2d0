/*
 * Creates the main window on demand and remembers its size between runs. show() fills the window
 * from the registered provider, sizes it from the defaults, centres it and then watches it through
 * an event filter. Resize events start a timer whose timeout calls saveSize(); a close saves at
 * once, and the destructor saves only if the timer is still running.
 */
#include "mainwindow/MainWindowController.hpp"

#include <QEvent>
#include <QGuiApplication>
#include <QScreen>
#include <QTimer>
#include <QVBoxLayout>
#include <QVariantMap>

#include "platform/settings/UserDefaults.hpp"
#include "ui/kit/GlassCard.hpp"
#include "ui/kit/ScreenFit.hpp"

namespace {
// Local to the function, so it is built at first use and a provider may be registered during
// static initialisation. All controllers share it, and it is read only while a window is built: a
// provider set later does not change an existing window.
MainWindowController::ViewProvider& viewProvider() {
  static MainWindowController::ViewProvider provider;
  return provider;
}
// A saved size outside these bounds is ignored.
constexpr int kMinSide = 200;
constexpr int kMaxSide = 16384;
}  // namespace

void MainWindowController::setViewProvider(ViewProvider provider) { viewProvider() = std::move(provider); }

MainWindowController::MainWindowController(AgentState& state, std::shared_ptr<UserDefaults> defaults, QObject* parent)
    : QObject(parent), state_(state), defaults_(defaults ? std::move(defaults) : UserDefaults::standard()),
      saveTimer_(new QTimer(this)) {
  // Resizing writes the size once the drag has settled.
  saveTimer_->setSingleShot(true);
  saveTimer_->setInterval(400);
  connect(saveTimer_, &QTimer::timeout, this, &MainWindowController::saveSize);
}

MainWindowController::~MainWindowController() {
  // A resize less than 400 ms old is still unsaved here, and saveSize() needs the window, so it
  // runs before the delete.
  if (saveTimer_->isActive()) saveSize();
  delete window_.data();
}

QSize MainWindowController::savedSize() const {
  // A missing value becomes an empty map, whose toInt() calls then fail. One bad side discards
  // both: 150 by 500 gives 960 by 640, not 200 by 500.
  const QVariantMap saved = defaults_->object(QString::fromLatin1(kFrameKey)).toMap();
  bool okW = false, okH = false;
  const int w = saved.value(QStringLiteral("width")).toInt(&okW);
  const int h = saved.value(QStringLiteral("height")).toInt(&okH);
  if (!okW || !okH || w < kMinSide || h < kMinSide || w > kMaxSide || h > kMaxSide) return kDefaultSize;
  return QSize(w, h);
}

void MainWindowController::saveSize() {
  saveTimer_->stop();
  if (!window_) return;
  const QSize size = window_->size();
  defaults_->set(QString::fromLatin1(kFrameKey),
                 QVariantMap{{QStringLiteral("width"), size.width()}, {QStringLiteral("height"), size.height()}});
}

void MainWindowController::show() {
  if (!window_) {
    auto* window = new GlassBackdrop;
    window->setObjectName(QStringLiteral("mainWindow"));
    window->setWindowTitle(QString::fromLatin1(kTitle));
    window->setAttribute(Qt::WA_DeleteOnClose, false);
    auto* layout = new QVBoxLayout(window);
    layout->setContentsMargins(0, 0, 0, 0);
    if (viewProvider()) {
      if (QWidget* content = viewProvider()(state_)) layout->addWidget(content);
    }
    window->resize(kDefaultSize);
    window->resize(savedSize());
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
      // No larger than a small screen's room, in its middle.
      window->resize(window->size().boundedTo(screen->availableGeometry().size()));
      QRect frame(QPoint(0, 0), window->size());
      frame.moveCenter(screen->availableGeometry().center());
      window->move(frame.topLeft());
    }
    window->installEventFilter(this);
    window_ = window;
    if (window_->isMinimized()) window_->showNormal();
    else window_->show();
    // Its frame, once the window manager has put one around it, fits too.
    keepInsideScreen(window_);
  } else if (window_->isMinimized()) {
    // show() alone would leave a minimised window minimised.
    window_->showNormal();
  } else {
    window_->show();
  }
  window_->raise();
  window_->activateWindow();
}

bool MainWindowController::eventFilter(QObject* watched, QEvent* event) {
  if (watched == window_) {
    switch (event->type()) {
      case QEvent::Resize:
        // Resizes that arrive while the window is hidden, such as the sizing in show() before it
        // appears, start no save.
        if (window_->isVisible()) saveTimer_->start();
        break;
      case QEvent::Close: saveSize(); break;  // the window only hides
      default: break;
    }
  }
  return QObject::eventFilter(watched, event);
}
