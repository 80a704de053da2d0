#pragma once
// The one lookup of user-visible texts. Every key is the Simplified-Chinese source text;
// the string table gives its English, French, Spanish, Japanese and German texts.
//
//   L(key)          the text in the current UI language: the key itself in Chinese (no
//                   language), else the table's text for the language, else its English
//                   text, else the key.
//   Lf(key, args)   L(key) with its printf-style placeholders filled in order: "%@",
//                   "%d", "%ld", "%lld", "%u", "%s" each take the next argument, "%N$@"
//                   (and the other letters with "N$") takes argument N, "%%" is "%".
//
// The UI language comes from the setting "agent.uiLanguage" (resolvedAgentLang) and is
// kept process-wide in currentAgentLang, computed on the first lookup.
#include <QString>
#include <QStringList>
#include <array>
#include <initializer_list>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "ui/TextKey.hpp"

class UserDefaults;

// The translation languages; none (std::nullopt) means the Chinese source texts.
enum class AgentLang { en, fr, es, ja, de };
inline constexpr size_t kAgentLangCount = 5;

// The texts of one key, indexed by AgentLang; an empty text means "not translated".
using AgentTexts = std::array<QString, kAgentLangCount>;

// The string table, keyed by the Chinese source text.
class AgentStringTable {
 public:
  virtual ~AgentStringTable() = default;
  // The texts of `key`, or null when the table has no entry.
  virtual const AgentTexts* find(const QString& key) const = 0;
  // The key that has `text` as one of its translations, or null when none has (a table
  // that cannot tell answers null).
  virtual const QString* keyOfTranslation(const QString& text) const { return nullptr; }
};

// The table is the built-in one (ui/strings, parsed at the first lookup that needs a
// translation) unless another is installed here; null puts the built-in one back.
void setAgentStringTable(std::shared_ptr<const AgentStringTable> table);

// Reads "agent.uiLanguage" from `defaults`: "" or "system" follow the system's first
// preferred UI language (lower-cased; "en" when there is none); a language beginning
// "zh" gives none, "ja", "fr", "es" and "de" give those, anything else English.
std::optional<AgentLang> resolvedAgentLang(const UserDefaults& defaults);
// The same from the standard user defaults.
std::optional<AgentLang> resolvedAgentLang();
// The language resolution on its own: `setting` as stored, `systemLanguages` as
// QLocale::uiLanguages() gives them.
std::optional<AgentLang> resolveAgentLang(const QString& setting, const QStringList& systemLanguages);

// The process-wide UI language: resolvedAgentLang() on first use, then what was set.
std::optional<AgentLang> currentAgentLang();
void setCurrentAgentLang(std::optional<AgentLang> lang);

QString L(const QString& key);
inline QString L(const char* key) { return L(QString::fromUtf8(key)); }

// A text on screen looked up again in the current UI language: a key, or a translation
// of a key into any language, gives L(key); any other text (a name, a path, a composed
// line) comes back unchanged.
QString relookedUp(const QString& shown);

// Fills the placeholders of an already looked-up format text.
QString formatAgentText(const QString& format, const QStringList& args);

// The text form of one Lf argument.
inline QString agentTextArg(const QString& s) { return s; }
inline QString agentTextArg(const char* s) { return QString::fromUtf8(s); }
template <class T>
  requires std::is_arithmetic_v<T>
QString agentTextArg(T n) {
  return QString::number(n);
}

template <class... Args>
QString Lf(const QString& key, Args&&... args) {
  QStringList list;
  (list.push_back(agentTextArg(std::forward<Args>(args))), ...);
  return formatAgentText(L(key), list);
}
template <class... Args>
QString Lf(const char* key, Args&&... args) {
  return Lf(QString::fromUtf8(key), std::forward<Args>(args)...);
}
