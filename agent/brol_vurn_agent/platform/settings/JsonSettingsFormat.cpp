/*
 * Turns a settings map into JSON text and back, and offers both directions to QSettings as a
 * custom format. Writing runs from write() through encode() to toJson(), which recurses into lists
 * and maps; reading runs from read() through decode() to fromJson(), its mirror. Both recursions
 * count depth from 1 at a setting's own value. The JSON text is the sole record of a value's type,
 * so a change to one direction needs its counterpart in the other.
 */
#include "platform/settings/JsonSettingsFormat.hpp"

#include <QIODevice>
#include <QStringList>
#include <QVariantList>
#include <QVariantMap>
#include <limits>
#include <nlohmann/json.hpp>

namespace json_settings {
namespace {

using nlohmann::json;
constexpr const char* kBytesTag = "$bytes";

std::string utf8(const QString& s) { return s.toStdString(); }
// The explicit size keeps a text that contains NUL characters whole.
QString qstring(const std::string& s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }

json toJson(const QVariant& value, int depth);

json mapToJson(const QVariantMap& map, int depth) {
  // Starting from an object makes an empty map come out as {} instead of null.
  json out = json::object();
  for (auto it = map.begin(); it != map.end(); ++it) out[utf8(it.key())] = toJson(it.value(), depth + 1);
  return out;
}

json toJson(const QVariant& value, int depth) {
  if (depth > kMaxDepth || !value.isValid() || value.isNull()) return nullptr;
  switch (value.typeId()) {
    case QMetaType::Bool:
      return value.toBool();
    case QMetaType::Int:
    case QMetaType::Short:
    case QMetaType::Long:
    case QMetaType::LongLong:
    case QMetaType::SChar:
      // Signed and unsigned kinds are kept apart so that both ranges fit: 18446744073709551615 has
      // no int64_t form.
      return static_cast<int64_t>(value.toLongLong());
    case QMetaType::UInt:
    case QMetaType::UShort:
    case QMetaType::ULong:
    case QMetaType::ULongLong:
    case QMetaType::UChar:
      return static_cast<uint64_t>(value.toULongLong());
    case QMetaType::Double:
    case QMetaType::Float:
      return value.toDouble();
    case QMetaType::QString:
      return utf8(value.toString());
    case QMetaType::QByteArray:
      // JSON text cannot carry arbitrary bytes, hence base64; the tag lets fromJson tell the
      // result from an ordinary string.
      return json{{kBytesTag, value.toByteArray().toBase64().toStdString()}};
    case QMetaType::QStringList: {
      json out = json::array();
      for (const QString& s : value.toStringList()) out.push_back(utf8(s));
      return out;
    }
    case QMetaType::QVariantList: {
      json out = json::array();
      for (const QVariant& v : value.toList()) out.push_back(toJson(v, depth + 1));
      return out;
    }
    case QMetaType::QVariantMap:
      return mapToJson(value.toMap(), depth);
    case QMetaType::QVariantHash: {
      // A hash goes through a map to share mapToJson, and is read back as a QVariantMap, since the
      // JSON does not record the difference.
      const QVariantHash hash = value.toHash();
      QVariantMap map;
      for (auto it = hash.begin(); it != hash.end(); ++it) map.insert(it.key(), it.value());
      return mapToJson(map, depth);
    }
    default:
      if (value.canConvert<QString>()) return utf8(value.toString());
      return nullptr;
  }
}

// Fails (nullopt) on nesting deeper than kMaxDepth.
std::optional<QVariant> fromJson(const json& value, int depth) {
  if (depth > kMaxDepth) return std::nullopt;
  switch (value.type()) {
    case json::value_t::null:
    case json::value_t::discarded:
      return QVariant();
    case json::value_t::boolean:
      return QVariant(value.get<bool>());
    // The parser uses this type for negative numbers and number_unsigned for the others: -5
    // arrives here, while 3000000000 takes the next case, exceeds 2147483647 and becomes a
    // qlonglong.
    case json::value_t::number_integer: {
      const int64_t v = value.get<int64_t>();
      if (v >= std::numeric_limits<int>::min() && v <= std::numeric_limits<int>::max())
        return QVariant(static_cast<int>(v));
      return QVariant(static_cast<qlonglong>(v));
    }
    case json::value_t::number_unsigned: {
      const uint64_t v = value.get<uint64_t>();
      if (v <= static_cast<uint64_t>(std::numeric_limits<int>::max())) return QVariant(static_cast<int>(v));
      if (v <= static_cast<uint64_t>(std::numeric_limits<qlonglong>::max()))
        return QVariant(static_cast<qlonglong>(v));
      return QVariant(static_cast<qulonglong>(v));
    }
    case json::value_t::number_float:
      return QVariant(value.get<double>());
    case json::value_t::string:
      return QVariant(qstring(value.get_ref<const std::string&>()));
    case json::value_t::binary:
      return QVariant();
    case json::value_t::array: {
      // An empty array leaves this true, so emptiness is tested separately: [] becomes an empty
      // QVariantList, which UserDefaults::stringList accepts as an empty list.
      bool allStrings = true;
      for (const auto& e : value) allStrings = allStrings && e.is_string();
      if (allStrings && !value.empty()) {
        QStringList list;
        for (const auto& e : value) list.push_back(qstring(e.get_ref<const std::string&>()));
        return QVariant(list);
      }
      QVariantList list;
      for (const auto& e : value) {
        auto v = fromJson(e, depth + 1);
        // One element nested too deep refuses the whole document, not just that element.
        if (!v) return std::nullopt;
        list.push_back(std::move(*v));
      }
      return QVariant(list);
    }
    case json::value_t::object: {
      if (value.size() == 1) {
        auto tag = value.find(kBytesTag);
        if (tag != value.end() && tag->is_string()) {
          // Text that is not strict base64 gives no result here, and the object falls through to
          // be read as an ordinary map.
          auto decoded = QByteArray::fromBase64Encoding(QByteArray::fromStdString(tag->get<std::string>()),
                                                        QByteArray::AbortOnBase64DecodingErrors);
          if (decoded) return QVariant(*decoded);
        }
      }
      QVariantMap map;
      for (auto it = value.begin(); it != value.end(); ++it) {
        auto v = fromJson(it.value(), depth + 1);
        if (!v) return std::nullopt;
        map.insert(qstring(it.key()), std::move(*v));
      }
      return QVariant(map);
    }
  }
  return QVariant();
}

}  // namespace

bool decode(const QByteArray& bytes, QSettings::SettingsMap& map) {
  json doc = json::parse(bytes.begin(), bytes.end(), nullptr, /*allow_exceptions=*/false);
  // A parse error gives a discarded value instead of an exception, so this one test refuses broken
  // text, empty input and a top-level array alike.
  if (!doc.is_object()) return false;
  QSettings::SettingsMap out;
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    if (it.key().empty()) continue;  // QSettings has no empty key
    auto v = fromJson(it.value(), 1);
    if (!v) return false;
    out.insert(qstring(it.key()), std::move(*v));
  }
  // Assigned only after every member has converted, so on false the caller's map is as it was.
  map = std::move(out);
  return true;
}

QByteArray encode(const QSettings::SettingsMap& map) {
  json doc = json::object();
  for (auto it = map.begin(); it != map.end(); ++it) doc[utf8(it.key())] = toJson(it.value(), 1);
  // Invalid UTF-8 cannot come from QString; replace it anyway rather than fail a save.
  return QByteArray::fromStdString(doc.dump(2, ' ', false, json::error_handler_t::replace) + "\n");
}

bool read(QIODevice& device, QSettings::SettingsMap& map) { return decode(device.readAll(), map); }

bool write(QIODevice& device, const QSettings::SettingsMap& map) {
  const QByteArray bytes = encode(map);
  return device.write(bytes) == bytes.size();
}

QSettings::Format format() {
  // The static initializer registers the format at the first call; later calls return the same
  // value, so all stores share one format.
  static const QSettings::Format registered = QSettings::registerFormat("json", read, write);
  return registered;
}

}  // namespace json_settings
