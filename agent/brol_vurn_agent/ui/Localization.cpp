/*
 * Turns Chinese source texts into texts of the UI language and fills their placeholders. A lookup
 * settles the language first, resolving it from the stored setting or the system if nobody has set
 * it, and consults the string table only when a translation is wanted. Language and table are
 * process-wide atomics, so a change to either affects the next lookup. Placeholder filling works
 * on text already looked up and touches no shared state.
 */
#include "ui/Localization.hpp"

#include <QLocale>
#include <atomic>
#include <mutex>
#include <vector>

#include "platform/settings/UserDefaults.hpp"
#include "ui/strings/BundledAgentStrings.hpp"

namespace {

// The table lookups read, without a lock: the built-in one until another is installed.
// Every table ever installed is kept to the end of the process, so a lookup that read
// the pointer just before a replacement still reads a live table.
constinit const BundledAgentStrings kBuiltInTable;
std::atomic<const AgentStringTable*> currentTable{&kBuiltInTable};
std::mutex installMutex;
std::vector<std::shared_ptr<const AgentStringTable>> installedTables;

// -1: not yet resolved; 0: Chinese; 1 + AgentLang otherwise.
std::atomic<int> currentLang{-1};

int encodeLang(std::optional<AgentLang> lang) { return lang ? 1 + static_cast<int>(*lang) : 0; }
std::optional<AgentLang> decodeLang(int v) {
  if (v <= 0) return std::nullopt;
  return static_cast<AgentLang>(v - 1);
}

}  // namespace

void setAgentStringTable(std::shared_ptr<const AgentStringTable> table) {
  std::lock_guard lock(installMutex);
  currentTable = table ? table.get() : &kBuiltInTable;
  if (table) installedTables.push_back(std::move(table));
}

// Only the first system language counts: "pt-BR" followed by "fr-FR" gives English, not French.
// System tags are lower-cased before the prefix tests, while a stored setting is matched as
// written.
std::optional<AgentLang> resolveAgentLang(const QString& setting, const QStringList& systemLanguages) {
  QString tag = setting;
  if (tag.isEmpty() || tag == QLatin1String("system"))
    tag = systemLanguages.isEmpty() ? QStringLiteral("en") : systemLanguages.first().toLower();
  if (tag.startsWith(QLatin1String("zh"))) return std::nullopt;
  if (tag.startsWith(QLatin1String("ja"))) return AgentLang::ja;
  if (tag.startsWith(QLatin1String("fr"))) return AgentLang::fr;
  if (tag.startsWith(QLatin1String("es"))) return AgentLang::es;
  if (tag.startsWith(QLatin1String("de"))) return AgentLang::de;
  return AgentLang::en;
}

std::optional<AgentLang> resolvedAgentLang(const UserDefaults& defaults) {
  return resolveAgentLang(defaults.string("agent.uiLanguage").value_or(QString()), QLocale::system().uiLanguages());
}

std::optional<AgentLang> resolvedAgentLang() { return resolvedAgentLang(*UserDefaults::standard()); }

std::optional<AgentLang> currentAgentLang() {
  int v = currentLang.load();
  if (v < 0) {
    v = encodeLang(resolvedAgentLang());
    int expected = -1;
    // If another thread set or resolved the language meanwhile, the exchange fails and puts that
    // value in expected; it wins, so an explicit choice is not overwritten by the default.
    if (!currentLang.compare_exchange_strong(expected, v)) v = expected;
  }
  return decodeLang(v);
}

void setCurrentAgentLang(std::optional<AgentLang> lang) { currentLang.store(encodeLang(lang)); }

QString L(const QString& key) {
  const auto lang = currentAgentLang();
  if (!lang) return key;
  // The acquire load pairs with the store in setAgentStringTable, so a table's contents are
  // visible here once its pointer is.
  const AgentTexts* texts = currentTable.load(std::memory_order_acquire)->find(key);
  if (!texts) return key;
  const QString& text = (*texts)[static_cast<size_t>(*lang)];
  if (!text.isEmpty()) return text;
  const QString& english = (*texts)[static_cast<size_t>(AgentLang::en)];
  return english.isEmpty() ? key : english;
}

// Keys are tried before translations, so a text that is itself a key is never traced back to
// another one.
QString relookedUp(const QString& shown) {
  if (shown.isEmpty()) return shown;
  const AgentStringTable* table = currentTable.load(std::memory_order_acquire);
  if (table->find(shown)) return L(shown);
  if (const QString* key = table->keyOfTranslation(shown)) return L(*key);
  return shown;
}

// A single pass over the format: inserted arguments are not scanned again, so a "%" inside one
// stays literal.
QString formatAgentText(const QString& format, const QStringList& args) {
  QString out;
  out.reserve(format.size());
  qsizetype next = 0;
  for (qsizetype i = 0; i < format.size(); ++i) {
    const QChar c = format[i];
    if (c != u'%' || i + 1 >= format.size()) {
      out += c;
      continue;
    }
    qsizetype j = i + 1;
    if (format[j] == u'%') {
      out += u'%';
      i = j;
      continue;
    }
    // Optional "N$".
    qsizetype position = -1;
    qsizetype k = j;
    while (k < format.size() && format[k].isDigit()) ++k;
    // Digits count only when "$" follows: "%2$@" gives position 1, while "%5d" leaves j on the
    // digit and is kept as written.
    if (k > j && k < format.size() && format[k] == u'$') {
      position = format.mid(j, k - j).toLongLong() - 1;
      j = k + 1;
    }
    // Length modifiers, then the conversion letter.
    while (j < format.size() && (format[j] == u'l' || format[j] == u'h' || format[j] == u'q')) ++j;
    if (j < format.size() && QStringLiteral("@dusifx").contains(format[j])) {
      // Numbered placeholders do not advance next. One without a matching argument vanishes:
      // "%@-%@" with only "a" gives "a-".
      const qsizetype index = position >= 0 ? position : next++;
      if (index >= 0 && index < args.size()) out += args[index];
      i = j;
      continue;
    }
    out += c;  // not a placeholder: kept as written
  }
  return out;
}
