// Installing and removing the virtual microphone for the user: files, marked blocks,
// the sound server's source, and folders left exactly as they were; the switch's flow.
#include <alsa/asoundlib.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "helper/MicDeviceControl.hpp"
#include "helper/MicDeviceInstaller.hpp"

namespace fs = std::filesystem;

namespace {

// A path that cannot be opened gives an empty string, just as an empty file does, so tests that
// must tell the two apart ask fs::exists as well.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Creates the parent folders first and replaces what the file held. A failed write is not reported
// here; it shows up later as a comparison that does not match.
void spit(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// Every path under `root` with the file's bytes ("<dir>" for folders, "-> target" for links).
std::map<std::string, std::string> snapshot(const fs::path& root) {
  std::map<std::string, std::string> out;
  // The root must exist, or the iterator throws; that is why tests starting from nothing create
  // root/home before their first snapshot. Directory links are not followed by default, so nothing
  // outside the root gets in.
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const auto rel = fs::relative(it->path(), root).string();
    // Links are asked for first because is_directory() follows them: a link to a folder would
    // otherwise be recorded as "<dir>" and its target lost.
    if (it->is_symlink())
      out[rel] = "-> " + fs::read_symlink(it->path()).string();
    else if (it->is_directory())
      out[rel] = "<dir>";
    else
      out[rel] = slurp(it->path());
  }
  return out;
}

// pactl, and PipeWire's pw-cli, as the installer sees them.
struct ScriptedPactl : ProcessRunner {
  std::string serverName = "pulseaudio";  // empty: no server
  // A source that has nothing to do with the microphone, so the installer has to find its own by
  // name and cannot go by an empty or non-empty list.
  std::string sources = "0\tnull.monitor\tmodule-null-sink.c\tfloat32le 2ch 48000Hz\tIDLE\n";
  // When set, load-module exits with 1 and gives this text on stderr; nothing is loaded.
  std::string loadError;
  // Each argv in order, recorded before any answer is chosen, so refused commands are counted too.
  std::vector<std::vector<std::string>> calls;
  std::vector<std::string> loadedArgs;  // per loaded module
  // PipeWire: the nodes pw-cli made, whether a new one shows up, and what pw-cli says.
  std::vector<std::string> nodes;
  // When false, create-node still returns pwCli's result but no node gets listed: a command that
  // succeeds without effect.
  bool nodeAppears = true;
  // When false, destroy leaves the node listed, although the command itself may report success.
  bool nodeGoes = true;
  // The answer to every pw-cli command while there is a server. A non-zero exit code also keeps
  // create-node from adding a node, but does not stop destroy from removing one.
  ProcessResult pwCli{0, "", ""};
  // Answers from the state that earlier calls left behind: load-module and create-node add
  // entries, the listings show them, unload-module and destroy take them away. The installer can
  // thus check its own work as it would against a real server. The timeout is ignored, since no
  // process is started.
  std::expected<ProcessResult, std::string> run(const std::vector<std::string>& argv, std::chrono::milliseconds) override {
    calls.push_back(argv);
    ProcessResult r;
    r.exitCode = 0;
    if (argv.size() >= 2 && argv[0] == "pw-cli") {
      if (serverName.empty()) return ProcessResult{255, "", "Error: \"failed to connect: Host is down\"\n"};
      // The node's properties are the fourth argument, after the program, the command and one more
      // argument. They are kept as written so that a test can compare the whole text.
      if (argv[1] == "create-node" && pwCli.exitCode == 0 && nodeAppears) nodes.push_back(argv.at(3));
      // Takes the newest node, whatever id was asked for; the tests never have more than one.
      if (argv[1] == "destroy" && nodeGoes && !nodes.empty()) nodes.pop_back();
      return pwCli;
    }
    // A program that is not expected gives the error branch of the result, unlike a program that
    // ran and exited with a failure code.
    if (argv.size() < 2 || argv[0] != "pactl") return std::unexpected(std::string("unexpected program"));
    const std::string& cmd = argv[1];
    if (serverName.empty()) {
      r.exitCode = 1;
      r.err = "Connection failure: Connection refused\n";
      return r;
    }
    if (cmd == "info") {
      // The Server Name line is what differs between the two kinds of server in these tests:
      // "pulseaudio" leads to a loaded module and default.pa, "PulseAudio (on PipeWire ...)" to a
      // node and a drop-in.
      r.out = "Server String: /run/pulse/native\nServer Name: " + serverName + "\nDefault Sink: null\n";
    } else if (cmd == "list" && argv.at(3) == "sources") {
      r.out = sources;
      // One line however many modules are loaded, so duplicates have to be looked for in
      // loadedArgs, not in this listing.
      if (!loadedArgs.empty()) r.out += "5\tbrolvane_mic\tmodule-alsa-source.c\tfloat32le 1ch 48000Hz\tIDLE\n";
      for (size_t i = 0; i < nodes.size(); ++i) r.out += std::to_string(44 + i) + "\tbrolvane_mic\tPipeWire\tfloat32le 1ch 48000Hz\tSUSPENDED\n";
    } else if (cmd == "list" && argv.at(3) == "modules") {
      r.out = "0\tmodule-native-protocol-unix\tauth-anonymous=1\n";
      // A module's index is 20 plus its place in loadedArgs. The first one loaded is listed as 20,
      // the same number load-module printed for it, and unload-module subtracts the 20 again.
      for (size_t i = 0; i < loadedArgs.size(); ++i) r.out += std::to_string(20 + i) + "\tmodule-alsa-source\t" + loadedArgs[i] + "\n";
    } else if (cmd == "load-module") {
      if (!loadError.empty()) {
        r.exitCode = 1;
        r.err = loadError + "\n";
        return r;
      }
      std::string args;
      // Joins everything after the module name with single spaces: "device=a" and "tsched=0"
      // become "device=a tsched=0", the form in which the module list shows them.
      for (size_t i = 3; i < argv.size(); ++i) args += (i > 3 ? " " : "") + argv[i];
      loadedArgs.push_back(args);
      // The entry is already in the vector, hence the minus one: with one module loaded this
      // prints 20 + 1 - 1 = 20.
      r.out = std::to_string(20 + loadedArgs.size() - 1) + "\n";
    } else if (cmd == "unload-module") {
      const size_t index = std::stoul(argv.at(2)) - 20;
      // An index below 20 wraps round to a huge size_t and fails this check, so an unknown module
      // is ignored and the command still exits with 0. Erasing moves later entries down, which
      // lowers their indices by one.
      if (index < loadedArgs.size()) loadedArgs.erase(loadedArgs.begin() + static_cast<long>(index));
    }
    return r;
  }
  // Compares the program and its first argument only. It counts attempts, so it also reveals a
  // repeated command that left no trace in the state.
  size_t callsOf(const std::string& program, const std::string& command) const {
    return static_cast<size_t>(std::count_if(calls.begin(), calls.end(), [&](const std::vector<std::string>& c) {
      return c.size() >= 2 && c[0] == program && c[1] == command;
    }));
  }
};

struct MicInstallTest : ::testing::Test {
  fs::path root;
  fs::path plugin;
  std::shared_ptr<ScriptedPactl> pactl = std::make_shared<ScriptedPactl>();

  void SetUp() override {
    // mkdtemp replaces the six X in place, so it needs a writable buffer; the string then holds
    // the real folder name.
    std::string tmpl = (fs::temp_directory_path() / "bvm-install-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    root = tmpl;
    plugin = root / "bundle" / "libasound_module_pcm_brolvanemic.so";
    // The length is given because the text contains a zero byte, at which a plain C string would
    // end: 1 + 17 + 3 = 21 bytes. The literal is split after \x7f because the E that follows is a
    // hex digit and would be read as part of the escape.
    spit(plugin, std::string("\x7f" "ELF plug-in bytes\0\1\2", 21));
  }
  void TearDown() override { fs::remove_all(root); }

  // Without `bundled` the plug-in path stays unset, which is the case of a build that carries no
  // driver.
  MicDeviceInstaller installer(const fs::path& dataHome, const fs::path& configHome, bool bundled = true) {
    MicDeviceInstaller::Environment env;
    env.dataHome = dataHome;
    env.configHome = configHome;
    if (bundled) env.bundledPlugin = plugin;
    env.processes = pactl;
    // Kept short because one test lets the source never appear, and install then waits this long
    // before it reports the failure.
    env.sourceWait = std::chrono::milliseconds(300);
    return MicDeviceInstaller(env);
  }
  // Both folders lie under root/home and the bundled plug-in does not, so a snapshot of root/home
  // holds just what an install may change.
  MicDeviceInstaller installer() { return installer(root / "home" / "data", root / "home" / "config"); }

  // The ALSA configuration as alsa-lib reads it: the plug-in's library path.
  std::string alsaPluginLibrary(const fs::path& asoundrc) {
    snd_config_t* top = nullptr;
    snd_input_t* in = nullptr;
    snd_config_top(&top);
    std::string lib;
    // Parsing with alsa-lib itself checks the syntax and the quoting as well as the text. Any
    // failure to open, load or find the entry leaves the result empty or marked, so the caller's
    // comparison fails.
    if (snd_input_stdio_open(&in, asoundrc.c_str(), "r") == 0) {
      if (snd_config_load(top, in) == 0) {
        snd_config_t* node = nullptr;
        const char* s = nullptr;
        // The string belongs to the configuration tree, so it is copied into `lib` before the tree
        // is deleted below.
        if (snd_config_search(top, "pcm_type.brolvanemic.lib", &node) == 0 && snd_config_get_string(node, &s) == 0) lib = s;
        snd_config_t* type = nullptr;
        const char* t = nullptr;
        // The device must also be defined, with type plug, the ALSA plug-in that converts formats
        // and rates. Otherwise the suffix makes the path differ from the expected one.
        if (snd_config_search(top, "pcm.brolvanemic.type", &type) != 0 || snd_config_get_string(type, &t) != 0 ||
            std::string(t) != "plug")
          lib += " (no plug device)";
      }
      snd_input_close(in);
    }
    snd_config_delete(top);
    return lib;
  }
};

TEST_F(MicInstallTest, FreshFoldersOnPulseAudioAndBackToNothing) {
  fs::create_directories(root / "home");
  const auto before = snapshot(root / "home");
  auto inst = installer();
  EXPECT_FALSE(inst.installed());
  ASSERT_EQ(inst.install(), std::nullopt);
  EXPECT_TRUE(inst.installed());

  const auto& p = inst.paths();
  EXPECT_EQ(slurp(p.installedDriverPath), slurp(plugin));
  EXPECT_EQ(fs::status(p.installedDriverPath).permissions(), fs::perms(0644));
  EXPECT_EQ(alsaPluginLibrary(p.asoundrc), p.installedDriverPath.string());
  EXPECT_NE(slurp(p.asoundrc).find("description \"Brolvane Mic\""), std::string::npos);
  const std::string pa = slurp(p.pulseDefaultPa);
  // rfind with position 0 matches only at the very start. The include has to come first:
  // PulseAudio reads a user's default.pa in place of the system's, so without it the system's
  // modules would not be loaded.
  EXPECT_EQ(pa.rfind(".include /etc/pulse/default.pa\n", 0), 0u) << pa;
  // A failed load between .nofail and .fail does not stop PulseAudio from starting, which matters
  // when the device cannot be opened; .fail then restores the strict handling.
  EXPECT_NE(pa.find(".nofail\nload-module module-alsa-source device=brolvanemic tsched=0 source_name=brolvane_mic "
                    "source_properties='device.description=\"Brolvane Mic\"'\n.fail\n"),
            std::string::npos)
      << pa;
  ASSERT_EQ(pactl->loadedArgs.size(), 1u);
  EXPECT_EQ(pactl->loadedArgs[0],
            "device=brolvanemic tsched=0 source_name=brolvane_mic source_properties='device.description=\"Brolvane Mic\"'");
  EXPECT_FALSE(fs::exists(p.pipewireDropIn));

  ASSERT_EQ(inst.uninstall(), std::nullopt);
  EXPECT_FALSE(inst.installed());
  EXPECT_TRUE(pactl->loadedArgs.empty());
  // Compares folders as well as files, so an empty folder left behind by the installer would fail
  // the test.
  EXPECT_EQ(snapshot(root / "home"), before);
}

TEST_F(MicInstallTest, TheUsersOwnFilesGetTheirBytesBack) {
  auto inst = installer();
  const auto& p = inst.paths();
  spit(p.asoundrc, "# mine\npcm.!default { type hw card 0 }\n");
  spit(p.pulseDefaultPa, ".include /etc/pulse/default.pa\nload-module module-echo-cancel");
  // A file of the user's in the folder above the plug-in's: removal may take away the plug-in
  // folder, but not this one, which is still in use.
  spit(p.pluginDir.parent_path() / "share-secret", "0123");
  fs::permissions(p.asoundrc, fs::perms(0600));
  const auto before = snapshot(root / "home");

  ASSERT_EQ(inst.install(), std::nullopt);
  EXPECT_EQ(slurp(p.asoundrc).rfind("# mine\n", 0), 0u);
  // A snapshot holds bytes and not modes, so the mode needs its own check. An asoundrc the user
  // had made private must not become readable to others through the edit.
  EXPECT_EQ(fs::status(p.asoundrc).permissions(), fs::perms(0600));
  // The user's last line had no line break. One is added before the marked block, or the marker
  // would become part of the load-module line.
  EXPECT_EQ(slurp(p.pulseDefaultPa).rfind(".include /etc/pulse/default.pa\nload-module module-echo-cancel\n# >>>", 0), 0u);
  ASSERT_EQ(inst.uninstall(), std::nullopt);
  auto after = snapshot(root / "home");
  // The user's default.pa had no final line break; removal leaves one.
  after[fs::relative(p.pulseDefaultPa, root / "home").string()].pop_back();
  EXPECT_EQ(after, before);
}

TEST_F(MicInstallTest, PipeWireGetsTheSourceAtOnceAndADropInForItsNextStart) {
  pactl->serverName = "PulseAudio (on PipeWire 0.3.65)";
  fs::create_directories(root / "home");
  const auto before = snapshot(root / "home");
  auto inst = installer();
  ASSERT_EQ(inst.install(), std::nullopt);
  const std::string dropIn = slurp(inst.paths().pipewireDropIn);
  EXPECT_NE(dropIn.find("factory.name     = api.alsa.pcm.source\n"), std::string::npos) << dropIn;
  EXPECT_NE(dropIn.find("api.alsa.path    = \"brolvanemic\"\n"), std::string::npos) << dropIn;
  EXPECT_NE(dropIn.find("node.name        = \"brolvane_mic\"\n"), std::string::npos) << dropIn;
  EXPECT_NE(dropIn.find("node.description = \"Brolvane Mic\"\n"), std::string::npos) << dropIn;
  // The same node in the running PipeWire, kept after pw-cli has gone.
  ASSERT_EQ(pactl->nodes.size(), 1u);
  EXPECT_EQ(pactl->nodes[0],
            "{ factory.name=api.alsa.pcm.source node.name=\"brolvane_mic\" node.description=\"Brolvane Mic\" "
            "media.class=\"Audio/Source\" api.alsa.path=\"brolvanemic\" audio.rate=48000 audio.channels=1 "
            "object.linger=true }");
  EXPECT_TRUE(pactl->loadedArgs.empty());
  EXPECT_FALSE(fs::exists(inst.paths().pulseDefaultPa));
  // Switched on again (the node is there already, as it is after PipeWire restarted
  // with the drop-in): no second node.
  ASSERT_EQ(inst.install(), std::nullopt);
  EXPECT_EQ(pactl->callsOf("pw-cli", "create-node"), 1u);
  ASSERT_EQ(inst.uninstall(), std::nullopt);
  EXPECT_TRUE(pactl->nodes.empty());
  EXPECT_EQ(snapshot(root / "home"), before);
}

// A PipeWire that does not take the source (it cannot open the device, pw-cli cannot
// reach it) leaves the device installed for ALSA recorders and says so; one that keeps
// the source at removal says so too.
TEST_F(MicInstallTest, APipeWireSourceThatIsNotTakenOrNotDroppedIsReported) {
  pactl->serverName = "PulseAudio (on PipeWire 0.3.65)";
  pactl->nodeAppears = false;
  {
    // Each block uses its own data and config folders, so files left by one cannot affect the
    // next.
    auto inst = installer(root / "d0", root / "c0");
    const auto t0 = std::chrono::steady_clock::now();
    // pw-cli exited with 0 and said nothing, so the failure is known only from the source not
    // being listed in time, and no server text follows the message.
    EXPECT_EQ(inst.install(), "adding the source to the sound server failed");
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));  // within sourceWait
    EXPECT_TRUE(inst.installed());
    EXPECT_TRUE(fs::exists(inst.paths().pipewireDropIn));  // from PipeWire's next start
    EXPECT_EQ(inst.uninstall(), std::nullopt);
    EXPECT_FALSE(fs::exists(root / "c0"));
  }
  pactl->nodeAppears = true;
  pactl->pwCli = ProcessResult{255, "", "Error: \"failed to connect: Host is down\"\n"};
  {
    auto inst = installer(root / "d1", root / "c1");
    // The server's own message is appended without its final line break.
    EXPECT_EQ(inst.install(), "adding the source to the sound server failed: Error: \"failed to connect: Host is down\"");
    EXPECT_TRUE(inst.installed());
  }
  pactl->pwCli = ProcessResult{0, "", ""};
  pactl->nodeGoes = false;
  {
    auto inst = installer(root / "d2", root / "c2");
    ASSERT_EQ(inst.install(), std::nullopt);
    // destroy reported success, yet the source is still listed. The files are removed all the
    // same, as the next two checks show.
    EXPECT_EQ(inst.uninstall(), "removing the source from the sound server failed");
    EXPECT_FALSE(inst.installed());
    EXPECT_FALSE(fs::exists(root / "c2"));
  }
}

TEST_F(MicInstallTest, WithoutASoundServerOnlyTheAlsaDeviceIsInstalled) {
  pactl->serverName.clear();
  fs::create_directories(root / "home");
  const auto before = snapshot(root / "home");
  auto inst = installer();
  // No sound server is not an error: the result is the same as for a full success, and only the
  // server's files are left out.
  ASSERT_EQ(inst.install(), std::nullopt);
  EXPECT_TRUE(inst.installed());
  EXPECT_FALSE(fs::exists(inst.paths().pulseDefaultPa));
  EXPECT_FALSE(fs::exists(inst.paths().pipewireDropIn));
  ASSERT_EQ(inst.uninstall(), std::nullopt);
  EXPECT_EQ(snapshot(root / "home"), before);
}

TEST_F(MicInstallTest, InstallingTwiceKeepsOneOfEverything) {
  fs::create_directories(root / "home");
  const auto before = snapshot(root / "home");
  auto inst = installer();
  ASSERT_EQ(inst.install(), std::nullopt);
  const auto once = snapshot(root / "home");
  ASSERT_EQ(inst.install(), std::nullopt);
  // Equal snapshots mean that the marked blocks were not added a second time.
  EXPECT_EQ(snapshot(root / "home"), once);
  EXPECT_EQ(pactl->loadedArgs.size(), 1u);  // the source was there already
  ASSERT_EQ(inst.uninstall(), std::nullopt);
  EXPECT_EQ(snapshot(root / "home"), before);
}

TEST_F(MicInstallTest, ErrorsNameTheFailedStep) {
  {
    auto inst = installer(root / "d0", root / "c0", /*bundled=*/false);
    EXPECT_EQ(inst.install(), "driver not bundled with this build");
    // The check for the plug-in comes before any write, so not even the data folder is created.
    EXPECT_FALSE(fs::exists(root / "d0"));
  }
  {
    pactl->loadError = "Failure: Module initialization failed";
    auto inst = installer(root / "d1", root / "c1");
    EXPECT_EQ(inst.install(), "adding the source to the sound server failed: Failure: Module initialization failed");
    EXPECT_TRUE(inst.installed());  // ALSA recorders have it
    EXPECT_EQ(inst.uninstall(), std::nullopt);
    EXPECT_FALSE(fs::exists(root / "d1"));
    EXPECT_FALSE(fs::exists(root / "c1"));
    pactl->loadError.clear();
  }
  {
    // A plain file takes the name of the folder that asoundrc goes into, so that folder cannot be
    // created and the write fails.
    spit(root / "c2" / "alsa", "a file where the folder belongs");
    auto inst = installer(root / "d2", root / "c2");
    auto error = inst.install();
    ASSERT_TRUE(error);
    // Only the start is compared, because the rest is the system's own wording of the error.
    EXPECT_EQ(error->rfind("writing the ALSA configuration failed: ", 0), 0u) << *error;
    EXPECT_FALSE(inst.installed());
    EXPECT_EQ(inst.uninstall(), std::nullopt);
    // Nothing that the failed install may have put in the data folder is left after the uninstall.
    EXPECT_FALSE(fs::exists(root / "d2"));
  }
}

// The plug-in the application installs: beside the executable in a build folder, in
// ../lib/brol-vurn/ of an installed bin folder; the first of the two that holds it.
TEST_F(MicInstallTest, TheBundledPlugInIsFoundBesideTheProgramOrInItsLibFolder) {
  const fs::path bin = root / "prefix" / "bin";
  fs::create_directories(bin);
  EXPECT_EQ(MicDeviceInstaller::bundledPluginBeside(bin), std::nullopt);
  EXPECT_EQ(MicDeviceInstaller::bundledPluginBeside({}), std::nullopt);
  const fs::path installed = root / "prefix" / "lib" / "brol-vurn" / "libasound_module_pcm_brolvanemic.so";
  spit(installed, "plug-in");
  EXPECT_EQ(MicDeviceInstaller::bundledPluginBeside(bin), installed);
  const fs::path beside = bin / "libasound_module_pcm_brolvanemic.so";
  spit(beside, "plug-in");
  // With both files present, the one beside the program wins over the one in the lib folder.
  EXPECT_EQ(MicDeviceInstaller::bundledPluginBeside(bin), beside);
  fs::remove(beside);
  fs::create_directories(beside);  // a folder of that name is no plug-in
  EXPECT_EQ(MicDeviceInstaller::bundledPluginBeside(bin), installed);
}

TEST_F(MicInstallTest, OddFolderNamesAreQuotedForAlsa) {
  const fs::path data = root / "da\"ta \\ home";
  auto inst = installer(data, root / "config");
  ASSERT_EQ(inst.install(), std::nullopt);
  EXPECT_EQ(alsaPluginLibrary(inst.paths().asoundrc), inst.paths().installedDriverPath.string());
  EXPECT_EQ(inst.uninstall(), std::nullopt);
}

TEST_F(MicInstallTest, ALinkedAsoundrcIsEditedWhereItPoints) {
  auto inst = installer();
  const fs::path dotfile = root / "dotfiles" / "asoundrc";
  spit(dotfile, "# kept in a dotfile repository\n");
  fs::create_directories(inst.paths().asoundrc.parent_path());
  fs::create_symlink(dotfile, inst.paths().asoundrc);
  ASSERT_EQ(inst.install(), std::nullopt);
  // The link itself must survive: replacing asoundrc by a new file would cut it off from the
  // dotfile.
  EXPECT_TRUE(fs::is_symlink(inst.paths().asoundrc));
  EXPECT_EQ(alsaPluginLibrary(dotfile), inst.paths().installedDriverPath.string());
  ASSERT_EQ(inst.uninstall(), std::nullopt);
  EXPECT_TRUE(fs::is_symlink(inst.paths().asoundrc));
  EXPECT_EQ(slurp(dotfile), "# kept in a dotfile repository\n");
}

// ---- the switch ----

struct OwnerQueue {
  // Guards `tasks`, as post may be called from a different thread than runOne.
  std::mutex mutex;
  std::deque<std::function<void()>> tasks;
  void post(std::function<void()> f) {
    std::lock_guard l(mutex);
    tasks.push_back(std::move(f));
  }
  // Runs what has been posted, waiting (bounded) for at least one task.
  bool runOne() {
    // At most 500 rounds of 10 ms, about 5 seconds; after that false is returned, so a result that
    // never comes fails the test and does not hang it.
    for (int i = 0; i < 500; ++i) {
      std::function<void()> f;
      {
        // The task is moved out under the lock but run after its release, so a task may itself
        // call post without a deadlock.
        std::lock_guard l(mutex);
        if (!tasks.empty()) {
          f = std::move(tasks.front());
          tasks.pop_front();
        }
      }
      if (f) {
        f();
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
};

// Replaces each service of the control with a small function over these members, so no installer
// or sound server takes part. Tests set the members, act on the control, then call owner.runOne()
// to let the result in. The functions hold `this`, so the control must go before the fixture; it
// does, as a local of the test body.
struct MicSwitchTest : ::testing::Test {
  OwnerQueue owner;
  std::vector<MicDeviceControl::Prompt> prompts;
  bool answer = true;
  // When false, the question stays open: its callback is kept in openQuestions for the test to
  // call later.
  bool answerAtOnce = true;
  std::vector<std::function<void(bool)>> openQuestions;
  // nullopt stands for success, a text for the error that is reported.
  std::optional<std::string> installResult, uninstallResult;
  // What isInstalled reports, set apart from the results above so that the two can contradict each
  // other.
  bool filesInPlace = false;
  bool agentRuns = false;
  std::vector<bool> announced;
  int changes = 0;
  // Counts installs and removals together. Atomic because the operations may run on another thread
  // than the test's.
  std::atomic<int> runs{0};
  std::thread::id ownerThread = std::this_thread::get_id();
  std::vector<std::thread::id> resultThreads;

  MicDeviceControl::Services services() {
    MicDeviceControl::Services s;
    s.install = [this] {
      ++runs;
      return installResult;
    };
    s.uninstall = [this] {
      ++runs;
      return uninstallResult;
    };
    s.isInstalled = [this] {
      // Notes the calling thread, by which a test can tell where a result was handled.
      resultThreads.push_back(std::this_thread::get_id());
      return filesInPlace;
    };
    s.driverBundled = true;
    s.confirm = [this](const MicDeviceControl::Prompt& p, std::function<void(bool)> done) {
      prompts.push_back(p);
      if (answerAtOnce) done(answer);
      else openQuestions.push_back(std::move(done));
    };
    s.postToOwner = [this](std::function<void()> f) { owner.post(std::move(f)); };
    s.agentRunning = [this] { return agentRuns; };
    s.setMicAvailable = [this](bool a) { announced.push_back(a); };
    s.changed = [this] { ++changes; };
    return s;
  }
};

TEST_F(MicSwitchTest, CancelChangesNothing) {
  MicDeviceControl control(services());
  answer = false;
  control.installMicDevice();
  ASSERT_EQ(prompts.size(), 1u);
  EXPECT_EQ(prompts[0].message, "开启「允许远程音频输入」");
  EXPECT_EQ(prompts[0].buttons, (std::vector<std::string>{"继续授权", "取消"}));
  EXPECT_FALSE(control.micInstallBusy());
  // A refused question leaves no trace: no busy state was shown, so the UI gets no change to
  // redraw.
  EXPECT_EQ(changes, 0);
  EXPECT_EQ(runs, 0);
}

TEST_F(MicSwitchTest, WhileTheQuestionIsOpenNothingElseStarts) {
  MicDeviceControl control(services());
  answerAtOnce = false;
  control.installMicDevice();
  control.installMicDevice();    // no second question
  control.uninstallMicDevice();  // nothing
  ASSERT_EQ(prompts.size(), 1u);
  // An open question is not yet busy; that begins with the answer yes, as the check after it
  // shows.
  EXPECT_FALSE(control.micInstallBusy());
  EXPECT_EQ(runs, 0);
  openQuestions[0](true);
  EXPECT_TRUE(control.micInstallBusy());
  ASSERT_TRUE(owner.runOne());
  EXPECT_EQ(runs, 1);
  // An answer for a control that is gone is dropped.
  auto gone = std::make_unique<MicDeviceControl>(services());
  gone->installMicDevice();
  ASSERT_EQ(openQuestions.size(), 2u);
  gone.reset();
  openQuestions[1](true);
  EXPECT_EQ(runs, 1);
}

TEST_F(MicSwitchTest, InstallRunsOnceAndItsResultArrivesOnTheOwnersThread) {
  MicDeviceControl control(services());
  EXPECT_TRUE(control.micDriverBundled());
  // The availability is announced only while the agent runs, so this is needed for the
  // announcement checked below.
  agentRuns = true;
  filesInPlace = true;
  control.installMicDevice();
  EXPECT_TRUE(control.micInstallBusy());
  control.installMicDevice();    // busy: no second question
  control.uninstallMicDevice();  // busy: nothing
  EXPECT_EQ(prompts.size(), 1u);
  ASSERT_TRUE(owner.runOne());
  EXPECT_EQ(runs, 1);
  EXPECT_FALSE(control.micInstallBusy());
  EXPECT_TRUE(control.micDeviceInstalled());
  EXPECT_EQ(control.micInstallError(), std::nullopt);
  EXPECT_EQ(announced, std::vector<bool>{true});
  EXPECT_EQ(resultThreads.back(), ownerThread);
  EXPECT_EQ(changes, 2);  // busy, then the result
}

TEST_F(MicSwitchTest, TheInstalledFlagComesFromTheFilesNotTheReply) {
  MicDeviceControl control(services());
  // The install claims success while the files are not there; the flag must follow the files.
  installResult = std::nullopt;
  filesInPlace = false;
  control.installMicDevice();
  ASSERT_TRUE(owner.runOne());
  EXPECT_FALSE(control.micDeviceInstalled());
  EXPECT_EQ(control.micInstallError(), std::nullopt);
  EXPECT_TRUE(announced.empty());  // the agent is not running
}

TEST_F(MicSwitchTest, RemovalAsksNothingAndShowsItsError) {
  filesInPlace = true;
  MicDeviceControl control(services());
  EXPECT_TRUE(control.micDeviceInstalled());
  uninstallResult = "removing the plug-in failed: Permission denied";
  // Removal reports an error although the files are gone. Both reach the UI, and the agent is told
  // that the microphone is no longer available.
  filesInPlace = false;
  agentRuns = true;
  control.uninstallMicDevice();
  EXPECT_TRUE(prompts.empty());
  ASSERT_TRUE(owner.runOne());
  EXPECT_FALSE(control.micDeviceInstalled());
  EXPECT_EQ(control.micInstallError(), "removing the plug-in failed: Permission denied");
  EXPECT_EQ(announced, std::vector<bool>{false});

  // The next request clears the old error at once.
  control.installMicDevice();
  EXPECT_EQ(control.micInstallError(), std::nullopt);
  // The install begun above still has its result to deliver; it is taken in here, before the
  // control and the fixture go.
  ASSERT_TRUE(owner.runOne());
}

// A source the running sound server did not take (or let go of) is told in the UI's
// words of the moment, with the server's own after them.
TEST_F(MicSwitchTest, ASourceTheSoundServerDidNotTakeIsToldInTheUIsWords) {
  auto s = services();
  std::string language = "<";
  // Only the opening character depends on `language`, which is captured by reference: a key K
  // gives "<K>" now and "[K>" once it is changed. It is declared before the control and so
  // outlives it.
  s.text = [&language](std::string_view key) { return language + std::string(key) + ">"; };
  filesInPlace = true;
  MicDeviceControl control(s);
  installResult = "adding the source to the sound server failed: Error: \"failed to connect\"";
  control.installMicDevice();
  ASSERT_TRUE(owner.runOne());
  EXPECT_TRUE(control.micDeviceInstalled());
  // The installer's fixed words are replaced by the UI's text, and what followed the colon is put
  // in brackets after it. With nothing after them, as in the next install, the brackets are left
  // out too.
  EXPECT_EQ(control.micInstallError(),
            "<" + std::string(MicDeviceControl::kSourceNotAdded) + "> (Error: \"failed to connect\")");
  installResult = "adding the source to the sound server failed";
  control.installMicDevice();
  ASSERT_TRUE(owner.runOne());
  EXPECT_EQ(control.micInstallError(), "<" + std::string(MicDeviceControl::kSourceNotAdded) + ">");
  language = "[";  // the user picks another language
  EXPECT_EQ(control.micInstallError(), "[" + std::string(MicDeviceControl::kSourceNotAdded) + ">");
  language = "<";
  filesInPlace = false;
  uninstallResult = "removing the source from the sound server failed";
  control.uninstallMicDevice();
  ASSERT_TRUE(owner.runOne());
  EXPECT_FALSE(control.micDeviceInstalled());
  EXPECT_EQ(control.micInstallError(), "<" + std::string(MicDeviceControl::kSourceNotRemoved) + ">");
  // Any other error as it is.
  uninstallResult = "removing the plug-in failed: Permission denied";
  control.uninstallMicDevice();
  ASSERT_TRUE(owner.runOne());
  EXPECT_EQ(control.micInstallError(), "removing the plug-in failed: Permission denied");
}

TEST_F(MicSwitchTest, AResultForAControlThatIsGoneIsDropped) {
  auto control = std::make_unique<MicDeviceControl>(services());
  control->installMicDevice();
  control.reset();
  ASSERT_TRUE(owner.runOne());  // runs harmlessly
  // The one change is the switch to busy; the result that came after the control had gone added
  // none.
  EXPECT_EQ(changes, 1);
}

TEST_F(MicSwitchTest, TheInstallersOperationsServeTheSwitch) {
  // Connects a real installer to the switch. The default Environment names no bundled plug-in, so
  // driverBundled is false and install returns the installer's own error unchanged.
  auto s = MicDeviceControl::servicesFor(std::make_shared<MicDeviceInstaller>(MicDeviceInstaller::Environment{}));
  EXPECT_FALSE(s.driverBundled);
  EXPECT_EQ(s.install(), "driver not bundled with this build");
  EXPECT_FALSE(s.isInstalled());
}
}  // namespace
