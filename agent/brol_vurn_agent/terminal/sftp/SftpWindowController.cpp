#include "terminal/sftp/SftpWindowController.hpp"

#include <QEvent>
#include <QGuiApplication>
#include <QScreen>
#include <QVBoxLayout>

#include "terminal/sftp/SftpBrowserModel.hpp"
#include "terminal/sftp/SftpBrowserView.hpp"
#include "terminal/stores/SSHHostStore.hpp"

SftpWindowController::SftpWindowController(std::shared_ptr<SftpFilePicker> picker, QObject* parent)
    : QObject(parent), picker_(picker ? std::move(picker) : std::make_shared<DialogSftpFilePicker>()) {}

SftpWindowController::~SftpWindowController() {
  if (window_) {
    window_->removeEventFilter(this);
    delete window_.data();
  }
}

QString SftpWindowController::windowTitle(const SyncHost& host) {
  return QStringLiteral("SFTP \u00B7 ") + hostTitle(host);
}

SftpBrowserView* SftpWindowController::view() const {
  return window_ ? window_->findChild<SftpBrowserView*>() : nullptr;
}

void SftpWindowController::show(const SyncHost& host, std::shared_ptr<SftpBrowserServices> credentials) {
  auto model = std::make_shared<SftpBrowserModel>(host, std::move(credentials), picker_);
  auto* window = new QWidget(nullptr, Qt::Window);
  window->setObjectName(QStringLiteral("sftpWindow"));
  window->setAttribute(Qt::WA_DeleteOnClose, false);
  window->setWindowTitle(windowTitle(host));
  model->setWindow(window);
  auto* layout = new QVBoxLayout(window);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(new SftpBrowserView(std::move(model), window));
  window->resize(640, 480);
  if (QScreen* screen = QGuiApplication::primaryScreen()) {
    window->move(screen->availableGeometry().center() - window->rect().center());
  }
  window->installEventFilter(this);
  if (window_) {
    window_->removeEventFilter(this);
    window_->deleteLater();
  }
  window_ = window;
  window->show();
  window->raise();
  window->activateWindow();
}

bool SftpWindowController::eventFilter(QObject* watched, QEvent* event) {
  if (watched == window_.data() && event->type() == QEvent::Close) windowWillClose();
  return QObject::eventFilter(watched, event);
}

void SftpWindowController::windowWillClose() {
  // Dropping the window drops the view and its model; an operation still running keeps
  // the model until it ends.
  QWidget* window = window_.data();
  window_ = nullptr;
  window->removeEventFilter(this);
  window->deleteLater();
}
