#pragma once
// Shared by the terminal tests: one QApplication for the widget tests (offscreen unless a
// platform was chosen, one fixed style, a fixed font), event-loop waits, a stand-in login
// shell and a loopback port that refuses or silently accepts.
#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QFont>
#include <QFontDatabase>
#include <QStyleFactory>
#include <QTemporaryDir>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>

inline QApplication& terminalTestApp() {
  static QApplication* app = [] {
    if (std::getenv("QT_QPA_PLATFORM") == nullptr) setenv("QT_QPA_PLATFORM", "offscreen", 1);
    static int argc = 1;
    static char name[] = "brol_vurn_terminal_tests";
    static char* argv[] = {name, nullptr};
    auto* a = new QApplication(argc, argv);
    QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
    return a;
  }();
  return *app;
}

inline QFont terminalTestFont() {
  QFont f(QStringLiteral("DejaVu Sans Mono"));
  f.setPixelSize(14);
  f.setStyleHint(QFont::TypeWriter);
  return f;
}

// Runs the event loop until `done` holds or the time is up; returns whether it held.
inline bool waitUntil(const std::function<bool()>& done, int timeoutMs = 10000) {
  QElapsedTimer t;
  t.start();
  while (!done()) {
    if (t.elapsed() > timeoutMs) return false;
    QApplication::processEvents(QEventLoop::AllEvents, 20);
  }
  return true;
}

// While it lives, $SHELL (the login shell of local tabs) is a script of its own; the
// previous value comes back at the end.
class LoginShellOverride {
 public:
  LoginShellOverride() {
    if (const char* shell = std::getenv("SHELL")) saved_ = shell;
  }
  ~LoginShellOverride() {
    if (saved_) setenv("SHELL", saved_->c_str(), 1);
    else unsetenv("SHELL");
  }
  LoginShellOverride(const LoginShellOverride&) = delete;
  LoginShellOverride& operator=(const LoginShellOverride&) = delete;

  // The next local tabs run "#!/bin/sh" and `body`.
  void use(const char* body) {
    const QString path = dir_.filePath(QStringLiteral("shell%1.sh").arg(++count_));
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly)) return;
    f.write("#!/bin/sh\n");
    f.write(body);
    f.close();
    f.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    setenv("SHELL", path.toLocal8Bit().constData(), 1);
  }

 private:
  QTemporaryDir dir_;
  std::optional<std::string> saved_;
  int count_ = 0;
};

// A TCP port on loopback: closed until listen() makes it accept (silently) until close().
class LoopbackPort {
 public:
  LoopbackPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~LoopbackPort() { stop(); }
  uint16_t port() const { return port_; }
  void listen() { ::listen(fd_, 8); }
  // Connections waiting in the backlog are reset.
  void stop() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};
