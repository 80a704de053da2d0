#include "LocalProcessTerminalView.hpp"

#include <QApplication>
#include <QClipboard>
#include <QDesktopServices>
#include <QPointer>
#include <QTimer>
#include <QUrl>

#include <locale.h>

#include "terminal/Pty.hpp"

namespace {
// Output waiting to be parsed beyond this stops reading from the program until it is
// down to the lower mark: a flood then cannot take memory, and an interrupt shows soon.
constexpr size_t kPauseAbove = 256 * 1024;
constexpr size_t kResumeBelow = 64 * 1024;

bool localeInstalled(const char* name) {
  locale_t l = newlocale(LC_ALL_MASK, name, static_cast<locale_t>(nullptr));
  if (l == static_cast<locale_t>(nullptr)) return false;
  freelocale(l);
  return true;
}
}  // namespace

void TerminalDesktopServices::openUrl(const QString& url) { QDesktopServices::openUrl(QUrl(url)); }

void TerminalDesktopServices::setClipboardText(const QString& text) {
  if (QClipboard* clipboard = QGuiApplication::clipboard()) clipboard->setText(text, QClipboard::Clipboard);
}

void TerminalDesktopServices::beep() { QApplication::beep(); }

LocalProcessTerminalView::LocalProcessTerminalView(const QRect& frame, QWidget* parent) : TerminalView(frame, parent) {
  setDelegate(this);
}

LocalProcessTerminalView::~LocalProcessTerminalView() {
  setDelegate(nullptr);
  // The Pty sends SIGHUP (then SIGKILL) to a child that still runs and reaps it.
  pty_.reset();
}

TerminalDesktopServices& LocalProcessTerminalView::services() {
  return services_ != nullptr ? *services_ : defaultServices_;
}

QStringList LocalProcessTerminalView::standardEnvironment(const QString& termName, bool trueColor) {
  QStringList env;
  env << QStringLiteral("TERM=") + termName;
  if (trueColor) env << QStringLiteral("COLORTERM=truecolor");
  env << (localeInstalled("en_US.UTF-8") ? QStringLiteral("LANG=en_US.UTF-8") : QStringLiteral("LANG=C.UTF-8"));
  // What every terminal of a Linux desktop passes of the session: who and where the user
  // is, the display (and its cookie), the session bus, the runtime folder, the ssh-agent
  // and the XDG base folders. Nothing else (no PATH, no SHELL: the login shell makes
  // them).
  for (const char* name : {"LOGNAME", "USER", "DISPLAY", "LC_TYPE", "HOME", "SSH_AUTH_SOCK", "XAUTHORITY",
                           "DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR", "WAYLAND_DISPLAY", "XDG_CONFIG_HOME",
                           "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME", "XDG_CONFIG_DIRS", "XDG_DATA_DIRS"}) {
    if (const char* value = getenv(name)) env << QString::fromLatin1(name) + QLatin1Char('=') + QString::fromLocal8Bit(value);
  }
  return env;
}

bool LocalProcessTerminalView::startProcess(const QString& executable, const QStringList& args,
                                            const QStringList& environment, const QString& workingDirectory) {
  // A child that still runs gets SIGHUP (then SIGKILL) and is reaped when its Pty goes.
  pty_ = std::make_unique<Pty>();
  endPending_.reset();
  paused_ = false;
  const uint64_t generation = ++generation_;

  std::vector<std::string> argv;
  for (const QString& a : args) argv.push_back(a.toStdString());
  std::vector<std::string> env;
  for (const QString& e : environment) env.push_back(e.toStdString());

  QPointer<LocalProcessTerminalView> self(this);
  pty_->onData = [this](std::string_view bytes) {
    feed(bytes);
    if (!paused_ && pendingOutputBytes() > kPauseAbove) {
      paused_ = true;
      pty_->setReadingPaused(true);
    }
  };
  pty_->onExit = [self, generation](std::optional<int> code) {
    // Reported from the event loop, never from inside the Pty.
    QTimer::singleShot(0, self.data(), [self, generation, code] {
      if (self && self->generation_ == generation) self->childEnded(code);
    });
  };
  const QSize cell = cellSize();
  const Pty::Size size{rows(), cols(), cols() * cell.width(), rows() * cell.height()};
  if (auto error = pty_->start(executable.toStdString(), argv, env, size, workingDirectory.toStdString())) {
    const std::string line = "\r\n" + *error + "\r\n";
    feed(line);
    pty_.reset();
    return false;
  }
  return true;
}

void LocalProcessTerminalView::terminate() {
  if (pty_) pty_->terminate();
}

bool LocalProcessTerminalView::running() const { return pty_ && pty_->running(); }

pid_t LocalProcessTerminalView::processId() const { return pty_ ? pty_->pid() : -1; }

void LocalProcessTerminalView::childEnded(std::optional<int> code) {
  endPending_ = code;
  if (pendingOutputBytes() == 0) reportEnd();
}

void LocalProcessTerminalView::pendingOutputChanged(size_t pendingBytes) {
  if (paused_ && pendingBytes < kResumeBelow && pty_) {
    paused_ = false;
    pty_->setReadingPaused(false);
  }
  if (pendingBytes == 0 && endPending_) reportEnd();
}

void LocalProcessTerminalView::reportEnd() {
  if (!endPending_) return;
  const std::optional<int> code = *endPending_;
  endPending_.reset();
  if (processDelegate_ != nullptr) processDelegate_->processTerminated(*this, code);
}

// ---- the view's own delegate ----------------------------------------------------------------

void LocalProcessTerminalView::sizeChanged(TerminalView&, int newCols, int newRows) {
  if (pty_) {
    const QSize cell = cellSize();
    pty_->resize({newRows, newCols, newCols * cell.width(), newRows * cell.height()});
  }
  if (processDelegate_ != nullptr) processDelegate_->sizeChanged(*this, newCols, newRows);
}

void LocalProcessTerminalView::setTerminalTitle(TerminalView&, const QString& title) {
  if (processDelegate_ != nullptr) processDelegate_->setTerminalTitle(*this, title);
}

void LocalProcessTerminalView::hostCurrentDirectoryUpdate(TerminalView&, const QString& directory) {
  if (processDelegate_ != nullptr) processDelegate_->hostCurrentDirectoryUpdate(*this, directory);
}

void LocalProcessTerminalView::send(TerminalView&, std::string_view data) {
  if (pty_) pty_->write(data);
}

void LocalProcessTerminalView::requestOpenLink(TerminalView&, const QString& link, const QString&) {
  services().openUrl(link);
}

void LocalProcessTerminalView::bell(TerminalView&) { services().beep(); }

void LocalProcessTerminalView::clipboardCopy(TerminalView&, const QByteArray& content) {
  services().setClipboardText(QString::fromUtf8(content));
}
