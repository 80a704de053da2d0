/*
 * Keeps one JSON settings file behind typed reads and write-through changes. open() prepares
 * everything in a fixed order: the private folder, a check that the existing file decodes, the
 * file's mode, and only then the QSettings object that reads and writes it. Typed reads go through
 * object() and judge the type of the QVariant found there, while set() and remove() end in sync(),
 * which reports a failure to the log.
 */
#include "platform/settings/UserDefaults.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <cstdio>

#include "platform/settings/JsonSettingsFormat.hpp"

namespace {

std::shared_ptr<UserDefaults>& standardSlot() {
  // Built on first use, so standard() and setStandard() may come in either order; an empty slot
  // makes standard() open the default file.
  static std::shared_ptr<UserDefaults> slot;
  return slot;
}

void writeStderr(const QString& line) {
  const QByteArray bytes = line.toUtf8() + '\n';
  std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), stderr);
}

// Makes `dir` and its missing parents; the last one 0700.
bool makePrivateFolder(const QString& dir) {
  if (!QDir().mkpath(dir)) return false;
  // Also narrows a folder that was there before; parents made by mkpath keep the mode the umask
  // gives them.
  return ::chmod(QFile::encodeName(dir).constData(), 0700) == 0;
}

}  // namespace

QString UserDefaults::standardPath() {
  QString base = qEnvironmentVariable("XDG_CONFIG_HOME");
  // A relative value is ignored like an unset one: "conf" leads to .config in the home folder, not
  // to a path that depends on the working directory.
  if (base.isEmpty() || !QDir::isAbsolutePath(base)) base = QDir::homePath() + "/.config";
  return base + "/brol-vurn/brol-vurn.json";
}

std::shared_ptr<UserDefaults> UserDefaults::standard() {
  auto& slot = standardSlot();
  if (!slot) slot = open(standardPath());
  return slot;
}

void UserDefaults::setStandard(std::shared_ptr<UserDefaults> defaults) { standardSlot() = std::move(defaults); }

std::shared_ptr<UserDefaults> UserDefaults::open(const QString& filePath, Log log) {
  std::shared_ptr<UserDefaults> d(new UserDefaults());
  d->log_ = log ? std::move(log) : Log(writeStderr);
  const QFileInfo info(filePath);
  if (!makePrivateFolder(info.absolutePath()))
    d->log_("brol-vurn: cannot prepare the settings folder " + info.absolutePath());

  const QByteArray path = QFile::encodeName(filePath);
  if (info.exists()) {
    QFile file(filePath);
    if (file.open(QIODevice::ReadOnly)) {
      const QByteArray bytes = file.readAll();
      QSettings::SettingsMap probe;
      // decode() refuses empty input, but an empty file is just what the creation step below
      // leaves until the first setting is stored, so it does not count as corrupt.
      if (!bytes.isEmpty() && !json_settings::decode(bytes, probe)) {
        // Keep the unreadable file for the user instead of overwriting it at the next write.
        const QString aside = filePath + ".corrupt";
        // QFile::rename does not replace an existing target, so an earlier .corrupt file has to go
        // first; the latest one is kept.
        QFile::remove(aside);
        file.close();
        if (QFile::rename(filePath, aside))
          d->log_("brol-vurn: the settings file is not valid JSON; kept as " + aside + ", starting with defaults");
        else
          d->log_("brol-vurn: the settings file is not valid JSON and could not be kept aside: " + filePath);
      }
    }
  }
  // The file exists (0600) before QSettings writes it: QSettings would create it
  // readable by everyone, and keeps the mode of an existing file.
  const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  // With O_EXCL the open fails for an existing file and leaves its content alone; the chmod that
  // follows then narrows its mode, say from 0644 to 0600.
  if (fd >= 0) ::close(fd);
  ::chmod(path.constData(), 0600);

  d->settings_ = std::make_unique<QSettings>(filePath, json_settings::format());
  d->settings_->setFallbacksEnabled(false);
  return d;
}

UserDefaults::~UserDefaults() = default;

QString UserDefaults::filePath() const { return settings_->fileName(); }

bool UserDefaults::contains(const QString& key) const { return settings_->contains(key); }

QVariant UserDefaults::object(const QString& key) const { return settings_->value(key); }

bool UserDefaults::boolValue(const QString& key) const {
  const QVariant v = object(key);
  return v.isValid() && v.toBool();
}

std::optional<bool> UserDefaults::boolObject(const QString& key) const {
  const QVariant v = object(key);
  if (v.typeId() != QMetaType::Bool) return std::nullopt;
  return v.toBool();
}

qint64 UserDefaults::integer(const QString& key) const {
  const QVariant v = object(key);
  if (!v.isValid()) return 0;
  if (v.typeId() == QMetaType::Double) {
    const double d = v.toDouble();
    // Written as a negated range so that NaN also gives 0. The bounds lie just inside qint64
    // (about 9.223e18), which keeps the cast defined; it truncates towards zero, so 2.9 gives 2
    // and -2.9 gives -2.
    if (!(d > -9.2e18 && d < 9.2e18)) return 0;
    return static_cast<qint64>(d);
  }
  bool ok = false;
  const qint64 n = v.toLongLong(&ok);
  return ok ? n : 0;
}

std::optional<QString> UserDefaults::string(const QString& key) const {
  const QVariant v = object(key);
  if (v.typeId() != QMetaType::QString) return std::nullopt;
  return v.toString();
}

std::optional<QStringList> UserDefaults::stringList(const QString& key) const {
  const QVariant v = object(key);
  if (v.typeId() == QMetaType::QStringList) return v.toStringList();
  // An empty list read from the file arrives as a QVariantList, because [] does not show what its
  // elements would have been.
  if (v.typeId() == QMetaType::QVariantList && v.toList().isEmpty()) return QStringList{};
  return std::nullopt;
}

void UserDefaults::set(const QString& key, const QVariant& value) {
  settings_->setValue(key, value);
  sync();
}

void UserDefaults::remove(const QString& key) {
  settings_->remove(key);
  sync();
}

void UserDefaults::sync() {
  settings_->sync();
  if (settings_->status() != QSettings::NoError)
    log_("brol-vurn: the settings could not be written to " + settings_->fileName());
}
