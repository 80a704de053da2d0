#include "TerminalSession.hpp"

#include <QTimer>

#include "terminal/TerminalCursorClick.hpp"
#include "terminal/TerminalSettings.hpp"

TerminalSession::TerminalSession(TerminalSpec spec, std::shared_ptr<TerminalSettings> settings, QObject* parent)
    : TerminalTab(parent),
      id_(QUuid::createUuid()),
      spec_(std::move(spec)),
      settings_(std::move(settings)),
      title_(spec_.title()) {
  view_ = new LocalProcessTerminalView(QRect(0, 0, 800, 500));
  view_->setProcessDelegate(this);
  if (settings_) settings_->apply(*view_);
  new OptionClickCursorRecognizer(view_.data());
  launch();
}

TerminalSession::~TerminalSession() {
  if (view_) {
    view_->setProcessDelegate(nullptr);
    delete view_.data();
  }
}

void TerminalSession::launch() {
  if (userClosed_ || !view_) return;
  const TerminalSpec::Command command = spec_.command();
  const QStringList environment = LocalProcessTerminalView::standardEnvironment(QStringLiteral("xterm-256color"), true);
  setLive(true);
  emit launched();
  if (!view_->startProcess(command.executable, command.args, environment, command.workingDirectory)) {
    // No process could be made (the reason is on the screen): that is an end like any other.
    QPointer<TerminalSession> self(this);
    QTimer::singleShot(0, this, [self] {
      if (self) self->processEnded();
    });
  }
}

void TerminalSession::close() {
  if (userClosed_) return;
  userClosed_ = true;
  setLive(false);
  if (view_) {
    view_->setProcessDelegate(nullptr);
    view_->terminate();
  }
}

void TerminalSession::showFind() {
  if (view_) view_->showFindBar();
}

void TerminalSession::setTerminalTitle(LocalProcessTerminalView&, const QString& title) {
  QPointer<TerminalSession> self(this);
  QTimer::singleShot(0, this, [self, title] {
    if (!self || title.isEmpty() || self->title_ == title) return;
    self->title_ = title;
    emit self->changed();
  });
}

void TerminalSession::processTerminated(LocalProcessTerminalView&, std::optional<int>) {
  QPointer<TerminalSession> self(this);
  QTimer::singleShot(0, this, [self] {
    if (self) self->processEnded();
  });
}

void TerminalSession::processEnded() {
  if (userClosed_) return;
  setLive(false);
  if (!spec_.isSsh() || !settings_ || !settings_->autoReconnect()) return;
  QPointer<TerminalSession> self(this);
  QTimer::singleShot(kReconnectDelay, this, [self] {
    // A close or a manual reconnect meanwhile leaves nothing to do.
    if (self && !self->userClosed_ && !self->isLive_) self->launch();
  });
}

void TerminalSession::setLive(bool live) {
  if (isLive_ == live) return;
  isLive_ = live;
  emit changed();
}
