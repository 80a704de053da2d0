#pragma once
// The string table that ships with the application: one JSON file per translation
// language (en, fr, es, ja, de) in the application's resources, each an object from the
// Simplified-Chinese source text to its translation, and beside them one file per
// language for the texts this Linux build shows in place of the original ones (strings/
// linux/). The Chinese texts need no file.
//
// The files are parsed together, once per process, on the first call of
// bundledStringTable(); a UI that stays in Chinese never calls it.
#include <QByteArray>
#include <QHash>
#include <QString>
#include <array>
#include <expected>

// The translation languages of the table, in the order of BundledTexts.
inline constexpr std::array<const char*, 5> kBundledLanguages = {"en", "fr", "es", "ja", "de"};

// The texts of one key, indexed like kBundledLanguages. A language whose file lacks the
// key has an empty text there.
using BundledTexts = std::array<QString, kBundledLanguages.size()>;
using BundledStringTable = QHash<QString, BundledTexts>;

// Every key of the five files with its texts. Thread-safe; the first call parses, later
// calls return the same table. A file that is missing or unreadable contributes nothing
// and is reported once on standard error ("brol-vurn: string table ...").
const BundledStringTable& bundledStringTable();
// Every translation of the table with its key (the smallest key where several keys share
// a translation). Thread-safe; built from bundledStringTable() on the first call.
const QHash<QString, QString>& bundledTranslationKeys();
// Whether bundledStringTable() has parsed the files in this process.
bool bundledStringTableLoaded();

// Reads and parses the five files now (what the first bundledStringTable() call does).
BundledStringTable loadBundledStringTable();

// One language file: a JSON object whose values are all texts.
std::expected<QHash<QString, QString>, QString> parseStringFile(const QByteArray& json);

// Resource path of a language's file, e.g. ":/brol-vurn/strings/fr.json".
QString bundledStringFilePath(const char* language);
// Resource path of a language's file of the Linux texts, e.g.
// ":/brol-vurn/strings/linux/fr.json".
QString linuxStringFilePath(const char* language);
