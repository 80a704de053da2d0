/*
 * Runs the tab's program in a terminal view it owns and turns the view's reports into title and
 * liveness. launch() numbers the run and reaches start() at once, or after the key store has
 * answered; start() builds the command and gives it to the view. The delegate methods put their
 * work off to the event loop, where processEnded() leaves the tab dead or schedules another
 * launch(). userClosed_ ends this cycle for good.
 */
#include "TerminalSession.hpp"

#include <QTimer>

#include "terminal/TerminalCursorClick.hpp"
#include "terminal/SshErrorText.hpp"
#include "terminal/TerminalSettings.hpp"
#include "terminal/stores/KeyFileCopies.hpp"

// title_ reads the member spec_, since the parameter has been moved from; this relies on spec_
// being declared before title_. launch() comes last because start() needs the view with its
// delegate and settings in place.
TerminalSession::TerminalSession(TerminalSpec spec, std::shared_ptr<TerminalSettings> settings,
                                 std::shared_ptr<KeyFileCopies> keys, QObject* parent)
    : TerminalTab(parent),
      id_(QUuid::createUuid()),
      spec_(std::move(spec)),
      settings_(std::move(settings)),
      title_(spec_.title()),
      keys_(std::move(keys)) {
  view_ = new LocalProcessTerminalView(QRect(0, 0, 800, 500));
  view_->setProcessDelegate(this);
  if (settings_) settings_->apply(*view_);
  new OptionClickCursorRecognizer(view_.data());
  launch();
}

TerminalSession::~TerminalSession() {
  // The view may already be gone, deleted by a parent widget, which leaves this QPointer null.
  // Otherwise the delegate is detached first, so the dying view cannot call into a half-destroyed
  // session.
  if (view_) {
    view_->setProcessDelegate(nullptr);
    delete view_.data();
  }
}

void TerminalSession::launch() {
  if (userClosed_ || !view_) return;
  // The tab counts as live while the key is still awaited, which also keeps a pending reconnect
  // timer from launching again.
  setLive(true);
  emit launched();
  keyCopy_.reset();
  const uint64_t run = ++runs_;
  const TerminalSpec::Ssh* ssh = spec_.sshCase();
  if (ssh == nullptr || !ssh->keyFileID || !keys_) {
    start(nullptr, KeyFileCopies::Problem::none);
    return;
  }
  // The keychain may wait for an unlock: the program starts when it has answered.
  QPointer<TerminalSession> self(this);
  keys_->lend(*ssh->keyFileID, this, [self, run](KeyFileCopies::Lease copy, KeyFileCopies::Problem problem) {
    // If run 1 still waits when launch() makes run 2, the answer for 1 finds runs_ at 2 and is
    // dropped, so one key answer starts one program.
    if (!self || self->userClosed_ || self->runs_ != run) return;
    self->start(std::move(copy), problem);
  });
}

void TerminalSession::start(std::shared_ptr<const QString> keyCopy, KeyFileCopies::Problem problem) {
  if (!view_) return;
  const TerminalSpec::Ssh* ssh = spec_.sshCase();
  // OpenSSH still tries its own keys; the user learns why the chosen one is not used.
  std::optional<QString> why;
  if (!keyCopy && ssh != nullptr && ssh->keyFileID && keys_ && keys_->chosenElsewhere(*ssh->keyFileID))
    why = keyChosenElsewhereText();
  else if (problem != KeyFileCopies::Problem::none && keys_)
    why = keyCopyProblemText(problem, keys_->folder());
  if (why) view_->feed((QStringLiteral("\r\n") + *why + QStringLiteral("\r\n\r\n")).toStdString());
  // Held as a member because the lease must outlast this call: the command carries only the path.
  keyCopy_ = std::move(keyCopy);
  const TerminalSpec::Command command =
      spec_.command(keyCopy_ ? std::optional<QString>(*keyCopy_) : std::nullopt);
  const QStringList environment = LocalProcessTerminalView::standardEnvironment(QStringLiteral("xterm-256color"), true);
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
  // Set before setLive(), so a listener on changed() already sees the tab as closed by the user.
  userClosed_ = true;
  keyCopy_.reset();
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
  keyCopy_.reset();
  if (userClosed_) return;
  setLive(false);
  // A reconnect that fails ends here too, so attempts repeat, each 1.5 s after the last end.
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
