#include "terminal/stores/KeyFileCopies.hpp"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

#include <cerrno>
#include <map>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/keychain/SecretStore.hpp"
#include "terminal/stores/CredentialStore.hpp"

struct KeyFileCopies::State {
  QString folder;
  struct Copy {
    QString path;
    int leases = 0;
  };
  std::map<QString, Copy> copies;  // by key id
};

namespace {

// `path` as a folder of the user's own that nobody else may enter, made when missing.
bool privateFolder(const QString& path) {
  const QByteArray native = QFile::encodeName(path);
  if (::mkdir(native.constData(), 0700) != 0 && errno != EEXIST) {
    if (errno != ENOENT || !privateFolder(QFileInfo(path).path())) return false;
    if (::mkdir(native.constData(), 0700) != 0 && errno != EEXIST) return false;
  }
  struct stat st {};
  return ::lstat(native.constData(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
         (st.st_mode & 077) == 0;
}

// The file name of a copy: the key's own name as the user chose it, made safe as one
// path component that OpenSSH takes as it is (it expands a leading "~" and "%" and "${"
// in identity file names); the key id when there is no usable name.
QString copyName(const std::optional<QString>& name, const QString& account) {
  QString n = name.value_or(QString());
  for (QChar c : {QLatin1Char('/'), QLatin1Char('%'), QLatin1Char('$')}) n.replace(c, QLatin1Char('_'));
  if (n.startsWith(QLatin1Char('~'))) n[0] = QLatin1Char('_');
  n.remove(QChar(0));
  if (n.isEmpty() || n == QLatin1String(".") || n == QLatin1String("..") || n.toUtf8().size() > 200) return account;
  return n;
}

// Writes `text` as `folder`/`account`/`name` (mode 0600); its path, or none.
std::optional<QString> writeCopy(const QString& folder, const QString& account, const QString& name,
                                 const QString& text) {
  // Never a folder relative to wherever the program was started.
  if (!QDir::isAbsolutePath(folder)) return std::nullopt;
  const QString dir = QDir(folder).filePath(account);
  if (!privateFolder(folder) || !privateFolder(dir)) return std::nullopt;
  const QString path = QDir(dir).filePath(name);
  const QByteArray native = QFile::encodeName(path);
  ::unlink(native.constData());
  const int fd = ::open(native.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::nullopt;
  const QByteArray bytes = text.toUtf8();
  bool written = ::fchmod(fd, 0600) == 0;
  for (qsizetype done = 0; written && done < bytes.size();) {
    const ssize_t n = ::write(fd, bytes.constData() + done, static_cast<size_t>(bytes.size() - done));
    if (n <= 0) written = false;
    else done += n;
  }
  written = ::close(fd) == 0 && written;
  if (!written) {
    ::unlink(native.constData());
    return std::nullopt;
  }
  return path;
}

// Removes a copy and its key's folder.
void removeCopy(const QString& path) {
  ::unlink(QFile::encodeName(path).constData());
  ::rmdir(QFile::encodeName(QFileInfo(path).path()).constData());
}

}  // namespace

KeyFileCopies::KeyFileCopies(std::shared_ptr<CredentialStore> credentials, QString folder)
    : credentials_(std::move(credentials)), state_(std::make_shared<State>()) {
  state_->folder = std::move(folder);
}

KeyFileCopies::~KeyFileCopies() {
  for (const auto& [account, copy] : state_->copies) removeCopy(copy.path);
}

const QString& KeyFileCopies::folder() const { return state_->folder; }

QString KeyFileCopies::defaultFolder() {
  const QString keys = QStringLiteral("brol-vurn/keys");
  // Qt gives the runtime folder only when it is the user's and closed to others.
  const QString runtime = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
  if (QDir::isAbsolutePath(runtime)) return QDir(runtime).filePath(keys);
  QString cache = qEnvironmentVariable("XDG_CACHE_HOME");
  if (!QDir::isAbsolutePath(cache)) {
    const QString home = qEnvironmentVariable("HOME");
    if (!QDir::isAbsolutePath(home)) return QString();
    cache = QDir(home).filePath(QStringLiteral(".cache"));
  }
  return QDir(cache).filePath(keys);
}

void KeyFileCopies::removeLeftovers(const QString& folder) {
  // Only a real folder of the user's own: never one a link points to.
  struct stat st {};
  if (!QDir::isAbsolutePath(folder) || ::lstat(QFile::encodeName(folder).constData(), &st) != 0 ||
      !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
    return;
  QDir(folder).removeRecursively();
}

bool KeyFileCopies::chosenElsewhere(const QString& keyFileID) const {
  const auto id = SyncUuid::parse(keyFileID.toStdString());
  return id && !credentials_->keys().name(*id);
}

void KeyFileCopies::lend(const QString& keyFileID, QObject* receiver,
                         std::function<void(Lease, Problem)> done) {
  const auto id = SyncUuid::parse(keyFileID.toStdString());
  if (!id) {
    runOnGuiThread(receiver, [done] { done(nullptr, Problem::none); });
    return;
  }
  const QString account = QString::fromStdString(id->text());
  if (state_->copies.contains(account)) {
    runOnGuiThread(receiver, [done, lease = leaseOf(state_, account)] { done(lease, Problem::none); });
    return;
  }
  const QString name = copyName(credentials_->keys().name(*id), account);
  std::weak_ptr<State> weak = state_;
  credentials_->secrets()->readLater(
      QString::fromLatin1(keychain_service::kKeyFile), account, receiver,
      [weak, account, name, done = std::move(done)](SecretRead read) {
        const std::shared_ptr<State> state = weak.lock();
        if (!state) {
          done(nullptr, Problem::none);
          return;
        }
        if (read.unreadable) {
          done(nullptr, Problem::keychainUnreadable);
          return;
        }
        if (!read.value) {
          done(nullptr, Problem::none);
          return;
        }
        // Another lease may have made the copy meanwhile.
        if (!state->copies.contains(account)) {
          const auto path = writeCopy(state->folder, account, name, *read.value);
          if (!path) {
            done(nullptr, Problem::noPrivateFolder);
            return;
          }
          state->copies[account] = State::Copy{*path, 0};
        }
        done(leaseOf(state, account), Problem::none);
      });
}

KeyFileCopies::Lease KeyFileCopies::leaseOf(const std::shared_ptr<State>& state, const QString& account) {
  auto& copy = state->copies.at(account);
  ++copy.leases;
  std::weak_ptr<State> weak = state;
  return Lease(new QString(copy.path), [weak, account](const QString* path) {
    delete path;
    const auto s = weak.lock();
    if (!s) return;
    const auto it = s->copies.find(account);
    if (it == s->copies.end() || --it->second.leases > 0) return;
    removeCopy(it->second.path);
    s->copies.erase(it);
  });
}
