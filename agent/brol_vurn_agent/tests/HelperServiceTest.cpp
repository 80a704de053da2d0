// Control of the systemd user unit through a fake systemctl that records its arguments,
// the unit text checked by systemd-analyze, and the revoked-links request.
#include <gtest/gtest.h>
#include "MissingPeer.hpp"
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>

#include "FakeSystemctl.hpp"
#include "HttpStub.hpp"
#include "cloud/RevokedLinks.hpp"
#include "helper/ControlFiles.hpp"
#include "helper/VurnAgentService.hpp"

namespace {
namespace cf = control_files;

// The tests run VurnAgentService against a FakeSystemctl that answers by rules and records its
// arguments, then compare the exact sequence of calls and the files left under the fake's root.
// The session handed to the manager is read from this process's environment, which outlives a
// single test, so tests that depend on it set it first. Unit text is compared as a string, read
// back through the service's own parser and, where the tool exists, given to systemd-analyze. The
// revoked-links tests check parsing and addresses in memory and fetch from a local HttpStub.
constexpr const char* kUnit = "com.brolvane.vurn.agent.helper.service";

// Expected calls go to the user's own manager; one made without --user would fail the comparison.
std::string u(const std::string& args) { return "--user " + args; }

// The desktop session of this process, as the manager is handed it ("NAME=value"); the
// other variables it hands over are unset.
void setSession(const std::vector<std::string>& assignments) {
  // Clearing first keeps the desktop on which the tests run out of the expected calls. A variable
  // newly handed over by the service has to be added here as well.
  for (const char* name : {"DISPLAY", "XAUTHORITY", "WAYLAND_DISPLAY", "XDG_SESSION_TYPE", "DBUS_SESSION_BUS_ADDRESS",
                           "XDG_RUNTIME_DIR", "SWAYSOCK"})
    ::unsetenv(name);
  for (const auto& a : assignments) {
    // Splits at the first "=" because a value may hold more:
    // DBUS_SESSION_BUS_ADDRESS=unix:path=/run/user/1000/bus keeps "unix:path=/run/user/1000/bus"
    // whole.
    const size_t eq = a.find('=');
    ::setenv(a.substr(0, eq).c_str(), a.substr(eq + 1).c_str(), 1);
  }
}
// The call expected when none of the three is set. A missing DISPLAY or bus address is not unset
// in the manager, so those names do not appear.
const std::string kNoWayland = u("unset-environment WAYLAND_DISPLAY XDG_SESSION_TYPE SWAYSOCK");

TEST(HelperServiceCalls, EachOperationRunsItsSystemctlCalls) {
  FakeSystemctl fake;
  setSession({"DISPLAY=:42"});
  struct Row {
    const char* name;
    // One rule to a line: a pattern for the arguments, the exit status and the text to print,
    // parted by "|". Calls that match no rule succeed.
    std::string rules;
    std::function<bool(VurnAgentService&)> run;
    bool result;
    std::vector<std::string> calls;
  };
  // Without rules is-active succeeds, so a start ends after that one call. Status 3 makes it go
  // on, and the environment calls must come before start, because a service receives the manager's
  // environment as it is launched.
  const std::vector<Row> rows = {
      {"start, already active", "", [](VurnAgentService& s) { return s.startHelper(); }, true,
       {u(std::string("is-active --quiet ") + kUnit)}},
      {"start, inactive", "*is-active*|3|", [](VurnAgentService& s) { return s.startHelper(); }, true,
       {u(std::string("is-active --quiet ") + kUnit), u("set-environment DISPLAY=:42"), kNoWayland,
        u(std::string("start ") + kUnit)}},
      {"start fails", "*is-active*|3|\n*start*|1|Unit not found", [](VurnAgentService& s) { return s.startHelper(); },
       false,
       {u(std::string("is-active --quiet ") + kUnit), u("set-environment DISPLAY=:42"), kNoWayland,
        u(std::string("start ") + kUnit)}},
      {"stop", "", [](VurnAgentService& s) { return s.stopHelper(); }, true, {u(std::string("stop ") + kUnit)}},
      {"stop fails", "*stop*|5|", [](VurnAgentService& s) { return s.stopHelper(); }, false,
       {u(std::string("stop ") + kUnit)}},
      {"restart, outcome ignored", "*restart*|1|",
       [](VurnAgentService& s) {
         // The result is not looked at, so the row passes or fails on the recorded calls, which
         // must be complete although the restart itself fails.
         s.restartHelper();
         return true;
       },
       true, {u("set-environment DISPLAY=:42"), kNoWayland, u(std::string("restart ") + kUnit)}},
  };
  for (const auto& r : rows) {
    fake.clear();
    fake.rules(r.rules);
    auto service = fake.service();
    EXPECT_EQ(r.run(service), r.result) << r.name;
    EXPECT_EQ(fake.calls(), r.calls) << r.name;
  }
  ::setenv("XAUTHORITY", "/tmp/x auth", 1);
  fake.clear();
  fake.rules("");
  fake.service().restartHelper();
  // The set variables travel in a single call and in a fixed order. The record joins arguments
  // with spaces, so the space inside the path looks like any other.
  EXPECT_EQ(fake.calls().front(), u("set-environment DISPLAY=:42 XAUTHORITY=/tmp/x auth"));
  // A Wayland session: its compositor's socket, its kind and its bus, beside Xwayland; no
  // sway IPC left from an earlier session.
  setSession({"DISPLAY=:1", "WAYLAND_DISPLAY=wayland-0", "XDG_SESSION_TYPE=wayland",
              "DBUS_SESSION_BUS_ADDRESS=unix:path=/run/user/1000/bus"});
  fake.clear();
  fake.service().restartHelper();
  // Two of the three Wayland names are set now, so only SWAYSOCK remains to be unset.
  EXPECT_EQ(fake.calls(), (std::vector<std::string>{u("set-environment DISPLAY=:1 WAYLAND_DISPLAY=wayland-0 "
                                                      "XDG_SESSION_TYPE=wayland "
                                                      "DBUS_SESSION_BUS_ADDRESS=unix:path=/run/user/1000/bus"),
                                                    u("unset-environment SWAYSOCK"),
                                                    u(std::string("restart ") + kUnit)}));
  // A sway session: its socket by name in the runtime folder, and its IPC.
  setSession({"WAYLAND_DISPLAY=wayland-1", "XDG_SESSION_TYPE=wayland", "XDG_RUNTIME_DIR=/run/user/1000",
              "SWAYSOCK=/run/user/1000/sway-ipc.1000.42.sock"});
  fake.clear();
  fake.service().restartHelper();
  // With all three Wayland names set there is no unset call whatever, and the missing DISPLAY
  // brings none either.
  EXPECT_EQ(fake.calls(), (std::vector<std::string>{u("set-environment WAYLAND_DISPLAY=wayland-1 "
                                                      "XDG_SESSION_TYPE=wayland XDG_RUNTIME_DIR=/run/user/1000 "
                                                      "SWAYSOCK=/run/user/1000/sway-ipc.1000.42.sock"),
                                                    u(std::string("restart ") + kUnit)}));
  setSession({});
  fake.clear();
  fake.service().restartHelper();  // nothing to hand over; no Wayland left behind
  // With nothing to set, the set-environment call is left out and not made with an empty list.
  EXPECT_EQ(fake.calls(), (std::vector<std::string>{kNoWayland, u(std::string("restart ") + kUnit)}));
}

TEST(HelperServiceCalls, InstallWritesItsFilesThenReloadsEnablesAndStarts) {
  FakeSystemctl fake;
  setSession({});
  auto service = fake.service();
  EXPECT_FALSE(service.installed());
  AgentConfig config;
  config.port = 5000;
  ASSERT_TRUE(service.install(config));
  // The reload comes first so that the manager knows the new file before enabling it. Stopping
  // before starting makes an agent that is already running pick up the new configuration.
  EXPECT_EQ(fake.calls(), (std::vector<std::string>{u("daemon-reload"), u(std::string("enable ") + kUnit),
                                                    u(std::string("stop ") + kUnit), kNoWayland,
                                                    u(std::string("start ") + kUnit)}));
  EXPECT_TRUE(service.installed());
  const std::string support = (fake.root() / "state/brol-vurn").string();
  EXPECT_EQ(AgentConfig::load(support + "/lockhelper.json"), config);
  struct stat st {};
  ::stat((support + "/lockhelper.json").c_str(), &st);
  // The configuration can hold the cloud token and shared secrets, so only its owner may read it;
  // the unit file below is readable by others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ::stat(service.unitPath().c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  ::stat(support.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(std::filesystem::is_directory(support + "/identity"));
  // Installing also leaves the serve flag, without a separate setServe(true).
  EXPECT_TRUE(cf::fileExists(support + "/serve.flag"));
  // A program path with a space comes back whole and without the quotes.
  EXPECT_EQ(service.installedBinaryPath(), "/opt/brol vurn/brol-vurn-agent");

  // A stop that fails (nothing running) does not matter; a failing enable ends it.
  fake.clear();
  fake.rules("*stop*|5|Unit not loaded.");
  EXPECT_TRUE(service.install(config));
  fake.clear();
  fake.rules("*enable*|1|Failed to enable unit");
  auto failed = service.install(config);
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().find("Failed to enable unit"), std::string::npos) << failed.error();
  // Just the reload and the failed enable: neither stop nor start may follow.
  EXPECT_EQ(fake.calls().size(), 2u);

  // A line break in the program path would start a new line in the unit, so install() refuses it.
  auto newline = fake.service("/opt/a\nb");
  EXPECT_FALSE(newline.install(config));
}

// A unit an earlier build installed (here without the Environment= lines) is brought up
// to this program's text once, and the manager reloads it; a current unit is left alone.
TEST(HelperServiceCalls, AnOlderUnitIsWrittenAgainAndReloaded) {
  FakeSystemctl fake;
  ::unsetenv("DISPLAY");
  auto service = fake.service();
  EXPECT_FALSE(service.refreshUnit()) << "nothing installed, nothing written";
  EXPECT_FALSE(service.installed());
  ASSERT_TRUE(service.install(AgentConfig{}));
  const std::string current = *cf::readFile(service.unitPath());
  // If the installed unit had no such lines, the older text made below would equal it and the test
  // would prove nothing.
  ASSERT_NE(current.find("Environment="), std::string::npos);
  // Leaving out the environment argument yields the same unit without its Environment= lines.
  auto older = VurnAgentService::unitContent(service.paths().executable, service.configPath(), service.paths().supportFolder);
  ASSERT_TRUE(older);
  // The unnamed stream is destroyed at the end of this statement, so the text is on disk before
  // refreshUnit() reads it.
  std::ofstream(service.unitPath(), std::ios::trunc) << *older;
  fake.clear();
  EXPECT_TRUE(service.refreshUnit());
  EXPECT_EQ(cf::readFile(service.unitPath()), current);
  // A reload and nothing else: refreshing the text does not restart an agent that is running.
  EXPECT_EQ(fake.calls(), std::vector<std::string>{u("daemon-reload")});
  struct stat st {};
  ::stat(service.unitPath().c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  fake.clear();
  // True here means that the installed unit is current, even though nothing was written; false
  // above meant that no unit is installed.
  EXPECT_TRUE(service.refreshUnit());
  EXPECT_TRUE(fake.calls().empty());
}

TEST(HelperServiceCalls, UninstallToleratesOnlyAMissingUnit) {
  FakeSystemctl fake;
  auto service = fake.service();
  ASSERT_TRUE(service.install(AgentConfig{}));
  const std::string support = (fake.root() / "state/brol-vurn").string();
  fake.clear();
  ASSERT_TRUE(service.uninstall());
  // One call both stops and disables the unit, and the reload comes after it so that the manager
  // forgets the removed file.
  EXPECT_EQ(fake.calls(), (std::vector<std::string>{u(std::string("disable --now ") + kUnit), u("daemon-reload")}));
  EXPECT_FALSE(service.installed());
  EXPECT_TRUE(cf::fileExists(support + "/lockhelper.json"));  // the folder stays

  // Nothing installed: still a success.
  fake.rules(std::string("*disable*|1|Failed to disable unit: Unit file ") + kUnit + " does not exist.");
  // The unit file is already gone from the first uninstall. This wording with status 1 and the
  // next with status 5 both count as a missing unit.
  EXPECT_TRUE(service.uninstall());
  fake.rules("*disable*|5|Unit not loaded.");
  EXPECT_TRUE(service.uninstall());
  // Any other failure is reported.
  fake.rules("*disable*|1|Failed to connect to bus: No medium found");
  // Status 1 again, as for the missing unit above, so the text and not the status has to tell the
  // two apart.
  auto failed = service.uninstall();
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().find("Failed to connect to bus"), std::string::npos);
  fake.rules("*daemon-reload*|1|Access denied");
  // A refused reload after the disable step is a failure too.
  EXPECT_FALSE(service.uninstall());
}

TEST(HelperServiceCalls, ServeFlagAndDisconnectRequest) {
  FakeSystemctl fake;
  auto service = fake.service();
  const std::string support = (fake.root() / "state/brol-vurn").string();
  EXPECT_TRUE(service.setServe(false));  // nothing there: still true
  EXPECT_TRUE(service.setServe(true));
  // Serving is told by a file holding "1"; turning it off removes the file and does not write "0".
  EXPECT_EQ(cf::readFile(support + "/serve.flag"), "1");
  EXPECT_TRUE(service.setServe(false));
  EXPECT_FALSE(cf::fileExists(support + "/serve.flag"));
  // The largest 64-bit key must be written in full decimal digits; a signed conversion would give
  // -1.
  service.requestDisconnect(18446744073709551615ull);
  EXPECT_EQ(cf::readFile(support + "/disconnect.req"), "18446744073709551615");
  // These requests go through files alone and never call systemctl.
  EXPECT_TRUE(fake.calls().empty());
}

TEST(HelperUnitText, TheUnitAndItsExecStart) {
  auto text = VurnAgentService::unitContent("/usr/bin/brol-vurn-agent", "/home/u/.local/state/brol-vurn/lockhelper.json",
                                            "/home/u/.local/state/brol-vurn");
  ASSERT_TRUE(text);
  // The whole text is compared, so a change to the unit has to be made here too. The paths in
  // ExecStart are quoted because systemd splits that line into words, whereas the append: paths
  // run to the end of their line.
  EXPECT_EQ(*text,
            "[Unit]\n"
            "Description=Brolvane Vurn headless host agent\n"
            "\n[Service]\n"
            "ExecStart=\"/usr/bin/brol-vurn-agent\" --headless --config "
            "\"/home/u/.local/state/brol-vurn/lockhelper.json\"\n"
            "Restart=always\n"
            "StandardOutput=append:/home/u/.local/state/brol-vurn/agent.out.log\n"
            "StandardError=append:/home/u/.local/state/brol-vurn/agent.err.log\n"
            "\n[Install]\n"
            "WantedBy=default.target\n");
  for (const char* path : {"/a b/c", "/100%/x", "/$HOME/x", "/%%$${}"}) {
    // Writing and reading must be exact inverses: whatever execProgram() escapes, firstExecWord()
    // has to undo, and it must stop before " --headless".
    EXPECT_EQ(VurnAgentService::firstExecWord(VurnAgentService::execProgram(path) + " --headless"), path) << path;
  }
  // Quotes and backslashes gain a backslash, while "%" and "$" are doubled because systemd expands
  // both: o%t$e becomes o%%t$$e.
  EXPECT_EQ(VurnAgentService::execArgument("/q\"u\\o%t$e"), "\"/q\\\"u\\\\o%%t$$e\"");
  // The leading "-" is a systemd prefix that makes it ignore a failing exit; it is not part of the
  // path.
  EXPECT_EQ(VurnAgentService::firstExecWord("-/usr/bin/x --a"), "/usr/bin/x");
  EXPECT_EQ(VurnAgentService::firstExecWord("'/a b' c"), "/a b");
  // An open quote gives no word at all and not the part read so far.
  EXPECT_FALSE(VurnAgentService::firstExecWord("\"/unterminated"));
  EXPECT_FALSE(VurnAgentService::firstExecWord("   "));
  // The program path is held to stricter rules than the other two: quotes and backslashes are
  // refused along with control characters, though the last check of this test accepts them
  // elsewhere.
  for (const char* bad : {"/a\nb", "/a\rb", "/a\tb", "/a\x7f", "/q\"uote", "/it's", "/back\\slash"})
    EXPECT_FALSE(VurnAgentService::unitContent(bad, "/c", "/s")) << bad;
  EXPECT_FALSE(VurnAgentService::unitContent("/p", "/c\n", "/s"));
  EXPECT_FALSE(VurnAgentService::unitContent("/p", "/c", "/s\n"));
  EXPECT_TRUE(VurnAgentService::unitContent("/p", "/c \"'\\%$", "/s \"'\\%$"));
}

// The headless agent sees the application's XDG folders whatever the user manager's own
// environment holds: its support folder is the application's, and so is the microphone
// installation it reports.
TEST(HelperUnitText, TheUnitGivesTheProgramTheApplicationsXdgFolders) {
  auto text = VurnAgentService::unitContent("/usr/bin/brol-vurn-agent", "/st/brol-vurn/lockhelper.json", "/st/brol-vurn",
                                            {{"XDG_STATE_HOME", "/home/u/my state"}, {"XDG_DATA_HOME", "/d%x\"y\\z$HOME"}});
  ASSERT_TRUE(text);
  // "%" is doubled and the quote and backslash are escaped, but "$" stays single, since systemd
  // does not expand variables in Environment= lines. The match also pins the lines directly before
  // Restart=.
  EXPECT_NE(text->find("\nEnvironment=\"XDG_STATE_HOME=/home/u/my state\"\n"
                       "Environment=\"XDG_DATA_HOME=/d%%x\\\"y\\\\z$HOME\"\n"
                       "Restart=always\n"),
            std::string::npos)
      << *text;
  EXPECT_FALSE(VurnAgentService::unitContent("/p", "/c", "/s", {{"XDG_STATE_HOME", "/a\nb"}}));
  EXPECT_EQ(VurnAgentService::unitContent("/p", "/c", "/s")->find("Environment="), std::string::npos);

  // What install() writes: the parent of the support folder, and this process's data and
  // configuration folders (their defaults under HOME when unset or relative).
  FakeSystemctl fake;
  const std::string home = (fake.root() / "home").string();
  const char* names[] = {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME"};
  // An optional keeps a variable that was unset apart from one that was empty, so that each can be
  // put back as it was.
  std::map<std::string, std::optional<std::string>> saved;
  // The values are copied into strings because the setenv calls below may invalidate what getenv
  // returned.
  for (const char* n : names) saved[n] = std::getenv(n) ? std::optional<std::string>(std::getenv(n)) : std::nullopt;
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("XDG_DATA_HOME", "relative/data", 1);
  ::setenv("XDG_CONFIG_HOME", (fake.root() / "cfg").c_str(), 1);
  const auto environment = fake.service().unitEnvironment();
  // The process gets its variables back before the comparison, so later tests see them whatever
  // its outcome.
  for (const auto& [n, v] : saved) {
    if (v) ::setenv(n.c_str(), v->c_str(), 1);
    else ::unsetenv(n.c_str());
  }
  // The state folder follows the fake's support folder and not the process's own variable. The
  // relative "relative/data" is discarded in favour of .local/share under HOME, while the absolute
  // configuration folder is kept.
  EXPECT_EQ(environment, (VurnAgentService::Environment{{"XDG_STATE_HOME", (fake.root() / "state").string()},
                                                        {"XDG_DATA_HOME", home + "/.local/share"},
                                                        {"XDG_CONFIG_HOME", (fake.root() / "cfg").string()}}));
}

// systemd reads our unit as we mean it: the paths and the environment, with their special
// characters, are the ones it would run, write to and hand over.
TEST(HelperUnitText, SystemdAnalyzeAcceptsPathsWithSpecialCharacters) {
  if (::access("/usr/bin/systemd-analyze", X_OK) != 0) SKIP_FOR_MISSING_PEER("no systemd-analyze");
  FakeSystemctl fake;  // only for its temporary folder
  // The program may hold spaces, "%" and "$"; the configuration and the logs anything
  // but control characters.
  const auto programDir = fake.root() / "prog dir %$";
  std::filesystem::create_directories(programDir);
  const std::string binary = (programDir / "brol-vurn-agent").string();
  // systemd-analyze verify checks that the program exists and can be executed, so a tiny script
  // stands in for the agent and is given its execute bits below.
  FakeSystemctl::write(binary, "#!/bin/sh\nexit 0\n");
  ::chmod(binary.c_str(), 0755);
  for (const std::string name : {"plain", "with space", "per%cent", "dol$lar", "quo\"te", "it's", "back\\slash",
                                 "mix %$\" end"}) {
    const auto dir = fake.root() / name;
    std::filesystem::create_directories(dir / "state");
    // The odd name goes into the configuration path, the log paths and both variables, so one
    // round tries its characters under each quoting rule.
    auto text = VurnAgentService::unitContent(binary, (dir / "state/lockhelper.json").string(), (dir / "state").string(),
                                              {{"XDG_STATE_HOME", dir.string()}, {"XDG_DATA_HOME", (dir / "data").string()}});
    ASSERT_TRUE(text) << name;
    // The odd names stay out of the unit's own path, which is the same in each round and is
    // overwritten.
    const auto unit = fake.root() / "com.brolvane.vurn.agent.helper.service";
    FakeSystemctl::write(unit, *text);
    // The runtime folder is pointed at the temporary one, away from the real session. Single
    // quotes protect the paths from the shell, which works as long as the temporary root holds no
    // single quote.
    const std::string command = "XDG_RUNTIME_DIR=" + fake.root().string() +
                                " /usr/bin/systemd-analyze --user --no-pager verify '" + unit.string() + "' > '" +
                                (fake.root() / "verify.log").string() + "' 2>&1";
    const int rc = std::system(command.c_str());
    std::ifstream log(fake.root() / "verify.log");
    std::stringstream out;
    out << log.rdbuf();
    EXPECT_EQ(rc, 0) << name << ": " << out.str();
    // Some complaints leave the exit status at 0, so the output is searched as well; "rror"
    // matches both "Error" and "error".
    EXPECT_EQ(out.str().find("rror"), std::string::npos) << name << ": " << out.str();
  }
}

TEST(RevokedLinkReplies, IdsAndEverythingElse) {
  struct Row {
    const char* body;
    std::vector<uint64_t> ids;
  };
  // Elements are judged singly: of -1, "3", 4.0, null, {} and 5 only 5 is left. Unlike the
  // configuration's port, an id written as a float is not accepted.
  const Row rows[] = {
      {R"({"revoked_link_ids":[1,2,18446744073709551615]})", {1, 2, UINT64_MAX}},
      {R"({"revoked_link_ids":[-1,"3",4.0,null,{},5]})", {5}},
      {R"({"revoked_link_ids":"1"})", {}},
      {R"([1,2])", {}},
      {"not json", {}},
      {"", {}},
      {R"({"other":[1]})", {}},
  };
  // A malformed reply is not told apart from an empty one: both give no ids.
  for (const auto& r : rows) EXPECT_EQ(revoked_links::parseReply(r.body), r.ids) << r.body;
}

TEST(RevokedLinkReplies, TheRoomIsNeverTheConnectionToken) {
  const std::string direct = "vurnpair:1:10.0.0.2:4859:FINGERPRINT:SECRETTOKEN";
  // The room is the fingerprint, the field before the last; the token after it must never end up
  // in a request's address.
  EXPECT_EQ(revoked_links::revocationRoom(direct, std::nullopt, std::nullopt), "FINGERPRINT");
  // The host in brackets holds colons of its own, so a plain split at ":" would pick the wrong
  // field.
  EXPECT_EQ(revoked_links::revocationRoom("vurnpair:1:[fe80::1]:4859:FP6:TOKEN", std::nullopt, std::nullopt), "FP6");
  // In a room pairing the fourth field is the room, and it is preferred to the direct pairing's
  // fingerprint.
  EXPECT_EQ(revoked_links::revocationRoom(direct, std::string("vurnpair:1:c:ROOM1:x"), std::nullopt), "ROOM1");
  EXPECT_EQ(revoked_links::revocationRoom(direct, std::nullopt, std::string("vurnpair:1:w:ROOM2:x")), "ROOM2");
  // A room pairing without a room falls back to the direct pairing.
  EXPECT_EQ(revoked_links::revocationRoom(direct, std::string("vurnpair:1:c::x"), std::nullopt), "FINGERPRINT");
  EXPECT_FALSE(revoked_links::revocationRoom("garbage", std::nullopt, std::nullopt));
  // An "&" left as it is would begin a second parameter, so it becomes %26; "=" may stand inside a
  // value and is left alone. The base's own path is kept in front.
  EXPECT_EQ(revoked_links::requestURL("https://cloud.example/base", "a b&c=d"),
            "https://cloud.example/base/v1/vurn/agent/revoked-links?room=a%20b%26c=d");
  EXPECT_FALSE(revoked_links::requestURL("not a url", "r"));
}

TEST(RevokedLinkReplies, FetchTakesOnlyAnOkReply) {
  HttpStub stub;
  const std::string base = stub.url("");
  // The routes include the query, so a wrongly built address would miss the prepared reply.
  stub.route("/v1/vurn/agent/revoked-links?room=R1", {200, R"({"revoked_link_ids":[11,12]})"});
  stub.route("/v1/vurn/agent/revoked-links?room=R2", {500, R"({"revoked_link_ids":[13]})"});
  stub.route("/v1/vurn/agent/revoked-links?room=R3", {200, "<html>"});
  auto ok = revoked_links::fetch(base, "tok", "R1", std::chrono::seconds(5));
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(*ok, (std::vector<uint64_t>{11, 12}));
  // The body is well formed, but status 500 makes the fetch a failure, which a caller can tell
  // from an empty list.
  EXPECT_FALSE(revoked_links::fetch(base, "tok", "R2", std::chrono::seconds(5)));
  auto garbage = revoked_links::fetch(base, "tok", "R3", std::chrono::seconds(5));
  // An OK reply that cannot be parsed is still a success, with no ids in it.
  ASSERT_TRUE(garbage);
  EXPECT_TRUE(garbage->empty());
  // A token never goes in the clear to a host that is not this machine.
  EXPECT_FALSE(revoked_links::fetch("http://cloud.example", "tok", "R1", std::chrono::seconds(5)));
}
}  // namespace
