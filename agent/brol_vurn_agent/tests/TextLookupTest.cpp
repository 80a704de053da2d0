// The text lookup over the bundled table, in a process of its own: Chinese never builds
// the table, the UI language follows the setting and the system's languages as the
// resolution table says, and a change of the setting applies to the next lookup.
#include <gtest/gtest.h>

#include "StateTestSupport.hpp"
#include "host/AgentState.hpp"
#include "ui/Localization.hpp"
#include "ui/strings/BundledStrings.hpp"

namespace {

using state_test::StateRig;
using state_test::TempHome;

TEST(TextLookup, ChineseLooksNothingUpThenTheFirstTranslationBuildsTheTable) {
  ASSERT_FALSE(bundledStringTableLoaded());
  setCurrentAgentLang(std::nullopt);
  EXPECT_EQ(L("远程桌面"), QStringLiteral("远程桌面"));
  EXPECT_EQ(Lf("%d 台设备已连接", 3), QStringLiteral("3 台设备已连接"));
  EXPECT_EQ(L("Relay shared secret"), QStringLiteral("Relay shared secret"));
  EXPECT_FALSE(bundledStringTableLoaded()) << "Chinese needs no table";

  setCurrentAgentLang(AgentLang::fr);
  EXPECT_EQ(Lf("%d 台设备已连接", 3), QStringLiteral("3 appareil(s) connecté(s)"));
  EXPECT_TRUE(bundledStringTableLoaded());
  setCurrentAgentLang(AgentLang::en);
  EXPECT_EQ(L("登录失败：") + QStringLiteral("invalid password"), QStringLiteral("Sign-in failed: invalid password"));
  EXPECT_EQ(L("没有这个词条"), QStringLiteral("没有这个词条")) << "a text without an entry stays Chinese";
  setCurrentAgentLang(AgentLang::de);
  EXPECT_EQ(L("Relay shared secret"), QStringLiteral("Gemeinsames Relay-Geheimnis"));
  setCurrentAgentLang(std::nullopt);
}

TEST(TextLookup, TheResolutionTable) {
  struct Row {
    const char* stored;  // null: no value stored
    QStringList system;  // as QLocale::uiLanguages() gives them
    std::optional<AgentLang> want;
  };
  const Row rows[] = {
      {nullptr, {"zh-Hans-CN"}, std::nullopt},
      {nullptr, {"zh-Hant-TW"}, std::nullopt},
      {nullptr, {"en-US"}, AgentLang::en},
      {nullptr, {"pt-BR"}, AgentLang::en},
      {nullptr, {"fr-CA"}, AgentLang::fr},
      {nullptr, {"es-419"}, AgentLang::es},
      {nullptr, {"ja-JP"}, AgentLang::ja},
      {nullptr, {"de-AT"}, AgentLang::de},
      {nullptr, {"JA-JP"}, AgentLang::ja},  // lower-cased first
      {nullptr, {}, AgentLang::en},
      {"system", {"ja-JP"}, AgentLang::ja},
      {"System", {"ja-JP"}, AgentLang::en},  // not the system token
      {"ZH", {"zh-Hans-CN"}, AgentLang::en}, // a stored value is not lower-cased
      {"zh-Hant", {"en-US"}, std::nullopt},
      {"de", {"ja-JP"}, AgentLang::de},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.stored ? r.stored : "(none)") + " / " + r.system.join(',').toStdString());
    EXPECT_EQ(resolveAgentLang(r.stored ? QString::fromUtf8(r.stored) : QString(), r.system), r.want);
  }
}

TEST(TextLookup, TheLanguageSettingAppliesToTheNextLookup) {
  TempHome home;
  StateRig rig;
  AgentState state(rig.services());
  setCurrentAgentLang(AgentLang::en);
  EXPECT_EQ(L("远程桌面"), QStringLiteral("Remote Desktop"));
  state.setUiLanguage(QStringLiteral("ja"));
  EXPECT_EQ(L("远程桌面"), QStringLiteral("リモートデスクトップ"));
  EXPECT_EQ(rig.defaults->string(QStringLiteral("agent.uiLanguage")), std::optional<QString>(QStringLiteral("ja")));
  state.setUiLanguage(QStringLiteral("zh"));
  EXPECT_EQ(L("远程桌面"), QStringLiteral("远程桌面"));
  setCurrentAgentLang(std::nullopt);
}

}  // namespace
