#include <gtest/gtest.h>

#include <map>
#include <set>

#include "ssh_bootstrap/reply.hpp"

using namespace ssh_bootstrap;

namespace {
// 16 bytes 0x00..0x0f.
const std::string kKey22 = "AAECAwQFBgcICQoLDA0ODw";
const std::array<uint8_t, 16> kKeyBytes = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};

bool malformed(std::string_view out) {
  auto r = parse_mosh_connect(out);
  return !r && r.error().is<SshError::MoshConnectMalformed>();
}
}  // namespace

TEST(BuildCommandTest, ServerIsOneQuotedWordCommandStaysACommandLine) {
  struct Case {
    std::string server;
    std::optional<std::string> command;
    std::string line;
  };
  const Case cases[] = {
      {"mosh-server", std::nullopt, "'mosh-server' new -s -c 256"},
      {"mosh-server", "tmux attach -t main", "'mosh-server' new -s -c 256 -- tmux attach -t main"},
      {"/opt/my mosh/mosh-server", std::nullopt, "'/opt/my mosh/mosh-server' new -s -c 256"},
      {"x; rm -rf ~ #", std::nullopt, "'x; rm -rf ~ #' new -s -c 256"},
      {"it's", std::nullopt, "'it'\\''s' new -s -c 256"},
      {"$(id)`id`", std::nullopt, "'$(id)`id`' new -s -c 256"},
      {"", std::nullopt, "'' new -s -c 256"},
  };
  for (const auto& c : cases) EXPECT_EQ(build_command(c.server, c.command), c.line);
}

TEST(BuildCommandTest, AHomePrefixStaysOutsideTheQuotesAndLocaleSettingsAreWords) {
  struct Case {
    std::string server;
    std::vector<std::string> locale;
    std::optional<std::string> command;
    std::string line;
  };
  const Case cases[] = {
      {"~/.local/bin/mosh-server", {}, std::nullopt, "~/'.local/bin/mosh-server' new -s -c 256"},
      {"~/x; rm -rf ~ #", {}, std::nullopt, "~/'x; rm -rf ~ #' new -s -c 256"},
      {"~/it's", {}, std::nullopt, "~/'it'\\''s' new -s -c 256"},
      {"~root/mosh-server", {}, std::nullopt, "'~root/mosh-server' new -s -c 256"},
      {"~", {}, std::nullopt, "'~' new -s -c 256"},
      {"/x/~/mosh-server", {}, std::nullopt, "'/x/~/mosh-server' new -s -c 256"},
      {"mosh-server", {"LANG=C.UTF-8"}, std::nullopt, "'mosh-server' new -s -c 256 -l 'LANG=C.UTF-8'"},
      {"mosh-server", {"LANG=en_US.UTF-8", "LC_ALL=$(id)'"}, "top",
       "'mosh-server' new -s -c 256 -l 'LANG=en_US.UTF-8' -l 'LC_ALL=$(id)'\\''' -- top"},
  };
  for (const auto& c : cases) EXPECT_EQ(build_command(c.server, c.command, c.locale), c.line) << c.server;
}

TEST(ClientLocaleTest, TheClientsUtf8VariablesElseCUtf8) {
  using Env = std::map<std::string, std::string>;
  struct Case {
    Env env;
    std::vector<std::string> settings;
  };
  const Case cases[] = {
      {{{"LANG", "en_US.UTF-8"}}, {"LANG=en_US.UTF-8"}},
      {{{"LANG", "de_DE.utf8"}, {"LC_TIME", "C"}, {"PATH", "/bin"}}, {"LANG=de_DE.utf8", "LC_TIME=C"}},
      {{{"LANG", "C"}, {"LC_CTYPE", "C.UTF-8"}}, {"LANG=C", "LC_CTYPE=C.UTF-8"}},
      {{{"LANG", "fr_FR.UTF-8@euro"}, {"LANGUAGE", "fr:en"}}, {"LANG=fr_FR.UTF-8@euro", "LANGUAGE=fr:en"}},
      {{}, {"LANG=C.UTF-8"}},
      {{{"LANG", "POSIX"}}, {"LANG=C.UTF-8"}},
      {{{"LANG", "en_US.UTF-8"}, {"LC_ALL", "C"}}, {"LANG=C.UTF-8"}},
      {{{"LANG", "en_US.ISO-8859-1"}}, {"LANG=C.UTF-8"}},
      {{{"LANG", "en_US"}}, {"LANG=C.UTF-8"}},
      {{{"LANG", ""}, {"LC_CTYPE", ""}, {"LC_ALL", "C.UTF-8"}}, {"LC_ALL=C.UTF-8"}},
  };
  for (const auto& c : cases) {
    auto lookup = [&](const char* name) -> const char* {
      auto it = c.env.find(name);
      return it == c.env.end() ? nullptr : it->second.c_str();
    };
    EXPECT_EQ(client_locale(lookup), c.settings);
  }
}

TEST(ParseMoshConnectTest, WellFormedReplies) {
  struct Case {
    std::string out;
    uint16_t port;
  };
  const Case cases[] = {
      {"\r\nMOSH CONNECT 60001 " + kKey22 + "\r\n", 60001},
      {"banner\nMOSH CONNECT +1 " + kKey22 + "==", 1},
      {"MOSH CONNECT 65535\t  " + kKey22 + "   \nMOSH CONNECT 1 x\n", 65535},
      {"MOSH CONNECT \xE2\x80\x83" "7 " + kKey22 + "\xC2\xA0", 7},
  };
  for (const auto& c : cases) {
    auto r = parse_mosh_connect(c.out);
    ASSERT_TRUE(r) << c.out;
    EXPECT_EQ(r->port, c.port);
    EXPECT_EQ(r->key, kKeyBytes);
  }
}

TEST(ParseMoshConnectTest, MalformedReplies) {
  const std::string bad[] = {
      "MOSH CONNECT 60001\n",
      "MOSH CONNECT 60001 " + kKey22 + " extra\n",
      "MOSH CONNECT 0 " + kKey22,
      "MOSH CONNECT 65536 " + kKey22,
      "MOSH CONNECT 6o001 " + kKey22,
      "MOSH CONNECT + " + kKey22,
      "MOSH CONNECT -1 " + kKey22,
      "MOSH CONNECT 60001 " + kKey22 + "A",                // 23 characters
      "MOSH CONNECT 60001 " + kKey22 + "AA",               // 24 without padding: 18 bytes
      "MOSH CONNECT 60001 AAECAwQFBgcICQoLDA0ODx\n",       // non-zero unused bits
      "MOSH CONNECT 60001 AAECAwQFBgcICQoLDA0OD!\n",
      // An earlier malformed line decides even when a later one is fine.
      "MOSH CONNECT 1\nMOSH CONNECT 60001 " + kKey22 + "\n",
  };
  for (const auto& out : bad) EXPECT_TRUE(malformed(out)) << out;
}

TEST(ParseMoshConnectTest, NotFound) {
  struct Case {
    std::string out;
    std::string snippet;
  };
  const Case cases[] = {
      {"", "no output from server"},
      {" \r\n\t ", "no output from server"},
      {" MOSH CONNECT 60001 " + kKey22, "MOSH CONNECT 60001 " + kKey22},
      {"MOSH CONNECT", "MOSH CONNECT"},
      {"\n  bash: mosh-server: command not found \n", "bash: mosh-server: command not found"},
  };
  for (const auto& c : cases) {
    auto r = parse_mosh_connect(c.out);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), SshError(SshError::MoshConnectNotFound{c.snippet})) << c.out;
  }
}

TEST(SnippetTest, KeepsLast400Characters) {
  std::string exact(400, 'a');
  EXPECT_EQ(server_output_snippet(exact), exact);
  std::string long_text = std::string(600, 'b') + std::string(400, 'c');
  EXPECT_EQ(server_output_snippet(long_text), "\xE2\x80\xA6" + std::string(400, 'c'));
  // Characters, not bytes: 401 two-byte characters keep 400 of them.
  std::string wide;
  for (int i = 0; i < 401; ++i) wide += "\xC3\xA9";
  EXPECT_EQ(server_output_snippet(wide), "\xE2\x80\xA6" + wide.substr(2));
}

TEST(Utf8LossyTest, ReplacesInvalidSequences) {
  struct Case {
    std::string in, out;
  };
  const std::string R = "\xEF\xBF\xBD";
  const Case cases[] = {
      {"plain", "plain"},
      {"\xC3\xA9", "\xC3\xA9"},
      {"a\xFF" "b", "a" + R + "b"},
      {"\xE2\x82", R},                 // truncated three-byte sequence: one replacement
      {"\xED\xA0\x80", R + R + R},     // surrogate
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"\xC0\xAF", R + R},             // overlong
  };
  for (const auto& c : cases) EXPECT_EQ(utf8_lossy(c.in), c.out);
}

TEST(ReplyCollectorTest, StopsOnPrefixAndAnyLineFeed) {
  // A banner line first, then the reply line split across two chunks: reading stops
  // early and the partial line is malformed.
  ReplyCollector c(ReplyCollector::Kind::Mosh);
  c.append_stdout("welcome\n");
  EXPECT_FALSE(c.should_stop());
  c.append_stdout("MOSH CONNECT 600");
  EXPECT_TRUE(c.should_stop());
  EXPECT_EQ(c.parse_mosh().error(), SshError(SshError::MoshConnectMalformed{}));

  // Without a banner the split line is completed before stopping.
  ReplyCollector d(ReplyCollector::Kind::Mosh);
  d.append_stdout("MOSH CONNE");
  d.append_stdout("CT 60001 " + kKey22.substr(0, 5));
  EXPECT_FALSE(d.should_stop());
  d.append_stdout(kKey22.substr(5) + "\r\n");
  EXPECT_TRUE(d.should_stop());
  ASSERT_TRUE(d.parse_mosh());
  EXPECT_EQ(d.parse_mosh()->port, 60001);
}

TEST(ReplyCollectorTest, ExitStatusRewritesNotFound) {
  ReplyCollector c(ReplyCollector::Kind::Mosh);
  c.append_stderr("sh: 1: /nope: not found\n");
  c.set_exit_status(127);
  EXPECT_EQ(c.parse_mosh().error(),
            SshError(SshError::MoshConnectNotFound{"remote exited with status 127; sh: 1: /nope: not found"}));
  ReplyCollector e(ReplyCollector::Kind::Mosh);
  e.set_exit_status(0);
  EXPECT_EQ(e.parse_mosh().error(),
            SshError(SshError::MoshConnectNotFound{"remote exited with status 0; no output from server"}));
}

TEST(ReplyCollectorTest, SplitMultiByteCharacterIsReplaced) {
  ReplyCollector c(ReplyCollector::Kind::Mosh);
  c.append_stdout("\xC3");
  c.append_stdout("\xA9");
  EXPECT_EQ(c.text(), "\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(ReplyCollectorTest, EndlessOutputStaysBounded) {
  // Megabytes of noise without a reply: the buffer stays bounded and the snippet is
  // still the tail of the output.
  ReplyCollector c(ReplyCollector::Kind::Mosh);
  std::string chunk(8192, 'n');
  chunk.back() = '\n';
  for (int i = 0; i < 512; ++i) {
    c.append_stdout(chunk);
    ASSERT_LE(c.text().size(), ReplyCollector::kCap + chunk.size());
  }
  c.append_stdout("last words");
  auto r = c.parse_mosh();
  ASSERT_FALSE(r);
  auto text = r.error().get<SshError::MoshConnectNotFound>()->text;
  EXPECT_TRUE(text.ends_with("n\nlast words"));
  EXPECT_EQ(text.rfind("\xE2\x80\xA6", 0), 0u);

  // A reply after the noise is still found, and a cut in the middle of a line never
  // makes a line start out of it.
  ReplyCollector d(ReplyCollector::Kind::Mosh);
  std::string no_lf(100000, 'x');
  d.append_stdout(no_lf + "MOSH CONNECT 5 " + kKey22);  // not at a line start
  d.append_stdout(std::string(100000, 'y'));
  d.append_stdout("\nMOSH CONNECT 6 " + kKey22 + "\n");
  ASSERT_TRUE(d.parse_mosh());
  EXPECT_EQ(d.parse_mosh()->port, 6);
}

TEST(ReplyCollectorTest, ReplyKeptWhileStandardErrorFloods) {
  ReplyCollector c(ReplyCollector::Kind::Mosh);
  c.append_stderr("MOSH CONNECT 60001 " + kKey22 + "\n");
  for (int i = 0; i < 100; ++i) c.append_stderr(std::string(4096, 'e') + "\n");
  EXPECT_LE(c.text().size(), ReplyCollector::kCap + 8192);
  ASSERT_TRUE(c.parse_mosh());
  EXPECT_EQ(c.parse_mosh()->key, kKeyBytes);
}

TEST(ReplyCollectorTest, OverlongReplyLineIsMalformed) {
  ReplyCollector c(ReplyCollector::Kind::Mosh);
  c.append_stdout("MOSH CONNECT 60001");
  for (int i = 0; i < 1000; ++i) c.append_stdout(std::string(1000, ' '));
  EXPECT_LE(c.text().size(), ReplyCollector::kMaxReplyLine + 1000);
  c.append_stdout(kKey22);
  EXPECT_EQ(c.parse_mosh().error(), SshError(SshError::MoshConnectMalformed{}));
}

TEST(EtReplyTest, IdPasskey) {
  const std::string id = "XXXabcdefghijklm", pass(32, 'p');
  EXPECT_FALSE(idpasskey_payload_complete("IDPASSKEY:" + std::string(48, 'a')));
  EXPECT_TRUE(idpasskey_payload_complete("IDPASSKEY:" + std::string(49, 'a')));
  auto r = parse_et_idpasskey("noise IDPASSKEY:" + id + "/" + pass + "\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->id, id);
  EXPECT_EQ(r->passkey, pass);
  EXPECT_EQ(parse_et_idpasskey("IDPASSKEY:" + id.substr(1) + "/" + pass + "x").error(),
            SshError(SshError::EtIdPasskeyMalformed{}));
  EXPECT_EQ(parse_et_idpasskey("IDPASSKEY:" + std::string(49, 'a')).error(),
            SshError(SshError::EtIdPasskeyMalformed{}));
  EXPECT_EQ(parse_et_idpasskey("nothing").error(), SshError(SshError::EtIdPasskeyNotFound{"nothing"}));
}

TEST(EtReplyTest, GeneratedIdentity) {
  std::set<std::string> seen;
  for (int i = 0; i < 20; ++i) {
    auto g = generate_et_id_passkey();
    ASSERT_EQ(g.id.size(), 16u);
    ASSERT_EQ(g.passkey.size(), 32u);
    EXPECT_EQ(g.id.substr(0, 3), "XXX");
    for (char c : g.id + g.passkey) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c)));
    EXPECT_TRUE(seen.insert(g.passkey).second);
  }
  EXPECT_EQ(et_register_input({"I", "P"}, "xterm"), "I/P_xterm\n");
  EXPECT_EQ(et_register_input({"I", "P"}, "it's"), "I/P_it's\n");
  EXPECT_EQ(kEtRegisterCommand, "etterminal --verbose=1");
}
