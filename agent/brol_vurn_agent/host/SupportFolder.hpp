#pragma once
// The support folder shared with the headless host agent: $XDG_STATE_HOME/brol-vurn
// ($HOME/.local/state when unset), mode 0700. Its files are 0600 and are always written
// whole: a temporary file in the folder, then a rename over the old one, so a reader
// never sees half a file.
#include <QByteArray>
#include <QString>
#include <expected>

class SupportFolder {
 public:
  static QString standardPath();

  explicit SupportFolder(QString path = standardPath()) : path_(std::move(path)) {}

  const QString& path() const { return path_; }
  QString filePath(const QString& name) const { return path_ + u'/' + name; }

  // Creates the folder when missing and replaces `name` with `content`; the error says
  // what failed.
  std::expected<void, QString> write(const QString& name, const QByteArray& content) const;

 private:
  QString path_;
};
