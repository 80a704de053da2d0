/*
 * Decides whether this process becomes the one running instance or hands over to the one already
 * there. claim() takes a lock file, then asks whoever listens on the socket to show itself; a
 * reply ends the matter, silence is a failure, and only when no connection is made does it listen
 * itself. serve() then answers later starts from the event loop and turns each request into
 * activationRequested(). Both sides share the two fixed messages and the socket path.
 */
#include "app/SingleInstance.hpp"

#include <QDir>
#include <QLocalServer>
#include <QLocalSocket>
#include <QLockFile>
#include <QStandardPaths>

namespace {
const QByteArray kShowRequest = "show\n";
const QByteArray kShownReply = "shown\n";

// The last two differ in what claim() may do next: after nobody it replaces the socket, after
// silent it must leave it, since something did accept the connection.
enum class Ask { answered, nobody, silent };

// Asks the instance listening at `path` to show itself.
Ask askRunningInstance(const QString& path, int waitMs) {
  QLocalSocket socket;
  socket.connectToServer(path);
  if (!socket.waitForConnected(waitMs)) return Ask::nobody;
  socket.write(kShowRequest);
  if (!socket.waitForBytesWritten(waitMs)) return Ask::silent;
  // The reply may arrive in pieces, so this waits until all 6 bytes of "shown\n" are there. Each
  // wait gets the full waitMs anew.
  while (socket.bytesAvailable() < kShownReply.size()) {
    if (!socket.waitForReadyRead(waitMs)) return Ask::silent;
  }
  return socket.read(kShownReply.size()) == kShownReply ? Ask::answered : Ask::silent;
}
}  // namespace

QString SingleInstance::standardFolder() {
  const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
  if (!runtime.isEmpty()) return runtime;
  return QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);  // made 0700 by Qt
}

SingleInstance::SingleInstance(QString folder, QObject* parent) : QObject(parent), folder_(std::move(folder)) {}

SingleInstance::~SingleInstance() = default;

QString SingleInstance::socketPath() const { return QDir(folder_).filePath(QStringLiteral("brol-vurn-agent.socket")); }

SingleInstance::Outcome SingleInstance::claim(std::chrono::milliseconds wait) {
  const int waitMs = int(wait.count());
  if (!QDir().mkpath(folder_)) {
    error_ = QStringLiteral("cannot create the runtime folder %1").arg(folder_);
    return Outcome::failed;
  }
  // A local object, so every return below releases the lock. It is held until listen() has run, so
  // a second start then finds a listening socket.
  QLockFile lock(QDir(folder_).filePath(QStringLiteral("brol-vurn-agent.lock")));
  lock.setStaleLockTime(0);  // stale only when its process is gone
  if (!lock.tryLock(waitMs)) {
    error_ = QStringLiteral("another start holds %1").arg(QDir(folder_).filePath(QStringLiteral("brol-vurn-agent.lock")));
    return Outcome::failed;
  }
  switch (askRunningInstance(socketPath(), waitMs)) {
    case Ask::answered: return Outcome::activated;
    case Ask::silent:
      error_ = QStringLiteral("another instance is running but did not answer");
      return Outcome::failed;
    case Ask::nobody: break;
  }
  QLocalServer::removeServer(socketPath());  // left behind by an instance that is gone
  server_ = new QLocalServer(this);
  server_->setSocketOptions(QLocalServer::UserAccessOption);
  if (!server_->listen(socketPath())) {
    error_ = QStringLiteral("cannot listen on %1: %2").arg(socketPath(), server_->errorString());
    delete server_;
    server_ = nullptr;
    return Outcome::failed;
  }
  // Connected before control returns to the event loop, where newConnection is delivered.
  serve();
  return Outcome::primary;
}

void SingleInstance::serve() {
  connect(server_, &QLocalServer::newConnection, this, [this] {
    while (QLocalSocket* socket = server_->nextPendingConnection()) {
      connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
      connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
        // Only the one request is understood; anything else ends the connection.
        if (socket->bytesAvailable() < kShowRequest.size()) return;
        // Reached only once 5 bytes are there; a shorter piece stays buffered until the next
        // readyRead. The reply is flushed before the signal, so the asking process need not wait
        // for the slots that show the window.
        if (socket->read(kShowRequest.size()) == kShowRequest) {
          socket->write(kShownReply);
          socket->flush();
          emit activationRequested();
        }
        socket->disconnectFromServer();
      });
    }
  });
}
