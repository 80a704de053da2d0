// The virtual microphone's plug-in where the application's installer looks for it (its
// switch is shown only then): beside the program after the build `make run` does, which
// builds the program's target alone, and in lib/brol-vurn beside the bin folder of an
// installed program after `cmake --install`.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

#include "AppProcess.hpp"
#include "MachineLock.hpp"
#include "helper/MicDeviceInstaller.hpp"

namespace {
using namespace std::chrono_literals;
namespace fs = std::filesystem;

const fs::path kProgram = BROL_VURN_AGENT_EXE;
constexpr const char* kPlugin = "libasound_module_pcm_brolvanemic.so";

std::map<std::string, std::string> thisEnvironment() {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string entry(*e);
    const size_t eq = entry.find('=');
    if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  return env;
}

// Runs `argv` with this environment and `extra` over it; its exit status within 20 minutes.
std::optional<int> run(const std::vector<std::string>& argv, std::string& output,
                       const std::map<std::string, std::string>& extra = {}) {
  auto env = thisEnvironment();
  for (const auto& [k, v] : extra) env[k] = v;
  app_test::ChildProcess child(argv, env);
  const auto status = child.wait(1200s);
  output = child.output();
  return status;
}

class RunBuild : public ::testing::Test {
 protected:
  // The plug-in file is shared with the tests that install the microphone.
  MachineLock ringLock_{"brolvane-mic-ring", 600s};
};

TEST_F(RunBuild, TheProgramsTargetPutsThePlugInBesideTheProgram) {
  const fs::path plugin = kProgram.parent_path() / kPlugin;
  ASSERT_TRUE(fs::is_regular_file(plugin)) << plugin;
  // Set aside (and put back whatever happens), then the build `make run` does.
  const fs::path aside = plugin.string() + ".aside";
  fs::rename(plugin, aside);
  std::string output;
  const auto status = run({BROLVURN_CMAKE, "--build", BROLVURN_BUILD_DIR, "--target", "brol-vurn-agent"}, output);
  const bool rebuilt = fs::is_regular_file(plugin);
  if (rebuilt) fs::remove(aside);
  else fs::rename(aside, plugin);
  ASSERT_EQ(status, std::optional<int>(0)) << output;
  EXPECT_TRUE(rebuilt) << "building brol-vurn-agent did not build the plug-in\n" << output;
  EXPECT_EQ(MicDeviceInstaller::bundledPluginBeside(kProgram.parent_path()), plugin);
}

TEST_F(RunBuild, TheInstallPutsThePlugInWhereTheInstalledProgramLooks) {
  std::string tmpl = (fs::temp_directory_path() / "bva-install-XXXXXX").string();
  ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
  const fs::path root = tmpl;
  std::string output;
  // The program's own files (polkit's action has a component of its own).
  const auto status = run({BROLVURN_CMAKE, "--install", BROLVURN_BUILD_DIR, "--prefix", "/opt/brol-vurn", "--component",
                           "Unspecified"},
                          output, {{"DESTDIR", root.string()}});
  const fs::path bin = root / "opt/brol-vurn/bin";
  const bool program = fs::is_regular_file(bin / "brol-vurn-agent");
  const auto found = MicDeviceInstaller::bundledPluginBeside(bin);
  fs::remove_all(root);
  ASSERT_EQ(status, std::optional<int>(0)) << output;
  EXPECT_TRUE(program) << output;
  EXPECT_EQ(found, root / "opt/brol-vurn/lib/brol-vurn" / kPlugin) << output;
}
}  // namespace
