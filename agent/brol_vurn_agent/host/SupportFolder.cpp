#include "host/SupportFolder.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <cerrno>
#include <cstring>

QString SupportFolder::standardPath() {
  QString base = qEnvironmentVariable("XDG_STATE_HOME");
  if (base.isEmpty() || !QDir::isAbsolutePath(base)) base = QDir::homePath() + "/.local/state";
  return base + "/brol-vurn";
}

std::expected<void, QString> SupportFolder::write(const QString& name, const QByteArray& content) const {
  auto failed = [&](const char* step, int err) {
    return std::unexpected(QStringLiteral("%1 %2: %3").arg(QLatin1String(step), filePath(name),
                                                          QString::fromLocal8Bit(std::strerror(err))));
  };
  if (!QDir().mkpath(path_)) return failed("cannot create the folder for", errno ? errno : EACCES);
  const QByteArray dir = QFile::encodeName(path_);
  ::chmod(dir.constData(), 0700);

  QByteArray temp = QFile::encodeName(filePath(QStringLiteral(".") + name + QStringLiteral(".XXXXXX")));
  const int fd = ::mkstemp(temp.data());  // mode 0600
  if (fd < 0) return failed("cannot write", errno);
  const char* data = content.constData();
  qsizetype left = content.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, data, static_cast<size_t>(left));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int err = n < 0 ? errno : EIO;
      ::close(fd);
      ::unlink(temp.constData());
      return failed("cannot write", err);
    }
    data += n;
    left -= n;
  }
  if (::close(fd) != 0) {
    const int err = errno;
    ::unlink(temp.constData());
    return failed("cannot write", err);
  }
  if (::rename(temp.constData(), QFile::encodeName(filePath(name)).constData()) != 0) {
    const int err = errno;
    ::unlink(temp.constData());
    return failed("cannot replace", err);
  }
  return {};
}
