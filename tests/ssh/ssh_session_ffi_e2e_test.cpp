// The step-wise authentication, shell and key functions of the C interface against sshd
// on loopback: exact auth-step JSON, codes and messages, hand-overs and generated keys.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "brolvane.h"
#include "sshd_fixture.hpp"

using sshd_fixture::Environment;
using namespace std::chrono_literals;

namespace {

// An owned copy of one authentication step result. An absent optional stands for a NULL pointer,
// so NULL and an empty string stay distinct. The defaulted equality compares the three fields
// together: one EXPECT_EQ against an expected step also proves that an error carries no JSON and a
// success carries no message.
struct CapiStep {
  std::optional<std::string> json;
  int32_t code;
  std::optional<std::string> message;
  bool operator==(const CapiStep&) const = default;
};

// GoogleTest picks this up to print a failed comparison; without it the report would be a raw byte
// dump of the struct.
std::ostream& operator<<(std::ostream& os, const CapiStep& s) {
  return os << "{json=" << s.json.value_or("NULL") << ", code=" << s.code << ", message=" << s.message.value_or("NULL")
            << "}";
}

// Takes over the result: the strings are copied before they are freed, and the pointers in `r`
// dangle afterwards. The frees run for NULL fields too, so brolvane_free_string has to accept
// NULL.
CapiStep capi_take(BrolvaneAuthStepResult r) {
  CapiStep s{std::nullopt, r.error_code, std::nullopt};
  if (r.state_json) s.json = r.state_json;
  if (r.error_message) s.message = r.error_message;
  brolvane_free_string(r.state_json);
  brolvane_free_string(r.error_message);
  return s;
}

// The expected value for a step that worked at the interface level. A password the server refuses
// also has this shape: code 0, no message, and the refusal told in the JSON.
CapiStep capi_json(std::string json) { return {std::move(json), 0, std::nullopt}; }
CapiStep capi_error(int32_t code, std::string message) { return {std::nullopt, code, std::move(message)}; }

// An untyped handle result, shared by the authentication connect and the SFTP open. The handle is
// not released by this struct; whoever receives it must free it.
struct CapiHandle {
  void* handle;
  int32_t code;
  std::optional<std::string> message;
};

// Frees only the message. The handle passes through unchanged and stays the caller's to release.
CapiHandle capi_take(BrolvaneHandleResult r) {
  CapiHandle h{r.handle, r.error_code, std::nullopt};
  if (r.error_message) h.message = r.error_message;
  brolvane_free_string(r.error_message);
  return h;
}

// A connected authentication handle to `sshd`; NULL (and a failure) when it cannot be made.
BrolvaneSshAuthHandle capi_connect(const sshd_fixture::Sshd& sshd, const char* expected = nullptr,
                                   uint32_t timeout = 10) {
  // The arguments after the timeout describe a jump host; a NULL jump host gives a direct
  // connection.
  auto& env = Environment::get();
  auto h = capi_take(brolvane_ssh_auth_connect("127.0.0.1", sshd.port(), env.user->name.c_str(), expected, timeout,
                                               nullptr, 0, nullptr, 0, nullptr, nullptr, nullptr, nullptr));
  // ASSERT_EQ would not compile in a function that returns a value, so a failure is recorded here
  // and the caller stops on the NULL handle itself.
  EXPECT_EQ(h.code, 0) << h.message.value_or("");
  return static_cast<BrolvaneSshAuthHandle>(h.handle);
}

const std::string kCapiSuccess = R"({"state":"success"})";

// The shell counterpart of CapiHandle, with the host key fingerprint added. The shell behind
// `handle` stays open until brolvane_ssh_shell_close.
struct CapiShellOpen {
  BrolvaneShellHandle handle;
  int32_t code;
  std::optional<std::string> message;
  std::optional<std::string> fingerprint;
};

// Both strings are copied and freed here, while the shell handle is left to the caller. After a
// failed open the fingerprint is expected to be absent.
CapiShellOpen capi_take(BrolvaneShellResult r) {
  CapiShellOpen o{static_cast<BrolvaneShellHandle>(r.handle), r.error_code, std::nullopt, std::nullopt};
  if (r.error_message) o.message = r.error_message;
  if (r.host_key_fingerprint) o.fingerprint = r.host_key_fingerprint;
  brolvane_free_string(r.error_message);
  brolvane_free_string(r.host_key_fingerprint);
  return o;
}

// Polls the shell until `want` appears or the limit passes. The search covers the whole text
// gathered so far, so a marker split over two reads is still found. The text is returned in both
// cases, which means a timeout is not reported: callers must look for the marker again.
std::string capi_read_until(BrolvaneShellHandle sh, std::string_view want, std::chrono::seconds limit = 15s) {
  std::string all;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline && all.find(want) == std::string::npos) {
    // A value other than 0, so the check below proves that an empty read really writes the length.
    size_t len = 99;
    uint8_t* p = brolvane_ssh_shell_read(sh, &len);
    if (p != nullptr) {
      all.append(reinterpret_cast<char*>(p), len);
      // The buffer belongs to the reader and is released with the same length that the read
      // reported.
      brolvane_bytes_free(p, len);
    } else {
      EXPECT_EQ(len, 0u);
      // An empty read does not wait for data, so this pause keeps the loop from spinning.
      std::this_thread::sleep_for(10ms);
    }
  }
  return all;
}

// Passes pointer and length, so the text needs no terminating NUL. Returns the write's error code,
// which some callers ignore because the later read would expose a lost command.
int32_t capi_type(BrolvaneShellHandle sh, std::string_view text) {
  return brolvane_ssh_shell_write(sh, reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

}  // namespace

TEST(SshAuthCapi, ArgumentErrorsComeFirst) {
  struct Case {
    const char* host;
    const char* user;
    const char* jump;
    uint8_t jump_kind;
    const char* jump_key;
    int32_t code;
    const char* message;
  };
  // The rows fix the order of checks as well as the codes. With host and user both NULL the host
  // is reported, so it is checked first. A host that is not valid UTF-8 counts as NULL. The last
  // two rows show that the jump host's kind and key are checked before a connection is tried.
  const Case cases[] = {
      {nullptr, "u", nullptr, 0, nullptr, 1, "null host"},
      {"\xff", "u", nullptr, 0, nullptr, 1, "null host"},
      {nullptr, nullptr, nullptr, 0, nullptr, 1, "null host"},
      {"127.0.0.1", nullptr, nullptr, 0, nullptr, 1, "null user"},
      {"127.0.0.1", "u", "127.0.0.1", 7, nullptr, 2, "unknown auth kind"},
      {"127.0.0.1", "u", "127.0.0.1", 1, nullptr, 1, "null key material"},
  };
  for (const auto& c : cases) {
    // Port 1 refuses: a case that passed its checks would fail with code 3 instead.
    auto h = capi_take(brolvane_ssh_auth_connect(c.host, 1, c.user, nullptr, 5, c.jump, 1, nullptr, c.jump_kind,
                                                 nullptr, c.jump_key, nullptr, nullptr));
    EXPECT_EQ(h.handle, nullptr);
    EXPECT_EQ(h.code, c.code) << c.message;
    // Compares an optional string with a C string by content; an absent message simply compares
    // unequal.
    EXPECT_EQ(h.message, c.message);
  }
  // A NULL jump host ignores the other jump arguments, even an invalid kind.
  auto& env = Environment::get();
  // Kind 7 is the value that gave code 2 in the table, where a jump host was set.
  auto direct = capi_take(brolvane_ssh_auth_connect("127.0.0.1", env.target->port(), env.user->name.c_str(), nullptr,
                                                    10, nullptr, 9, "x", 7, nullptr, nullptr, nullptr, "\xff"));
  ASSERT_EQ(direct.code, 0) << direct.message.value_or("");
  auto h = static_cast<BrolvaneSshAuthHandle>(direct.handle);

  EXPECT_EQ(capi_take(brolvane_ssh_auth_try_none(nullptr)), capi_error(1, "null session"));
  EXPECT_EQ(capi_take(brolvane_ssh_auth_try_password(nullptr, "x")), capi_error(1, "null session"));
  // Session and key are both NULL here, and the session is the one reported.
  EXPECT_EQ(capi_take(brolvane_ssh_auth_try_publickey(nullptr, nullptr, nullptr)), capi_error(1, "null session"));
  // From here on a live handle is used. These argument errors do not consume it, so it is reused
  // through the loop and freed once at the end.
  EXPECT_EQ(capi_take(brolvane_ssh_auth_try_publickey(h, nullptr, nullptr)), capi_error(1, "null key material"));
  EXPECT_EQ(capi_take(brolvane_ssh_auth_try_publickey(h, "\xc3", nullptr)), capi_error(1, "null key material"));
  EXPECT_EQ(capi_take(brolvane_ssh_auth_ki_start(nullptr)), capi_error(1, "null session"));
  EXPECT_EQ(capi_take(brolvane_ssh_auth_ki_respond(h, nullptr)), capi_error(1, "null responses"));
  // Covers text that is not JSON, arrays with a non-string element, a non-array value, trailing
  // text after a valid array, and an unterminated string. No keyboard-interactive exchange was
  // started on this handle, so the parse error must come before any complaint about that.
  for (const char* bad : {"not json", "[1]", "[\"a\", 2]", "{}", "[\"a\"] x", "[\"secret"}) {
    auto r = capi_take(brolvane_ssh_auth_ki_respond(h, bad));
    EXPECT_EQ(r.code, 8) << bad;
    ASSERT_TRUE(r.message) << bad;
    // `rfind(prefix, 0) == 0` is a starts-with test: the search may only match at position 0. The
    // parser detail after the prefix is left open.
    EXPECT_EQ(r.message->rfind("invalid responses JSON: ", 0), 0u) << *r.message;
    // The answers (passwords) are never quoted back.
    EXPECT_EQ(r.message->find("secret"), std::string::npos) << *r.message;
  }
  brolvane_ssh_auth_free(h);
  // Freeing NULL has to do nothing.
  brolvane_ssh_auth_free(nullptr);
}

// Walks three server setups through to success. The JSON is compared byte for byte, so key order
// and the lack of spaces are part of what callers can rely on.
TEST(SshAuthCapi, ExactStepJson) {
  auto& env = Environment::get();
  auto h = capi_connect(*env.target);
  ASSERT_NE(h, nullptr);
  // The server's answer to a refused attempt that leaves the handle usable: the same one is tried
  // four times below, and the fourth succeeds.
  const std::string refused = R"({"partial":false,"remaining":["publickey","password"],"state":"failure"})";
  EXPECT_EQ(capi_take(brolvane_ssh_auth_try_none(h)), capi_json(refused));
  EXPECT_EQ(capi_take(brolvane_ssh_auth_try_password(h, nullptr)), capi_json(refused));  // the empty password
  EXPECT_EQ(capi_take(brolvane_ssh_auth_try_password(h, "wrong")), capi_json(refused));
  EXPECT_EQ(capi_take(brolvane_ssh_auth_try_password(h, env.user->password.c_str())), capi_json(kCapiSuccess));
  brolvane_ssh_auth_free(h);

  auto pam = capi_connect(env.pam());
  ASSERT_NE(pam, nullptr);
  EXPECT_EQ(capi_take(brolvane_ssh_auth_ki_start(pam)),
            capi_json(R"({"instructions":"","name":"","prompts":[{"echo":false,"prompt":"Password: "}],"state":"info"})"));
  // The password is pasted into the JSON without escaping, which holds only while it contains no
  // quote, backslash or control character.
  const std::string answer = "[\"" + env.user->password + "\"]";
  auto next = capi_take(brolvane_ssh_auth_ki_respond(pam, answer.c_str()));
  // The server may send one more round without prompts before it reports success. It still needs
  // an answer, an empty array, and the spaces in it show that whitespace is accepted.
  if (next.json == R"({"instructions":"","name":"","prompts":[],"state":"info"})")
    next = capi_take(brolvane_ssh_auth_ki_respond(pam, " [ ] "));
  EXPECT_EQ(next, capi_json(kCapiSuccess));
  brolvane_ssh_auth_free(pam);

  auto two = capi_connect(env.key_then_password());
  ASSERT_NE(two, nullptr);
  // The key is right but this server also demands a password. That is why the state is still
  // failure, with partial true and only the password left, unlike a plain refusal with partial
  // false.
  EXPECT_EQ(capi_take(brolvane_ssh_auth_try_publickey(two, env.user->keys.rsa.c_str(), nullptr)),
            capi_json(R"({"partial":true,"remaining":["password"],"state":"failure"})"));
  EXPECT_EQ(capi_take(brolvane_ssh_auth_try_password(two, env.user->password.c_str())), capi_json(kCapiSuccess));
  brolvane_ssh_auth_free(two);
}

// A wrong passphrase must fail locally, before the server sees an attempt, and leave the handle
// usable for a second try.
TEST(SshAuthCapi, WrongPassphraseSendsNoKey) {
  auto& env = Environment::get();
  auto h = capi_connect(*env.target);
  ASSERT_NE(h, nullptr);
  // Remembers the log length so that entries from earlier tests, which share this server, are not
  // counted.
  const size_t mark = env.target->log().size();
  auto r = capi_take(brolvane_ssh_auth_try_publickey(h, env.user->keys.encrypted_ed25519.c_str(), "wrong"));
  EXPECT_EQ(r.code, 5);
  ASSERT_TRUE(r.message);
  EXPECT_EQ(r.message->rfind("could not load private key: ", 0), 0u);
  EXPECT_EQ(capi_take(brolvane_ssh_auth_try_publickey(h, env.user->keys.encrypted_ed25519.c_str(),
                                                      env.user->keys.passphrase.c_str())),
            capi_json(kCapiSuccess));
  // The log is written by another process, so it gets a moment to catch up before it is read.
  std::this_thread::sleep_for(200ms);
  // One key reached the server: the one with the right passphrase.
  const std::string log = env.target->log().substr(mark);
  size_t count = 0;
  // Each search restarts one character past the previous hit; restarting at the hit itself would
  // loop forever.
  for (size_t at = log.find("Accepted publickey"); at != std::string::npos; at = log.find("Accepted publickey", at + 1))
    ++count;
  EXPECT_EQ(count, 1u) << log;
  EXPECT_EQ(log.find("Failed publickey"), std::string::npos) << log;
  brolvane_ssh_auth_free(h);
}

TEST(SshAuthCapi, WrongFingerprintIsCode9Everywhere) {
  auto& env = Environment::get();
  const std::string real = env.target->keygen_fingerprint();
  const size_t mark = env.target->log().size();
  const std::string user = env.user->name;
  // Each of these values, the last not valid UTF-8, must count as a mismatch and not as a missing
  // expectation. Only NULL, the default in capi_connect, turns the comparison off.
  for (const char* expected : {"SHA256:nope", "", "SHA256:\xff\xfe"}) {
    auto a = capi_take(brolvane_ssh_auth_connect("127.0.0.1", env.target->port(), user.c_str(), expected, 10, nullptr,
                                                 0, nullptr, 0, nullptr, nullptr, nullptr, nullptr));
    EXPECT_EQ(a.handle, nullptr);
    EXPECT_EQ(a.code, 9) << a.message.value_or("");
    ASSERT_TRUE(a.message);
    // The message names the fingerprint the server really presented, so a user can compare it.
    EXPECT_NE(a.message->find(", got " + real), std::string::npos);

    // The password is the right one, so the fingerprint is the only reason left for this call to
    // fail. The same goes for the SFTP open below.
    auto s = capi_take(brolvane_ssh_shell_open("127.0.0.1", env.target->port(), user.c_str(), 0,
                                               env.user->password.c_str(), nullptr, nullptr, nullptr, expected, 80, 24,
                                               10));
    EXPECT_EQ(s.handle, nullptr);
    EXPECT_EQ(s.code, 9);
    EXPECT_FALSE(s.fingerprint);

    auto f = capi_take(brolvane_sftp_open("127.0.0.1", env.target->port(), user.c_str(), 0, env.user->password.c_str(),
                                          nullptr, nullptr, expected, 10, nullptr, 0, nullptr, 0, nullptr, nullptr,
                                          nullptr, nullptr));
    EXPECT_EQ(f.handle, nullptr);
    EXPECT_EQ(f.code, 9);
  }
  std::this_thread::sleep_for(200ms);
  const std::string log = env.target->log().substr(mark);
  // Two of the three calls carried a valid password, yet the log shows no authentication: the host
  // key is compared before any credentials are sent.
  EXPECT_EQ(log.find("userauth"), std::string::npos) << log;
  EXPECT_EQ(log.find("password"), std::string::npos) << log;
}

// Follows one session from login to exit, with the host key pinned to the real fingerprint.
TEST(SshShellCapi, StartShellResizeAndEnd) {
  auto& env = Environment::get();
  auto h = capi_connect(*env.target, env.target->keygen_fingerprint().c_str());
  ASSERT_NE(h, nullptr);
  ASSERT_EQ(capi_take(brolvane_ssh_auth_try_password(h, env.user->password.c_str())), capi_json(kCapiSuccess));
  // The shell takes over the authentication handle, so `h` must not be used or freed after this
  // call. The NULL terminal name falls back to xterm-256color, which the echo below confirms.
  auto sh = capi_take(brolvane_ssh_auth_start_shell(h, nullptr, 80, 24));
  ASSERT_EQ(sh.code, 0) << sh.message.value_or("");
  EXPECT_FALSE(sh.message);
  EXPECT_EQ(sh.fingerprint, env.target->keygen_fingerprint());
  BrolvaneShellHandle s = sh.handle;

  // NULL is accepted for an empty write, but NULL with a length of 3 is an argument error.
  EXPECT_EQ(brolvane_ssh_shell_write(s, nullptr, 0), 0);
  EXPECT_EQ(brolvane_ssh_shell_write(s, nullptr, 3), 1);
  EXPECT_EQ(capi_type(s, "echo T=$TERM; stty size\n"), 0);
  // stty prints rows before columns, so a size of 80 by 24 reads "24 80". The terminal also echoes
  // the typed command, but the echo does not contain this text and cannot satisfy the search
  // early.
  auto out = capi_read_until(s, "24 80\r\n");
  EXPECT_NE(out.find("T=xterm-256color\r\n"), std::string::npos) << out;
  // Columns come first here, as in start_shell: 100 by 30 shows up as "30 100".
  EXPECT_EQ(brolvane_ssh_shell_resize(s, 100, 30), 0);
  capi_type(s, "stty size\n");
  out = capi_read_until(s, "30 100\r\n");
  EXPECT_NE(out.find("30 100\r\n"), std::string::npos) << out;
  // Nothing new: NULL with length 0, twice.
  std::this_thread::sleep_for(200ms);
  size_t len = 5;
  // Drains what arrived after the last match, such as the next prompt. Otherwise the two reads
  // below could still find data.
  uint8_t* p = brolvane_ssh_shell_read(s, &len);
  brolvane_bytes_free(p, len);
  for (int i = 0; i < 2; ++i) {
    len = 5;
    EXPECT_EQ(brolvane_ssh_shell_read(s, &len), nullptr);
    EXPECT_EQ(len, 0u);
  }
  // Without a place for the length, the read has to return NULL.
  EXPECT_EQ(brolvane_ssh_shell_read(s, nullptr), nullptr);
  EXPECT_FALSE(brolvane_ssh_shell_is_closed(s));

  // The text is printed right before the exit and without a newline, so it tests that final output
  // survives the end of the session.
  capi_type(s, "printf 'last words'; exit\n");
  const auto deadline = std::chrono::steady_clock::now() + 15s;
  while (!brolvane_ssh_shell_is_closed(s) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(brolvane_ssh_shell_is_closed(s));
  // The shell already reports itself closed, yet the remaining output can still be read.
  out = capi_read_until(s, "last words", 1s);
  EXPECT_NE(out.find("last words"), std::string::npos) << out;
  // Writing to an ended shell reports success and has no effect, so a late keystroke is not an
  // error.
  EXPECT_EQ(capi_type(s, "ignored\n"), 0);
  // A shell that ended by itself still has to be closed to release its handle.
  brolvane_ssh_shell_close(s);
}

TEST(SshShellCapi, OpenDirectlyAndStartFailures) {
  auto& env = Environment::get();
  const std::string user = env.user->name;
  // Kind 1 logs in with the private key, so the password is NULL. The terminal name is passed
  // explicitly this time and must reach the remote side.
  auto sh = capi_take(brolvane_ssh_shell_open("127.0.0.1", env.target->port(), user.c_str(), 1, nullptr,
                                              env.user->keys.ed25519.c_str(), nullptr, "vt100", nullptr, 80, 24, 10));
  ASSERT_EQ(sh.code, 0) << sh.message.value_or("");
  EXPECT_EQ(sh.fingerprint, env.target->keygen_fingerprint());
  capi_type(sh.handle, "echo T=$TERM\n");
  auto out = capi_read_until(sh.handle, "T=vt100\r\n");
  EXPECT_NE(out.find("T=vt100\r\n"), std::string::npos) << out;
  brolvane_ssh_shell_close(sh.handle);

  // The same argument checks as for the authentication connect, aimed at port 1 again so that a
  // check which came too late would show up as a connection error.
  const struct {
    const char* host;
    const char* user;
    uint8_t kind;
    const char* key;
    int32_t code;
    const char* message;
  } cases[] = {{nullptr, "u", 0, nullptr, 1, "null host"},
               {"127.0.0.1", nullptr, 0, nullptr, 1, "null user"},
               {"127.0.0.1", "u", 1, nullptr, 1, "null key material"},
               {"127.0.0.1", "u", 4, nullptr, 2, "unknown auth kind"}};
  for (const auto& c : cases) {
    auto r = capi_take(brolvane_ssh_shell_open(c.host, 1, c.user, c.kind, nullptr, c.key, nullptr, nullptr, nullptr, 80,
                                               24, 5));
    EXPECT_EQ(r.handle, nullptr);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.message, c.message);
  }
  auto refused = capi_take(brolvane_ssh_shell_open("127.0.0.1", env.target->port(), user.c_str(), 0, "wrong", nullptr,
                                                   nullptr, nullptr, nullptr, 80, 24, 10));
  // Code 2 covers both an unknown kind and a refused login; the message is what tells them apart.
  EXPECT_EQ(refused.code, 2);
  EXPECT_EQ(refused.message, "authentication failed");

  EXPECT_EQ(capi_take(brolvane_ssh_auth_start_shell(nullptr, nullptr, 80, 24)).message, "null session");
  // There is no capi_take overload for the mosh result, so its strings are freed by hand here and
  // in the next test.
  auto m = brolvane_ssh_auth_start_mosh(nullptr, nullptr);
  EXPECT_EQ(m.error_code, 1);
  EXPECT_EQ(m.udp_port, 0);
  brolvane_free_string(m.error_message);
}

// Both outcomes of a mosh start end the life of the authentication handle, which is why no
// brolvane_ssh_auth_free follows either call.
TEST(SshShellCapi, StartMoshConsumesTheHandle) {
  auto& env = Environment::get();
  auto h = capi_connect(*env.target);
  ASSERT_NE(h, nullptr);
  ASSERT_EQ(capi_take(brolvane_ssh_auth_try_password(h, env.user->password.c_str())), capi_json(kCapiSuccess));
  auto ok = brolvane_ssh_auth_start_mosh(h, nullptr);
  EXPECT_EQ(ok.error_code, 0) << (ok.error_message ? ok.error_message : "");
  EXPECT_NE(ok.udp_port, 0);
  // Stops here on NULL, because building a std::string from a NULL pointer is undefined.
  ASSERT_NE(ok.host_key_fingerprint, nullptr);
  EXPECT_EQ(std::string(ok.host_key_fingerprint), env.target->keygen_fingerprint());
  brolvane_free_string(ok.host_key_fingerprint);

  // A missing program: code 6; the handle is gone all the same (LeakSanitizer checks).
  auto missing_h = capi_connect(*env.target);
  ASSERT_EQ(capi_take(brolvane_ssh_auth_try_password(missing_h, env.user->password.c_str())), capi_json(kCapiSuccess));
  auto missing = brolvane_ssh_auth_start_mosh(missing_h, "/nonexistent/mosh-server");
  EXPECT_EQ(missing.error_code, 6);
  EXPECT_EQ(missing.udp_port, 0);
  EXPECT_EQ(missing.host_key_fingerprint, nullptr);
  ASSERT_NE(missing.error_message, nullptr);
  // 127 is the shell's exit status for a command it cannot find. The rest of the message is not
  // compared.
  EXPECT_EQ(std::string(missing.error_message).rfind("MOSH CONNECT line not found (remote exited with status 127; ", 0),
            0u);
  brolvane_free_string(missing.error_message);

  // Not authenticated: the start still consumes the handle and fails.
  auto raw = capi_connect(*env.target);
  auto unauth = capi_take(brolvane_ssh_auth_start_shell(raw, "xterm", 80, 24));
  // Should the shell open against expectation, it is closed, so that the test fails on the code
  // below and not on a leak as well.
  if (unauth.handle != nullptr) brolvane_ssh_shell_close(unauth.handle);
  EXPECT_NE(unauth.code, 0);
}

namespace {

// An owned copy of a key pair result. Deriving a public key uses the same type and leaves `priv`
// absent.
struct CapiKey {
  std::optional<std::string> priv, pub;
  int32_t code;
  std::optional<std::string> message;
};

// Copies and frees like the other overloads; no handle is involved, so nothing is left for the
// caller to release.
CapiKey capi_take(BrolvaneKeyPairResult r) {
  CapiKey k{std::nullopt, std::nullopt, r.error_code, std::nullopt};
  if (r.private_key) k.priv = r.private_key;
  if (r.public_key) k.pub = r.public_key;
  if (r.error_message) k.message = r.error_message;
  brolvane_free_string(r.private_key);
  brolvane_free_string(r.public_key);
  brolvane_free_string(r.error_message);
  return k;
}

// Without a newline, find returns npos and substr yields the whole string.
std::string capi_first_line(const std::string& s) { return s.substr(0, s.find('\n')); }

}  // namespace

// Generated keys: OpenSSH reads the private file back to the same public line and the
// right size, and each key logs in.
TEST(SshKeysCapi, GeneratedKeysWorkWithOpenSsh) {
  auto& env = Environment::get();
  // `bits_text` is how the `ssh-keygen -l` line must start, the space keeping "256 " from matching
  // a longer number. The first row asks for 4096 bits and still gets 256, so kind 0 ignores the
  // size. Kind 1 honours 2048 and turns 0 into 4096.
  const struct {
    uint32_t kind, bits;
    const char* bits_text;
  } kinds[] = {{0, 4096, "256 "}, {2, 0, "256 "}, {1, 2048, "2048 "}, {1, 0, "4096 "}};
  int n = 0;
  for (const auto& k : kinds) {
    const std::string comment = "gen-" + std::to_string(n);
    auto key = capi_take(brolvane_ssh_generate_key(k.kind, k.bits, comment.c_str()));
    ASSERT_EQ(key.code, 0) << key.message.value_or("");
    ASSERT_TRUE(key.priv && key.pub);
    EXPECT_TRUE(key.pub->ends_with(" " + comment)) << *key.pub;
    // The counter advances only here, so the file name and the key comment carry the same number.
    const auto file = env.dir / ("generated_" + std::to_string(n++));
    {
      // The inner scope closes the file, so the key is fully on disk before ssh-keygen opens it.
      std::ofstream out(file);
      out << *key.priv;
    }
    // OpenSSH refuses a private key file that others can read, and the stream created it with the
    // default permissions.
    std::filesystem::permissions(file, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    auto y = sshd_fixture::run("ssh-keygen -y -f " + file.string());
    EXPECT_EQ(y.status, 0) << y.output;
    // Compares the whole line, comment included. It also proves that the returned public key has
    // no trailing newline.
    EXPECT_EQ(capi_first_line(y.output), *key.pub);
    auto l = sshd_fixture::run("ssh-keygen -l -f " + file.string());
    EXPECT_EQ(l.output.rfind(k.bits_text, 0), 0u) << l.output;

    // The public line can be rebuilt from the private text alone, with the same comment.
    auto derived = capi_take(brolvane_ssh_public_key_from_private(key.priv->c_str(), nullptr));
    EXPECT_EQ(derived.code, 0);
    EXPECT_FALSE(derived.priv);
    EXPECT_EQ(derived.pub, key.pub);

    {
      // Appends, so that keys installed earlier keep working, and closes the file before the login
      // below reads it.
      std::ofstream ak(env.user->authorized_keys, std::ios::app);
      ak << *key.pub << "\n";
    }
    auto h = capi_connect(*env.target);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(capi_take(brolvane_ssh_auth_try_publickey(h, key.priv->c_str(), nullptr)), capi_json(kCapiSuccess));
    brolvane_ssh_auth_free(h);
  }
}

TEST(SshKeysCapi, Failures) {
  auto bad_kind = capi_take(brolvane_ssh_generate_key(3, 0, "x"));
  EXPECT_EQ(bad_kind.code, 5);
  EXPECT_EQ(bad_kind.message, "unknown key kind");
  EXPECT_FALSE(bad_kind.priv || bad_kind.pub);
  // 1024 bits is too small and 20000 too large; both must come back as errors with the same text.
  auto small = capi_take(brolvane_ssh_generate_key(1, 1024, "x"));
  EXPECT_EQ(small.code, 5);
  EXPECT_EQ(small.message, "key generation failed: cryptographic error");
  auto huge = capi_take(brolvane_ssh_generate_key(1, 20000, "x"));
  EXPECT_EQ(huge.message, "key generation failed: cryptographic error");
  auto plain = capi_take(brolvane_ssh_generate_key(0, 0, nullptr));
  ASSERT_EQ(plain.code, 0);
  // One space means two fields, type and key data: a NULL comment leaves no third field and no
  // trailing space.
  EXPECT_EQ(std::count(plain.pub->begin(), plain.pub->end(), ' '), 1);

  auto null_key = capi_take(brolvane_ssh_public_key_from_private(nullptr, nullptr));
  EXPECT_EQ(null_key.code, 1);
  EXPECT_EQ(null_key.message, "null key material");
  auto& env = Environment::get();
  // Without a passphrase the encrypted key is an error of its own, with code 5, and not a NULL
  // argument error.
  auto enc = capi_take(brolvane_ssh_public_key_from_private(env.user->keys.encrypted_ed25519.c_str(), nullptr));
  EXPECT_EQ(enc.code, 5);
  ASSERT_TRUE(enc.message);
  EXPECT_EQ(enc.message->rfind("could not parse private key: ", 0), 0u);
  // Decrypted by libssh; the comment sits in the encrypted part and is left out.
  auto opened = capi_take(
      brolvane_ssh_public_key_from_private(env.user->keys.encrypted_ed25519.c_str(), env.user->keys.passphrase.c_str()));
  ASSERT_EQ(opened.code, 0);
  EXPECT_EQ(opened.pub->rfind("ssh-ed25519 ", 0), 0u);
  // Keys written by OpenSSH keep their comment.
  auto rsa = capi_take(brolvane_ssh_public_key_from_private(env.user->keys.rsa.c_str(), nullptr));
  ASSERT_EQ(rsa.code, 0);
  // "rsa" is the comment stored in the fixture's key.
  EXPECT_TRUE(rsa.pub->ends_with(" rsa")) << *rsa.pub;
}
