/*
 * Adapts the Qt types to control_files, which does the actual writing, and turns its error text
 * back into a QString.
 */
#include "host/SupportFolder.hpp"

#include <QFile>

#include "helper/ControlFiles.hpp"

QString SupportFolder::standardPath() { return QString::fromStdString(control_files::supportFolderPath()); }

std::expected<void, QString> SupportFolder::write(const QString& name, const QByteArray& content) const {
  // The content is passed with its length, so zero bytes inside it are kept.
  auto written = control_files::writeFileWhole(QFile::encodeName(path_).toStdString(), QFile::encodeName(name).toStdString(),
                                               std::string_view(content.constData(), static_cast<size_t>(content.size())));
  if (!written) return std::unexpected(QString::fromLocal8Bit(written.error().c_str()));
  return {};
}
