#pragma once
// The file format of the user defaults: one JSON object whose members are the settings
// keys (QSettings group paths with "/" stay part of the key) and whose values keep their
// types, so that a Boolean read back is a Boolean and a number stays a number:
//
//   stored value (QVariant)            JSON
//   ---------------------------------  -------------------------------------------
//   bool                               true / false
//   integer types                      integer number (2)
//   double, float                      number with a fraction or exponent (2.0)
//   QString                            string
//   QStringList                        array of strings
//   QVariantList                       array (elements by this table)
//   QVariantMap, QVariantHash          object (values by this table)
//   QByteArray                         {"$bytes": "<base64>"}
//   invalid (null) QVariant            null
//
// Reading maps back by the same table: integers that fit an int become int, larger ones
// qlonglong or qulonglong; an array whose elements are all strings becomes QStringList;
// an object with the single member "$bytes" holding base64 becomes QByteArray. A type
// outside the table is written as its text (QVariant::toString), or null when it has
// none. To add a type, give it a tagged object like "$bytes" in both directions.
//
// The reader refuses (returns false for) anything but a JSON object at the top, and
// nesting deeper than kMaxDepth.
#include <QByteArray>
#include <QSettings>

namespace json_settings {

inline constexpr int kMaxDepth = 64;

// QSettings::ReadFunc / WriteFunc of the format.
bool read(QIODevice& device, QSettings::SettingsMap& map);
bool write(QIODevice& device, const QSettings::SettingsMap& map);

// The same on bytes.
bool decode(const QByteArray& bytes, QSettings::SettingsMap& map);
QByteArray encode(const QSettings::SettingsMap& map);

// The format registered with QSettings (once per process; extension "json").
QSettings::Format format();

}  // namespace json_settings
