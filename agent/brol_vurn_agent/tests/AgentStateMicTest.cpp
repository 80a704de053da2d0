// The host state's microphone switch over a real installer in a temporary home (no sound
// server): the question and its buttons, the busy flag while the work runs, the
// installed flag from the files, removal without a question, and a state without an
// installer offering no switch.
#include <gtest/gtest.h>

#include <filesystem>

#include "StateTestSupport.hpp"
#include "helper/MicDeviceControl.hpp"
#include "helper/MicDeviceInstaller.hpp"
#include "ui/Localization.hpp"

namespace {

using namespace state_test;

// pactl that finds no sound server.
struct NoSoundServer final : ProcessRunner {
  std::expected<ProcessResult, std::string> run(const std::vector<std::string>&, std::chrono::milliseconds) override {
    ProcessResult r;
    r.exitCode = 1;
    r.err = "Connection failure: Connection refused\n";
    return r;
  }
};

class AgentStateMic : public ::testing::Test {
 protected:
  AgentStateMic() {
    const auto plugin = home_.path() / "app" / std::string(MicHelper::pluginFileName);
    std::filesystem::create_directories(plugin.parent_path());
    writeFile(QString::fromStdString(plugin.string()), "plug-in bytes");
    MicDeviceInstaller::Environment env;
    env.dataHome = home_.path() / "data";
    env.configHome = home_.path() / "config";
    env.bundledPlugin = plugin;
    env.processes = std::make_shared<NoSoundServer>();
    installer_ = std::make_shared<MicDeviceInstaller>(env);
  }
  std::unique_ptr<AgentState> make() {
    auto services = rig_.services();
    services.micInstaller = installer_;
    return std::make_unique<AgentState>(std::move(services));
  }

  TempHome home_;
  StateRig rig_;
  std::shared_ptr<MicDeviceInstaller> installer_;
};

TEST_F(AgentStateMic, InstallAsksThenRunsAndRemovalDoesNot) {
  auto state = make();
  EXPECT_TRUE(state->micDriverBundled());
  EXPECT_FALSE(state->micDeviceInstalled());
  int changes = 0;
  QObject::connect(state.get(), &AgentState::changed, [&] { ++changes; });

  state->installMicDevice();
  ASSERT_EQ(rig_.alerts->pending.size(), 1u);
  const auto& q = rig_.alerts->asked.back();
  const auto text = [](std::string_view key) { return L(QString::fromUtf8(key.data(), static_cast<qsizetype>(key.size()))); };
  EXPECT_EQ(q.message, text(MicDeviceControl::kConfirmTitle));
  EXPECT_EQ(q.informativeText, text(MicDeviceControl::kConfirmText));
  EXPECT_EQ(q.buttons, (QStringList{text(MicDeviceControl::kContinue), text(MicDeviceControl::kCancel)}));
  state->installMicDevice();  // while the question is open: nothing
  EXPECT_EQ(rig_.alerts->pending.size(), 1u);

  rig_.alerts->answer(0);
  EXPECT_TRUE(state->micInstallBusy());
  ASSERT_TRUE(waitUntil([&] { return !state->micInstallBusy(); }));
  EXPECT_TRUE(state->micDeviceInstalled());
  EXPECT_TRUE(installer_->installed());
  EXPECT_EQ(state->micInstallError(), std::nullopt);
  ASSERT_TRUE(waitUntil([&] { return changes > 0; }));

  // A new state reads the flag from the files.
  EXPECT_TRUE(make()->micDeviceInstalled());

  state->uninstallMicDevice();
  EXPECT_TRUE(state->micInstallBusy());
  ASSERT_TRUE(waitUntil([&] { return !state->micInstallBusy(); }));
  EXPECT_EQ(rig_.alerts->asked.size(), 1u);
  EXPECT_FALSE(state->micDeviceInstalled());
  EXPECT_FALSE(installer_->installed());
}

TEST_F(AgentStateMic, CancelInstallsNothing) {
  auto state = make();
  state->installMicDevice();
  rig_.alerts->answer(1);
  EXPECT_FALSE(state->micInstallBusy());
  pump(std::chrono::milliseconds(100));
  EXPECT_FALSE(state->micDeviceInstalled());
  EXPECT_FALSE(std::filesystem::exists(home_.path() / "config" / "alsa" / "asoundrc"));
}

TEST_F(AgentStateMic, WithoutAnInstallerNoSwitchIsOffered) {
  auto state = rig_.make();
  EXPECT_FALSE(state->micDriverBundled());
  state->installMicDevice();
  EXPECT_TRUE(rig_.alerts->asked.empty());
  EXPECT_FALSE(state->micInstallBusy());
}

}  // namespace
