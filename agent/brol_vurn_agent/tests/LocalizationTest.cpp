// The text lookup L()/Lf() and the choice of the UI language.
#include <gtest/gtest.h>

#include <QHash>

#include "StateTestSupport.hpp"
#include "ui/Localization.hpp"

namespace {

class MapTable final : public AgentStringTable {
 public:
  const AgentTexts* find(const QString& key) const override {
    auto it = entries.find(key);
    return it == entries.end() ? nullptr : &it.value();
  }
  QHash<QString, AgentTexts> entries;
};

TEST(Localization, LanguageResolution) {
  struct Row {
    const char* setting;
    QStringList system;
    std::optional<AgentLang> want;
  };
  const Row rows[] = {
      {"", {"fr-FR", "en-US"}, AgentLang::fr},   {"system", {"ja-JP"}, AgentLang::ja},
      {"system", {}, AgentLang::en},              {"", {"zh-Hans-CN"}, std::nullopt},
      {"", {"ZH-tw"}, std::nullopt},              {"zh-Hant", {"en"}, std::nullopt},
      {"de", {"fr"}, AgentLang::de},              {"es-419", {}, AgentLang::es},
      {"pt-BR", {"fr"}, AgentLang::en},           {"", {"C"}, AgentLang::en},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.setting);
    EXPECT_EQ(resolveAgentLang(QString::fromUtf8(r.setting), r.system), r.want);
  }
}

TEST(Localization, LookupFallsBackToEnglishThenToTheKey) {
  auto table = std::make_shared<MapTable>();
  AgentTexts allow;
  allow[size_t(AgentLang::en)] = "Allow";
  allow[size_t(AgentLang::fr)] = "Autoriser";
  table->entries.insert(QStringLiteral("允许"), allow);
  setAgentStringTable(table);

  setCurrentAgentLang(AgentLang::fr);
  EXPECT_EQ(L("允许"), "Autoriser");
  setCurrentAgentLang(AgentLang::de);
  EXPECT_EQ(L("允许"), "Allow");                // no German text: English
  EXPECT_EQ(L("拒绝"), QStringLiteral("拒绝"));  // no entry: the key
  setCurrentAgentLang(std::nullopt);
  EXPECT_EQ(L("允许"), QStringLiteral("允许"));  // Chinese: the key itself
  setAgentStringTable(std::make_shared<MapTable>());
  setCurrentAgentLang(AgentLang::fr);
  EXPECT_EQ(L("允许"), QStringLiteral("允许"));  // empty table
  setAgentStringTable(nullptr);  // the built-in table again
  EXPECT_EQ(L("允许"), QStringLiteral("Autoriser"));
  setCurrentAgentLang(std::nullopt);
}

// A text on screen looked up again after a language change: the key or its text in any
// language gives the text in the new one; names and composed lines stay as they are.
TEST(Localization, TextsOnScreenAreLookedUpAgainInTheNewLanguage) {
  setCurrentAgentLang(AgentLang::fr);
  const struct {
    const char* shown;
    const char* now;
  } cases[] = {
      {"刷新", "Actualiser"},                     // shown in Chinese
      {"Refresh", "Actualiser"},                  // in English
      {"Aktualisieren", "Actualiser"},            // in German
      {"Actualiser", "Actualiser"},               // already French
      {"lab", "lab"},                             // a name
      {"连接失败: refused", "连接失败: refused"},  // a composed line
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(relookedUp(QString::fromUtf8(c.shown)), QString::fromUtf8(c.now)) << c.shown;
  setCurrentAgentLang(std::nullopt);
  EXPECT_EQ(relookedUp(QStringLiteral("Actualiser")), QStringLiteral("刷新"));
}

TEST(Localization, CurrentLanguageComesFromTheSettingOnFirstUse) {
  state_test::TempHome home;
  auto d = UserDefaults::open(UserDefaults::standardPath());
  d->set("agent.uiLanguage", QStringLiteral("ja"));
  EXPECT_EQ(resolvedAgentLang(*d), AgentLang::ja);
  d->set("agent.uiLanguage", 7);  // not a text: follows the system
  EXPECT_EQ(resolvedAgentLang(*d), resolveAgentLang(QString(), QLocale::system().uiLanguages()));
}

TEST(Localization, FormatFillsPlaceholdersInOrder) {
  struct Row {
    const char* format;
    QStringList args;
    const char* want;
  };
  const Row rows[] = {
      {"%@ is requesting", {"Anna"}, "Anna is requesting"},
      {"port %d in use", {"4859"}, "port 4859 in use"},
      {"%@ and %@", {"a", "b"}, "a and b"},
      {"%2$@ before %1$@", {"a", "b"}, "b before a"},
      {"%ld of %lld", {"1", "2"}, "1 of 2"},
      {"100%% sure", {}, "100% sure"},
      {"%@ and %@", {"only"}, "only and "},
      {"trailing %", {}, "trailing %"},
      {"%z unknown", {"x"}, "%z unknown"},
      {"名字 %@：完成", {"<b>"}, "名字 <b>：完成"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.format);
    EXPECT_EQ(formatAgentText(QString::fromUtf8(r.format), r.args), QString::fromUtf8(r.want));
  }
  setCurrentAgentLang(std::nullopt);
  EXPECT_EQ(Lf("监听端口 %d 已被占用", uint16_t(4859)), QStringLiteral("监听端口 4859 已被占用"));
}
}  // namespace
