/*
 * Reads and replaces whole files in the support folder and converts between their contents and
 * values. The request parsers take the optional text that readFile() returns, so a missing file
 * and unusable content are handled in one place. listeningRecord(), errorRecord() and idleRecord()
 * build the status text, and readHelperStatus() reads it back by the same key names, so a key has
 * to change on both sides. No state is kept between calls.
 */
#include "helper/ControlFiles.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "helper/JsonFields.hpp"

namespace control_files {
namespace {

using ordered_json = nlohmann::ordered_json;

// The code point that starts at `i`, and its length; a bad sequence gives 0xFFFD, 1.
std::pair<char32_t, size_t> decodeAt(std::string_view s, size_t i) {
  // `i` must lie inside the text. Bytes C2 A0 give (0x02 << 6) | 0x20 = 0xA0 with length 2.
  // Overlong forms and surrogates are decoded as they stand; isUtf8() is what rejects them.
  const auto b = static_cast<unsigned char>(s[i]);
  auto cont = [&](size_t k) { return i + k < s.size() && (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80; };
  auto bits = [&](size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(s[i + k]) & 0x3F); };
  if (b < 0x80) return {b, 1};
  if ((b & 0xE0) == 0xC0 && cont(1)) return {(static_cast<char32_t>(b & 0x1F) << 6) | bits(1), 2};
  if ((b & 0xF0) == 0xE0 && cont(1) && cont(2))
    return {(static_cast<char32_t>(b & 0x0F) << 12) | (bits(1) << 6) | bits(2), 3};
  if ((b & 0xF8) == 0xF0 && cont(1) && cont(2) && cont(3))
    return {(static_cast<char32_t>(b & 0x07) << 18) | (bits(1) << 12) | (bits(2) << 6) | bits(3), 4};
  return {0xFFFD, 1};
}

// White space and line ends as Unicode counts them (separators Z*, tab to carriage
// return, next line).
bool isWhitespace(char32_t c) {
  return c == 0x20 || (c >= 0x09 && c <= 0x0D) || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The result points into the caller's text and is valid only as long as that text is.
std::string_view trimSpacesAndTabsView(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

using json_fields::boolOr;
using json_fields::trimmedText;

std::optional<uint64_t> unsignedNumber(const nlohmann::json& v) {
  if (v.is_number_unsigned()) return v.get<uint64_t>();
  if (v.is_number_integer()) {
    const int64_t n = v.get<int64_t>();
    if (n >= 0) return static_cast<uint64_t>(n);
    return std::nullopt;
  }
  if (v.is_number_float()) {
    const double d = v.get<double>();
    // The bound is 2^64, the first double too large for the type, so the cast is defined. 5.0
    // gives 5; 5.5 and -1.0 give nothing.
    if (std::isfinite(d) && d >= 0 && d < 18446744073709551616.0 && std::floor(d) == d) return static_cast<uint64_t>(d);
  }
  return std::nullopt;
}
}  // namespace

std::string supportFolderPath() {
  std::string base;
  if (const char* state = std::getenv("XDG_STATE_HOME"); state && state[0] == '/') {
    base = state;
  } else {
    // Without HOME the base becomes "/.local/state", still an absolute path.
    const char* home = std::getenv("HOME");
    base = std::string(home ? home : "") + "/.local/state";
  }
  return base + "/brol-vurn";
}

std::optional<std::string> readFile(const std::string& path, size_t cap) {
  // O_NONBLOCK keeps the open from waiting when the path is a FIFO without a writer, and O_NOCTTY
  // keeps a terminal from becoming the controlling one. The type is then checked on the open
  // descriptor, so the file examined is the file read.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  std::string out;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    // The sign is tested first, because -1 cast to size_t would be a huge length. A file of
    // exactly `cap` bytes is still accepted, and an empty file gives an empty text, not none.
    if (n < 0 || out.size() + static_cast<size_t>(n) > cap) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

bool fileExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

std::expected<void, std::string> writeFileWhole(const std::string& folder, const std::string& name,
                                                std::string_view content, mode_t mode, bool privateFolder) {
  const std::string target = folder + "/" + name;
  auto failed = [&](const char* step, int err) {
    return std::unexpected(std::string(step) + " " + target + ": " + std::strerror(err));
  };
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return failed("cannot create the folder for", ec.value());
  // Applied on each write, so a folder that already existed with a wider mode is narrowed as well.
  if (privateFolder) ::chmod(folder.c_str(), 0700);

  // The temporary file lies in the target's own folder because rename() replaces a file atomically
  // only within one file system. mkstemp() fills in the X characters in place, so `temp` then
  // holds the real name.
  std::string temp = folder + "/." + name + ".XXXXXX";
  const int fd = ::mkstemp(temp.data());  // mode 0600
  if (fd < 0) return failed("cannot write", errno);
  // The error number arrives as an argument, taken before close() and unlink() can overwrite
  // errno.
  auto abandon = [&](int err) {
    ::close(fd);
    ::unlink(temp.c_str());
    return failed("cannot write", err);
  };
  // fchmod() sets the exact mode, unaffected by the umask, and does so before the file appears
  // under its final name.
  if (mode != 0600 && ::fchmod(fd, mode) != 0) return abandon(errno);
  const char* data = content.data();
  size_t left = content.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, data, left);
    if (n < 0 && errno == EINTR) continue;
    // A write of 0 bytes sets no errno and would repeat forever, so it counts as an I/O error.
    if (n <= 0) return abandon(n < 0 ? errno : EIO);
    data += n;
    left -= static_cast<size_t>(n);
  }
  // close() can report a write error that was held back until now; the old file is still in place
  // at this point and stays.
  if (::close(fd) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    return failed("cannot write", err);
  }
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    return failed("cannot replace", err);
  }
  return {};
}

bool folderIsPrivate(const std::string& folder) {
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  // Any permission bit for group or others fails the test: 0750 & 077 leaves 050, while 0700
  // leaves 0.
  return st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

std::string trimWhitespace(std::string_view text) {
  size_t begin = 0;
  while (begin < text.size()) {
    auto [c, n] = decodeAt(text, begin);
    if (!isWhitespace(c)) break;
    begin += n;
  }
  size_t end = text.size();
  while (end > begin) {
    // Walks back over at most three continuation bytes to the start of the last character. For "a"
    // followed by C2 A0, `start` moves from 2 to 1, the pair decodes to the no-break space, and
    // `end` becomes 1.
    size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80 && end - start < 4) --start;
    auto [c, n] = decodeAt(text, start);
    // The decoded character must end exactly at `end`; a broken sequence at the tail stops the
    // trimming and is kept.
    if (start + n != end || !isWhitespace(c)) break;
    end = start;
  }
  return std::string(text.substr(begin, end - begin));
}

bool isUtf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      ++i;
      continue;
    }
    size_t n = 0;
    // The smallest code point that needs this many bytes. It rejects overlong forms: C0 80 decodes
    // to 0, which is below 0x80.
    char32_t min = 0;
    if ((b & 0xE0) == 0xC0) n = 2, min = 0x80;
    else if ((b & 0xF0) == 0xE0) n = 3, min = 0x800;
    else if ((b & 0xF8) == 0xF0) n = 4, min = 0x10000;
    else return false;
    if (i + n > s.size()) return false;
    auto [c, len] = decodeAt(s, i);
    // A differing length means a continuation byte was missing. The last test excludes the
    // surrogates, which UTF-8 does not allow: ED A0 80 would be 0xD800.
    if (len != n || c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return false;
    i += n;
  }
  return true;
}

std::optional<bool> intentFrom(const std::optional<std::string>& content) {
  if (!content || !isUtf8(*content)) return std::nullopt;
  const std::string t = trimWhitespace(*content);
  // Only the first character decides: "1" with a line end and "10" are both yes. An empty file is
  // a no, unlike a missing one, which gives none.
  return !t.empty() && t.front() == '1';
}

std::optional<uint64_t> parseDecimalKey(std::string_view text) {
  // One leading plus is skipped: "+7" gives 7, and "+" alone gives nothing.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    // Tested before multiplying. At 1844674407370955161 a next digit of 5 gives exactly the
    // largest value, while for 6 the limit drops to 1844674407370955160 and the text is rejected.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

uint64_t disconnectKeyFrom(const std::optional<std::string>& content) {
  if (!content || !isUtf8(*content)) return 0;
  // A file that holds "0" is indistinguishable from one without a usable key.
  return parseDecimalKey(trimWhitespace(*content)).value_or(0);
}

std::vector<uint64_t> approvedKeysFrom(const std::optional<std::string>& content) {
  std::vector<uint64_t> keys;
  if (!content || !isUtf8(*content)) return keys;
  std::string_view rest = *content;
  // Order and duplicates are kept: "12, 7,,x,12" gives 12, 7, 12. A line end is not trimmed from a
  // piece, so "7" followed by one is skipped. Without a comma left, the piece is the whole rest
  // and the loop ends after it.
  while (true) {
    const size_t comma = rest.find(',');
    const std::string_view piece = rest.substr(0, comma);
    if (!piece.empty())
      if (auto key = parseDecimalKey(trimSpacesAndTabsView(piece))) keys.push_back(*key);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return keys;
}

std::string listeningRecord(const ListeningStatus& s, const std::string& build) {
  ordered_json viewers = ordered_json::array();
  std::string firstName;
  // Viewers are reported only while connected; otherwise "viewer" is an empty text and "viewers"
  // an empty array, whatever the map holds.
  if (s.connected) {
    for (const auto& [key, name] : s.viewers) {
      viewers.push_back(ordered_json{{"key", key}, {"name", name}});
      // Picks the name that sorts first by bytes, not the one with the lowest key: 1 "desk" and 2
      // "attic" give "attic".
      if (firstName.empty() || name < firstName) firstName = name;
    }
    if (firstName.empty()) firstName = "viewer";
  }
  ordered_json o;
  o["state"] = "listening";
  o["screen_recording_ok"] = s.screenOK;
  o["input_ok"] = s.inputOK;
  o["host"] = s.host;
  o["port"] = s.port;
  o["pairing"] = s.pairing;
  o["relay_pairing"] = s.relayPairing;
  o["cloudflare_pairing"] = s.cloudflarePairing;
  o["websocket_pairing"] = s.websocketPairing;
  o["connection_key"] = s.connectionKey;
  o["connected"] = s.connected;
  o["viewer"] = firstName;
  o["viewers"] = std::move(viewers);
  o["instance"] = s.instance;
  o["locked"] = s.locked;
  o["build"] = build;
  return o.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string errorRecord(const std::string& kind, const std::string& message, const std::string& build) {
  // Each inner pair starts with a text, which is why the library builds an object from this list
  // and not an array.
  ordered_json o{{"state", "error"}, {"error_kind", kind}, {"error", message}, {"build", build}};
  return o.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string idleRecord(const std::string& build) {
  ordered_json o{{"state", "idle"}, {"build", build}};
  return o.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<HelperStatus> readHelperStatus(std::string_view json) {
  const nlohmann::json o = nlohmann::json::parse(json, nullptr, /*allow_exceptions=*/false);
  if (!o.is_object()) return std::nullopt;
  HelperStatus s;
  s.state = trimmedText(o, "state");
  s.errorKind = trimmedText(o, "error_kind");
  s.error = trimmedText(o, "error");
  s.host = trimmedText(o, "host");
  if (auto it = o.find("port"); it != o.end())
    if (auto port = unsignedNumber(*it); port && *port > 0 && *port <= 65535) s.port = static_cast<uint16_t>(*port);
  s.pairing = trimmedText(o, "pairing");
  s.cloudflarePairing = trimmedText(o, "cloudflare_pairing");
  s.relayPairing = trimmedText(o, "relay_pairing");
  s.websocketPairing = trimmedText(o, "websocket_pairing");
  s.connectionKey = trimmedText(o, "connection_key");
  s.build = trimmedText(o, "build");
  s.screenOK = boolOr(o, "screen_recording_ok", true);
  s.inputOK = boolOr(o, "input_ok", true);
  s.connected = boolOr(o, "connected", false);
  if (auto it = o.find("viewers"); it != o.end() && it->is_array()) {
    for (const auto& entry : *it) {
      if (!entry.is_object()) continue;
      auto key = entry.find("key");
      if (key == entry.end()) continue;
      auto number = unsignedNumber(*key);
      auto name = trimmedText(entry, "name");
      // An entry without a usable key or name is skipped alone; of two entries with the same key,
      // the later name wins.
      if (number && name) s.viewers[*number] = *name;
    }
  }
  // Covers a record that says connected but lists no usable viewer, so a connected status has at
  // least one entry in the map.
  if (s.viewers.empty() && s.connected) s.viewers[0] = trimmedText(o, "viewer").value_or("viewer");
  return s;
}

std::optional<std::chrono::system_clock::time_point> modificationTime(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  // The cast is needed because the system clock's tick may be coarser than a nanosecond, and that
  // conversion is not implicit.
  return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

bool someoneServing(const std::string& path, std::chrono::system_clock::time_point now) {
  const auto modified = modificationTime(path);
  // Checked before the file is read, so an old record costs only a stat. An age of exactly 6 s is
  // already too old; a modification time later than `now` gives a negative age and counts as
  // fresh.
  if (!modified || now - *modified >= kStatusFreshness) return false;
  const auto content = readFile(path);
  if (!content) return false;
  const nlohmann::json o = nlohmann::json::parse(*content, nullptr, false);
  if (!o.is_object()) return false;
  auto state = o.find("state");
  // get_ref() throws when the type differs, so the string test has to come before it.
  return state != o.end() && state->is_string() && state->get_ref<const std::string&>() == "listening";
}

}  // namespace control_files
