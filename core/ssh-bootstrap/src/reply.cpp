/*
 * Builds the command that starts a server in a remote shell and digs the server's reply out of
 * what comes back. ReplyCollector::append turns each chunk into valid UTF-8 and adds it to text_,
 * and bound() then keeps text_ from growing without limit. should_stop() tells the caller when
 * enough has come, after which parse_mosh() or parse_et() reads the reply from that same text_.
 * The parsers work on views of the text, and when they find no reply their error carries a snippet
 * of the output.
 */
#include "ssh_bootstrap/reply.hpp"

#include <cstdlib>

#include <openssl/rand.h>

#include <stdexcept>
#include <vector>

#include "brolvane/common/encoding.hpp"

namespace ssh_bootstrap {
namespace {

constexpr std::string_view kMoshPrefix = "MOSH CONNECT ";
constexpr std::string_view kEtMarker = "IDPASSKEY:";
// A 16-byte id, a slash and a 32-byte passkey: 16 + 1 + 32 = 49.
constexpr size_t kEtPayload = 49;
constexpr size_t kSnippetChars = 400;
// Lies above the last Unicode code point, 0x10FFFF, so it equals no decoded character and
// is_space() is false for it.
constexpr char32_t kBad = 0xFFFFFFFF;

// Decodes one code point of well-formed UTF-8 at s[i]; a stray byte counts as one
// non-space character of its own.
char32_t next_char(std::string_view s, size_t& i) {
  auto b = static_cast<uint8_t>(s[i]);
  // The top bits of the lead byte give the length: 0xC2 >> 5 is 6, so two bytes. A continuation
  // byte such as 0x80 matches no pattern and gives 0. The caller must ensure i < s.size().
  size_t len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
  if (len == 0 || i + len > s.size()) {
    ++i;
    return kBad;
  }
  char32_t c = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
  // Each continuation byte adds six bits: C2 A0 gives (0x02 << 6) | 0x20 = 0xA0, the no-break
  // space.
  for (size_t k = 1; k < len; ++k) c = (c << 6) | (static_cast<uint8_t>(s[i + k]) & 0x3F);
  i += len;
  return c;
}

bool is_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view trim(std::string_view s) {
  size_t begin = 0;
  while (begin < s.size()) {
    size_t j = begin;
    if (!is_space(next_char(s, j))) break;
    begin = j;
  }
  size_t end = begin;
  // Scans forward, since characters vary in length, and remembers where the last non-space ended.
  // For "a b " end becomes 1, then 3, and the final space is left out.
  for (size_t i = begin; i < s.size();) {
    if (!is_space(next_char(s, i))) end = i;
  }
  return s.substr(begin, end - begin);
}

std::vector<std::string_view> split_whitespace(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0, start = std::string_view::npos;
  while (i < s.size()) {
    // The field must end where the space begins, not after it, as a space may be several bytes
    // long.
    size_t at = i;
    bool sp = is_space(next_char(s, i));
    if (sp && start != std::string_view::npos) {
      out.push_back(s.substr(start, at - start));
      start = std::string_view::npos;
    } else if (!sp && start == std::string_view::npos) {
      start = at;
    }
  }
  if (start != std::string_view::npos) out.push_back(s.substr(start));
  return out;
}

std::optional<uint16_t> parse_port(std::string_view f) {
  if (!f.empty() && f[0] == '+') f.remove_prefix(1);
  if (f.empty()) return std::nullopt;
  uint32_t v = 0;
  for (char c : f) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + uint32_t(c - '0');
    // Checked at every digit, so v is at most 65535 before the next multiplication and cannot
    // overflow however long the field is.
    if (v > 65535) return std::nullopt;
  }
  return static_cast<uint16_t>(v);
}

std::expected<MoshConnectReply, SshError> parse_reply_line(std::string_view rest) {
  auto fields = split_whitespace(rest);
  if (fields.size() != 2) return std::unexpected(SshError::MoshConnectMalformed{});
  auto port = parse_port(fields[0]);
  if (!port || *port == 0) return std::unexpected(SshError::MoshConnectMalformed{});
  std::string key(fields[1]);
  // 16 bytes are 128 bits, which fill 22 base64 characters of 6 bits; the padding to 24 may be
  // left off and is put back here for the decoder.
  if (key.size() == 22)
    key += "==";
  else if (key.size() != 24)
    return std::unexpected(SshError::MoshConnectMalformed{});
  auto bytes = brolvane::common::base64_decode(key);
  // 24 characters do not ensure 16 bytes: without padding they decode to 18.
  if (!bytes || bytes->size() != 16) return std::unexpected(SshError::MoshConnectMalformed{});
  MoshConnectReply r;
  r.port = *port;
  std::copy(bytes->begin(), bytes->end(), r.key.begin());
  return r;
}

// Finds the first line beginning with the prefix. Returns its offset, or npos.
size_t find_reply_line(std::string_view out, bool skip_first_line) {
  size_t pos = 0;
  // The text may begin in the middle of a line after a cut, and a prefix found there would not be
  // at a line start.
  if (skip_first_line) {
    size_t lf = out.find('\n');
    if (lf == std::string_view::npos) return std::string_view::npos;
    pos = lf + 1;
  }
  // pos equals the size after a final newline; substr() accepts that and gives an empty view, and
  // the search then ends.
  while (pos <= out.size()) {
    if (out.substr(pos).starts_with(kMoshPrefix)) return pos;
    size_t lf = out.find('\n', pos);
    if (lf == std::string_view::npos) break;
    pos = lf + 1;
  }
  return std::string_view::npos;
}

std::string_view line_at(std::string_view out, size_t pos) {
  size_t lf = out.find('\n', pos);
  std::string_view line = out.substr(pos, lf == std::string_view::npos ? std::string_view::npos : lf - pos);
  // Drops the CR of a CRLF ending. On a last line without LF the CR stays, and split_whitespace()
  // treats it as a space.
  if (lf != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

std::expected<MoshConnectReply, SshError> parse_mosh_lines(std::string_view out, bool skip_first_line) {
  size_t pos = find_reply_line(out, skip_first_line);
  if (pos == std::string_view::npos) return std::unexpected(SshError::MoshConnectNotFound{server_output_snippet(out)});
  return parse_reply_line(line_at(out, pos).substr(kMoshPrefix.size()));
}

// Index of the byte after `n` characters from `from`, or npos when fewer are there.
size_t advance_chars(std::string_view s, size_t from, size_t n) {
  size_t i = from;
  for (size_t k = 0; k < n; ++k) {
    if (i >= s.size()) return std::string_view::npos;
    next_char(s, i);
  }
  return i;
}

}  // namespace

// Inside single quotes the shell takes everything literally except the quote itself, so that one
// closes the string, adds an escaped quote and opens it again: it's becomes 'it'\''s'. An empty
// word becomes '', which still counts as an argument.
std::string shell_quote(std::string_view word) {
  std::string out = "'";
  for (char c : word) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  out += '\'';
  return out;
}

std::string build_command(std::string_view server, const std::optional<std::string>& command,
                          const std::vector<std::string>& locale) {
  // The shell expands a tilde only outside quotes, so "~/" stays bare: ~/my bin/server becomes
  // ~/'my bin/server'.
  std::string line = server.starts_with("~/") ? "~/" + shell_quote(server.substr(2)) : shell_quote(server);
  line += " new -s -c 256";
  for (const std::string& setting : locale) line += " -l " + shell_quote(setting);
  if (command) {
    line += " -- ";
    // Goes in as shell text, unquoted, so the remote shell splits and expands it; the server path
    // and the locale settings are quoted.
    line += *command;
  }
  return line;
}

namespace {

// Whether a locale name ("en_US.UTF-8", "C.utf8", "de_DE.UTF-8@euro") names UTF-8.
bool names_utf8(std::string_view name) {
  const size_t dot = name.find('.');
  if (dot == std::string_view::npos) return false;
  std::string_view codeset = name.substr(dot + 1);
  // Without an '@' find() gives npos and the whole codeset is kept. "UTF-8@euro" is cut to "UTF-8"
  // and folds to "utf8".
  codeset = codeset.substr(0, codeset.find('@'));
  std::string folded;
  for (char c : codeset)
    if (c != '-') folded += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return folded == "utf8";
}

}  // namespace

std::vector<std::string> client_locale(const std::function<const char*(const char*)>& lookup) {
  static constexpr const char* kNames[] = {"LANG",        "LANGUAGE",   "LC_ALL",         "LC_CTYPE",
                                           "LC_NUMERIC",  "LC_TIME",    "LC_COLLATE",     "LC_MONETARY",
                                           "LC_MESSAGES", "LC_PAPER",   "LC_NAME",        "LC_ADDRESS",
                                           "LC_TELEPHONE", "LC_MEASUREMENT", "LC_IDENTIFICATION"};
  auto value = [&](const char* name) -> std::string_view {
    const char* v = lookup(name);
    return v != nullptr ? std::string_view(v) : std::string_view();
  };
  // The POSIX order of precedence for the character type; a variable set to nothing counts as
  // unset.
  std::string_view ctype = value("LC_ALL");
  if (ctype.empty()) ctype = value("LC_CTYPE");
  if (ctype.empty()) ctype = value("LANG");
  // If the character type is not UTF-8, none of the client's settings are passed on, only this
  // one.
  if (!names_utf8(ctype)) return {"LANG=C.UTF-8"};
  std::vector<std::string> out;
  for (const char* name : kNames) {
    const std::string_view v = value(name);
    if (!v.empty()) out.push_back(std::string(name) + "=" + std::string(v));
  }
  return out;
}

bool mosh_server_refused_locale(std::string_view output) {
  return output.find("needs a UTF-8 native locale") != std::string_view::npos;
}

std::vector<std::string> client_locale() {
  return client_locale([](const char* name) -> const char* { return std::getenv(name); });
}

std::string utf8_lossy(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  const auto* p = reinterpret_cast<const uint8_t*>(in.data());
  size_t n = in.size(), i = 0;
  while (i < n) {
    uint8_t b = p[i];
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
      ++i;
      continue;
    }
    size_t need;
    // The range for the first continuation byte, narrowed below for some leads: E0 and F0 would
    // otherwise allow overlong forms, ED surrogates, and F4 values above U+10FFFF.
    uint8_t lo = 0x80, hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
      need = 1;
    } else if (b >= 0xE0 && b <= 0xEF) {
      need = 2;
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      need = 3;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    // Maximal subpart: the lead byte and the continuation bytes that still fit count as one error.
    size_t j = i + 1, got = 0;
    while (got < need && j < n) {
      uint8_t c = p[j];
      uint8_t l = got == 0 ? lo : 0x80, h = got == 0 ? hi : 0xBF;
      if (c < l || c > h) break;
      ++j;
      ++got;
    }
    if (got == need) {
      out.append(in.substr(i, j - i));
    } else {
      out += "\xEF\xBF\xBD";
    }
    // The byte that broke a sequence is not consumed but looked at afresh: E2 82 41 gives one
    // U+FFFD and then "A".
    i = j;
  }
  return out;
}

std::string server_output_snippet(std::string_view output) {
  std::string_view t = trim(output);
  if (t.empty()) return "no output from server";
  size_t chars = 0;
  for (size_t i = 0; i < t.size(); ++chars) next_char(t, i);
  if (chars <= kSnippetChars) return std::string(t);
  // Keeps the end of the output, counted in characters so that none is split: of 500 characters
  // the first 100 are skipped, and an ellipsis marks the cut.
  size_t start = advance_chars(t, 0, chars - kSnippetChars);
  return "\xE2\x80\xA6" + std::string(t.substr(start));
}

std::expected<MoshConnectReply, SshError> parse_mosh_connect(std::string_view output) {
  return parse_mosh_lines(output, false);
}

std::string gen_alnum(size_t length) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string out;
  out.reserve(length);
  uint8_t buf[64];
  // Some random bytes are rejected, so one buffer of 64 may not be enough even for 64 characters;
  // the loop refills it until the length is reached.
  while (out.size() < length) {
    if (RAND_bytes(buf, sizeof buf) != 1) throw std::runtime_error("random generator failed");
    for (uint8_t b : buf) {
      // 248 = 4 * 62: values above it would favour the first characters.
      if (b < 248 && out.size() < length) out.push_back(kAlphabet[b % 62]);
    }
  }
  return out;
}

EtIdPasskey generate_et_id_passkey() {
  EtIdPasskey r{gen_alnum(16), gen_alnum(32)};
  // Overwrites three characters in place, so the id keeps the 16 bytes that parse_et_idpasskey()
  // demands, 13 of them random.
  r.id.replace(0, 3, "XXX");
  return r;
}

bool idpasskey_payload_complete(std::string_view output) {
  size_t m = output.find(kEtMarker);
  if (m == std::string_view::npos) return false;
  return advance_chars(output, m + kEtMarker.size(), kEtPayload) != std::string_view::npos;
}

std::expected<EtIdPasskey, SshError> parse_et_idpasskey(std::string_view output) {
  size_t m = output.find(kEtMarker);
  if (m == std::string_view::npos) return std::unexpected(SshError::EtIdPasskeyNotFound{server_output_snippet(output)});
  size_t start = m + kEtMarker.size();
  size_t end = advance_chars(output, start, kEtPayload);
  std::string_view payload = output.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
  size_t slash = payload.find('/');
  if (slash == std::string_view::npos) return std::unexpected(SshError::EtIdPasskeyMalformed{});
  auto id = payload.substr(0, slash), pass = payload.substr(slash + 1);
  // Sizes are in bytes while the payload was cut by characters, so one with multi-byte characters
  // is longer than 49 bytes and fails here, as does a payload cut short.
  if (id.size() != 16 || pass.size() != 32) return std::unexpected(SshError::EtIdPasskeyMalformed{});
  return EtIdPasskey{std::string(id), std::string(pass)};
}

std::string et_register_input(const EtIdPasskey& id, std::string_view term) {
  return id.id + "/" + id.passkey + "_" + std::string(term) + "\n";
}

// ---------------------------------------------------------------------------

void ReplyCollector::append_stdout(std::string_view bytes) { append(bytes); }
void ReplyCollector::append_stderr(std::string_view bytes) { append(bytes); }

void ReplyCollector::append(std::string_view bytes) {
  if (bytes.empty()) return;
  std::string chunk = utf8_lossy(bytes);
  // Noted before the frozen check, so that a newline arriving after the text was frozen still
  // counts for should_stop().
  if (chunk.find('\n') != std::string::npos) seen_lf_ = true;
  if (frozen_) {
    if (kind_ == Kind::Et) {
      // Keep at most the payload's worth after the marker.
      size_t m = text_.find(kEtMarker);
      if (advance_chars(text_, m + kEtMarker.size(), kEtPayload) == std::string::npos) {
        // A character takes at most four bytes, so 49 * 4 = 196 bytes are enough for the whole
        // payload.
        text_ += chunk.substr(0, kEtPayload * 4);
      }
    }
    return;
  }
  size_t old = text_.size();
  text_ += chunk;
  std::string_view needle = kind_ == Kind::Mosh ? kMoshPrefix : kEtMarker;
  // Searches again just enough old text to find a needle split between chunks. For the 13-byte
  // Mosh prefix and 100 old bytes the search starts at 88, one byte short of a whole needle before
  // the new text.
  size_t from = old >= needle.size() ? old - needle.size() + 1 : 0;
  if (text_.find(needle, from) != std::string::npos) seen_prefix_ = true;
  bound();
}

void ReplyCollector::bound() {
  if (kind_ == Kind::Et) {
    size_t m = text_.find(kEtMarker);
    if (m != std::string::npos) {
      // The first marker and the characters after it are all that is read.
      size_t end = advance_chars(text_, m + kEtMarker.size(), kEtPayload);
      if (end != std::string::npos || text_.size() > kCap) {
        text_ = text_.substr(m, end == std::string::npos ? kEtMarker.size() + kEtPayload * 4 : end - m);
        frozen_ = true;
      }
      return;
    }
  } else {
    size_t p = find_reply_line(text_, !line_start_);
    if (p != std::string::npos) {
      size_t lf = text_.find('\n', p);
      if (lf != std::string::npos) {
        if (text_.size() > kCap || lf - p > kMaxReplyLine) {
          // The LF is kept, because line_at() removes a CR only when an LF follows.
          text_ = text_.substr(p, lf + 1 - p);
          line_start_ = true;
          frozen_ = true;
          overlong_ = lf - p > kMaxReplyLine;
        }
      } else if (text_.size() - p > kMaxReplyLine) {
        // The line is already too long though its end has not come. The shortened text must not be
        // parsed as a reply, and overlong_ makes parse_mosh() reject it first.
        text_ = text_.substr(p, kMaxReplyLine);
        line_start_ = true;
        frozen_ = true;
        overlong_ = true;
      }
      return;
    }
  }
  if (text_.size() <= kCap) return;
  // Keep the tail (whole characters) for the snippet; a marker may straddle the cut, so
  // keep enough before it.
  size_t s = text_.size() - kCap / 2;
  while (s < text_.size() && (static_cast<uint8_t>(text_[s]) & 0xC0) == 0x80) ++s;
  // Must be read before the erase. It records whether the kept text starts a line, so that
  // find_reply_line() can skip a partial first line. s is above 0, since the text is longer than
  // kCap.
  line_start_ = text_[s - 1] == '\n';
  text_.erase(0, s);
}

bool ReplyCollector::should_stop() const {
  if (kind_ == Kind::Et) {
    return frozen_ ? idpasskey_payload_complete(text_) : idpasskey_payload_complete(text_);
  }
  return seen_prefix_ && seen_lf_;
}

std::string ReplyCollector::not_found_text() const {
  std::string snippet = server_output_snippet(text_);
  // For example "remote exited with status 127; no output from server".
  if (exit_status_) return "remote exited with status " + std::to_string(*exit_status_) + "; " + snippet;
  return snippet;
}

std::expected<MoshConnectReply, SshError> ReplyCollector::parse_mosh() const {
  if (overlong_) return std::unexpected(SshError::MoshConnectMalformed{});
  auto r = parse_mosh_lines(text_, !line_start_);
  // Only the not-found error is rebuilt, to add the exit status that the free parser does not
  // know.
  if (!r && r.error().is<SshError::MoshConnectNotFound>()) {
    return std::unexpected(SshError::MoshConnectNotFound{not_found_text()});
  }
  return r;
}

std::expected<EtIdPasskey, SshError> ReplyCollector::parse_et() const {
  auto r = parse_et_idpasskey(text_);
  if (!r && r.error().is<SshError::EtIdPasskeyNotFound>()) {
    return std::unexpected(SshError::EtIdPasskeyNotFound{not_found_text()});
  }
  return r;
}

}  // namespace ssh_bootstrap
