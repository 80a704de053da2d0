#pragma once
// A terminal view that runs a local program in a pseudo-terminal: the program's output
// is the view's input and the view's keys are the program's input.
#include <QStringList>

#include <optional>

#include "terminal/TerminalView.hpp"

class LocalProcessTerminalView;
class Pty;

// What the owner of a local-process view hears from it.
class LocalProcessTerminalViewDelegate {
 public:
  virtual ~LocalProcessTerminalViewDelegate() = default;
  virtual void sizeChanged(LocalProcessTerminalView& source, int newCols, int newRows) {}
  virtual void setTerminalTitle(LocalProcessTerminalView& source, const QString& title) {}
  virtual void hostCurrentDirectoryUpdate(LocalProcessTerminalView& source, const QString& directory) {}
  // The program ended (after all its output was shown): its exit status, or nothing
  // when a signal ended it.
  virtual void processTerminated(LocalProcessTerminalView& source, std::optional<int> exitCode) {}
};

// The desktop services behind links, clipboard requests and the bell.
class TerminalDesktopServices {
 public:
  virtual ~TerminalDesktopServices() = default;
  virtual void openUrl(const QString& url);
  virtual void setClipboardText(const QString& text);
  virtual void beep();
};

class LocalProcessTerminalView : public TerminalView, private TerminalViewDelegate {
  Q_OBJECT

 public:
  explicit LocalProcessTerminalView(const QRect& frame, QWidget* parent = nullptr);
  ~LocalProcessTerminalView() override;

  using TerminalView::send;

  void setProcessDelegate(LocalProcessTerminalViewDelegate* delegate) { processDelegate_ = delegate; }
  LocalProcessTerminalViewDelegate* processDelegate() const { return processDelegate_; }
  // Not owned; null uses the desktop's own.
  void setDesktopServices(TerminalDesktopServices* services) { services_ = services; }

  // Runs `executable` with the argument vector [executable, args…] and exactly
  // `environment`, in the application's working directory. A program that is already
  // running is terminated first. False when no process could be made; the reason is
  // then written into the terminal.
  // It runs in `workingDirectory` (empty: the application's).
  bool startProcess(const QString& executable, const QStringList& args, const QStringList& environment,
                    const QString& workingDirectory = {});
  // SIGHUP, then SIGKILL after 2 s; the end is reported as usual.
  void terminate();
  bool running() const;
  pid_t processId() const;

  // TERM, COLORTERM (with true colour) and LANG, and the application's own LOGNAME,
  // USER, DISPLAY, LC_TYPE, HOME and the desktop session's SSH_AUTH_SOCK, XAUTHORITY,
  // DBUS_SESSION_BUS_ADDRESS, XDG_RUNTIME_DIR, WAYLAND_DISPLAY and XDG base folders where
  // set; nothing else of its environment.
  static QStringList standardEnvironment(const QString& termName = QStringLiteral("xterm-256color"),
                                         bool trueColor = true);

 protected:
  void pendingOutputChanged(size_t pendingBytes) override;

 private:
  // TerminalViewDelegate
  void sizeChanged(TerminalView& source, int newCols, int newRows) override;
  void setTerminalTitle(TerminalView& source, const QString& title) override;
  void hostCurrentDirectoryUpdate(TerminalView& source, const QString& directory) override;
  void send(TerminalView& source, std::string_view data) override;
  void requestOpenLink(TerminalView& source, const QString& link, const QString& params) override;
  void bell(TerminalView& source) override;
  void clipboardCopy(TerminalView& source, const QByteArray& content) override;

  TerminalDesktopServices& services();
  void childEnded(std::optional<int> code);
  void reportEnd();

  std::unique_ptr<Pty> pty_;
  LocalProcessTerminalViewDelegate* processDelegate_ = nullptr;
  TerminalDesktopServices* services_ = nullptr;
  TerminalDesktopServices defaultServices_;
  // The end of the child, held until its output has been parsed.
  std::optional<std::optional<int>> endPending_;
  bool paused_ = false;
  uint64_t generation_ = 0;  // counts started programs
};
