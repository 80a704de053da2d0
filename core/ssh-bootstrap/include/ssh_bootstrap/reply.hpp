#pragma once
// Remote server start: the command lines sent over an exec channel, the parsers of
// their one-line replies and the bounded collector that gathers a reply.
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <vector>
#include <string>
#include <string_view>

#include "ssh_bootstrap/error.hpp"

namespace ssh_bootstrap {

// Port and key from a "MOSH CONNECT" reply.
struct MoshConnectReply {
  uint16_t port = 0;
  std::array<uint8_t, 16> key{};
  bool operator==(const MoshConnectReply&) const = default;
};

struct EtIdPasskey {
  std::string id;
  std::string passkey;
  bool operator==(const EtIdPasskey&) const = default;
};

// One word for a POSIX shell: single quotes around the text, each embedded single
// quote written as '\''.
std::string shell_quote(std::string_view word);

// "<server> new -s -c 256 [-l <setting>]... [-- <command>]". The server program is
// quoted as one shell word (it comes from synchronised host records), except that a
// leading "~/" stays outside the quotes so that the remote shell puts the user's home
// there; each locale setting ("NAME=value") is quoted as one word; the command after
// "--" is a command line for mosh-server to run and is passed as it stands.
std::string build_command(std::string_view server, const std::optional<std::string>& command,
                          const std::vector<std::string>& locale = {});

// The locale settings ("NAME=value") that mosh-server applies when the remote login has
// no UTF-8 locale of its own: the client's LANG, LANGUAGE and LC_* variables as
// `lookup` gives them, when their character set (LC_ALL, else LC_CTYPE, else LANG) is
// UTF-8; otherwise "LANG=C.UTF-8", which every current C library knows.
std::vector<std::string> client_locale(const std::function<const char*(const char*)>& lookup);
std::vector<std::string> client_locale();  // from this process's environment
// Whether mosh-server's output says it could not start with the locale it was given.
bool mosh_server_refused_locale(std::string_view output);

// Bytes to text, each invalid UTF-8 sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// Trimmed output, "no output from server", or "…" and the last 400 characters.
std::string server_output_snippet(std::string_view output);

// The first line that begins with "MOSH CONNECT " decides.
std::expected<MoshConnectReply, SshError> parse_mosh_connect(std::string_view output);

std::string gen_alnum(size_t length);
EtIdPasskey generate_et_id_passkey();
bool idpasskey_payload_complete(std::string_view output);
std::expected<EtIdPasskey, SshError> parse_et_idpasskey(std::string_view output);
// The registration runs etterminal with this command line and hands it the line
// "id/passkey_TERM" and a line feed on standard input, so the passkey never appears
// in a command line (nor in the remote process list) and TERM is never shell syntax.
inline constexpr std::string_view kEtRegisterCommand = "etterminal --verbose=1";
std::string et_register_input(const EtIdPasskey& id, std::string_view term);

// Collects the output of a remote start command (standard output and standard error in
// arrival order) in a bounded buffer. What the parsers need survives the bound: the
// first reply line (or the reply marker and its payload) and the tail for the snippet.
// A "MOSH CONNECT " line that grows beyond kMaxReplyLine bytes is malformed.
class ReplyCollector {
 public:
  enum class Kind { Mosh, Et };
  static constexpr size_t kCap = 64 * 1024;
  static constexpr size_t kMaxReplyLine = 4096;

  explicit ReplyCollector(Kind kind) : kind_(kind) {}

  void append_stdout(std::string_view bytes);
  void append_stderr(std::string_view bytes);
  void set_exit_status(uint32_t status) { exit_status_ = status; }

  // The stop test, applied after each standard-output chunk.
  bool should_stop() const;

  std::expected<MoshConnectReply, SshError> parse_mosh() const;
  std::expected<EtIdPasskey, SshError> parse_et() const;

  const std::string& text() const { return text_; }

 private:
  void append(std::string_view bytes);
  void bound();
  std::string not_found_text() const;

  Kind kind_;
  std::string text_;
  bool line_start_ = true;  // text_ begins at the start of a line
  bool frozen_ = false;     // the deciding part is kept; later output no longer matters
  bool overlong_ = false;
  bool seen_prefix_ = false;
  bool seen_lf_ = false;
  std::optional<uint32_t> exit_status_;
};

}  // namespace ssh_bootstrap
