/*
 * Builds the translation table from JSON resources and a reverse index from translation to source
 * key. Both are filled on demand, each under its own once flag, and the index pulls in the table
 * first. A file that fails is reported and skipped, so the remaining languages still load.
 */
#include "ui/strings/BundledStrings.hpp"

#include <QResource>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <cstdio>
#include <atomic>
#include <mutex>

std::expected<QHash<QString, QString>, QString> parseStringFile(const QByteArray& json) {
  QJsonParseError error{};
  const QJsonDocument doc = QJsonDocument::fromJson(json, &error);
  if (error.error != QJsonParseError::NoError)
    return std::unexpected(QStringLiteral("not JSON at offset %1: %2").arg(error.offset).arg(error.errorString()));
  if (!doc.isObject()) return std::unexpected(QStringLiteral("not a JSON object"));
  const QJsonObject object = doc.object();
  QHash<QString, QString> texts;
  texts.reserve(object.size());
  for (auto it = object.begin(); it != object.end(); ++it) {
    // One value that is not a text rejects the whole file, so no half-read file reaches the table.
    if (!it.value().isString()) return std::unexpected(QStringLiteral("the value of \"%1\" is not a text").arg(it.key()));
    texts.insert(it.key(), it.value().toString());
  }
  return texts;
}

QString bundledStringFilePath(const char* language) {
  return QStringLiteral(":/brol-vurn/strings/%1.json").arg(QLatin1String(language));
}

QString linuxStringFilePath(const char* language) {
  return QStringLiteral(":/brol-vurn/strings/linux/%1.json").arg(QLatin1String(language));
}

BundledStringTable loadBundledStringTable() {
  BundledStringTable table;
  table.reserve(420);
  for (size_t lang = 0; lang < kBundledLanguages.size(); ++lang) {
    const char* language = kBundledLanguages[lang];
    // The Linux file comes second, so where both files have a key its text replaces the general
    // one.
    for (const QString& path : {bundledStringFilePath(language), linuxStringFilePath(language)}) {
      // Stored uncompressed: parsed in place, without a copy.
      const QResource resource(path);
      if (!resource.isValid() || resource.compressionAlgorithm() != QResource::NoCompression) {
        std::fprintf(stderr, "brol-vurn: string table %s: no uncompressed resource %s\n", language, qUtf8Printable(path));
        continue;
      }
      // The byte array borrows the resource's memory, so parsing has to finish while `resource` is
      // in scope.
      auto texts = parseStringFile(
          QByteArray::fromRawData(reinterpret_cast<const char*>(resource.data()), qsizetype(resource.size())));
      if (!texts) {
        std::fprintf(stderr, "brol-vurn: string table %s: %s: %s\n", language, qUtf8Printable(path),
                     qUtf8Printable(texts.error()));
        continue;
      }
      // A new key starts with empty texts in all slots and only this language's slot is set: a key
      // found only in the French file fills index 1.
      for (auto it = texts->cbegin(); it != texts->cend(); ++it) table[it.key()][lang] = it.value();
    }
  }
  return table;
}

namespace {
std::atomic<bool> loaded{false};
}  // namespace

const BundledStringTable& bundledStringTable() {
  static std::once_flag once;
  static BundledStringTable table;  // read-only once filled: read without a lock
  std::call_once(once, [] {
    table = loadBundledStringTable();
    // Set after the table is filled, so a reader that sees true never sees it ahead of the load.
    loaded = true;
  });
  return table;
}

const QHash<QString, QString>& bundledTranslationKeys() {
  static std::once_flag once;
  static QHash<QString, QString> keys;  // read-only once filled: read without a lock
  // Callers that arrive during the build wait for it. Calling bundledStringTable() in here cannot
  // deadlock on this flag, because the table has its own.
  std::call_once(once, [] {
    const BundledStringTable& table = bundledStringTable();
    keys.reserve(table.size() * qsizetype(kBundledLanguages.size()));
    for (auto it = table.cbegin(); it != table.cend(); ++it)
      for (const QString& text : it.value())
        if (!text.isEmpty()) {
          // The smallest key where several share a translation, whatever the hash order.
          QString& key = keys[text];
          // An empty key marks an entry just created. If keys "b" and "a" share a translation, "a"
          // ends up stored in either order of visit.
          if (key.isEmpty() || it.key() < key) key = it.key();
        }
  });
  return keys;
}

// Only reads the flag, so asking does not trigger the parse.
bool bundledStringTableLoaded() { return loaded; }
