#pragma once
// The support folder shared by the application and the headless host agent, and the
// formats of its files: the flag file, the request files and the status record.
//
// The folder is $XDG_STATE_HOME/brol-vurn ($HOME/.local/state when unset or relative),
// mode 0700. Every file is written whole (a temporary file in the folder, then a rename
// over the old one), so a reader never sees half a file. Nothing here throws; every
// reader gives its default for content it cannot use.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace control_files {

inline constexpr const char* kConfig = "lockhelper.json";
inline constexpr const char* kStatus = "lockhelper-status.json";
inline constexpr const char* kServeFlag = "serve.flag";
inline constexpr const char* kInject = "inject.req";
inline constexpr const char* kStream = "stream.req";
inline constexpr const char* kApprove = "approve.req";
inline constexpr const char* kRegen = "regen.req";
inline constexpr const char* kDisconnect = "disconnect.req";
inline constexpr const char* kDisableSleep = "disablesleep.req";
inline constexpr const char* kIdentity = "identity";
inline constexpr const char* kOutLog = "agent.out.log";
inline constexpr const char* kErrLog = "agent.err.log";

// ---- the folder and whole-file access ----

std::string supportFolderPath();
// The whole file, up to `cap` bytes (a longer file counts as unreadable); none when it
// is missing or cannot be read.
std::optional<std::string> readFile(const std::string& path, size_t cap = 1u << 20);
bool fileExists(const std::string& path);
// Creates `folder` when missing and replaces `name` in it with `content`, written with
// `mode`; a private folder is (made) mode 0700. The error says what failed.
std::expected<void, std::string> writeFileWhole(const std::string& folder, const std::string& name,
                                                std::string_view content, mode_t mode = 0600,
                                                bool privateFolder = true);
// The folder belongs to this process's user and is closed to group and others.
bool folderIsPrivate(const std::string& folder);

// ---- texts ----

// Unicode white space and line ends removed at both ends.
std::string trimWhitespace(std::string_view text);
bool isUtf8(std::string_view text);

// ---- request files ----

// A one-character request ("inject.req", "stream.req", "disablesleep.req"): yes when the
// trimmed text begins with "1"; none when the file is missing or not UTF-8.
std::optional<bool> intentFrom(const std::optional<std::string>& content);
// "disconnect.req": one decimal session key; 0 when empty, unreadable or not a key.
uint64_t disconnectKeyFrom(const std::optional<std::string>& content);
// "approve.req": keys split at ",", each piece trimmed of spaces and tabs; empty pieces
// and pieces that are not decimal unsigned 64-bit keys are skipped.
std::vector<uint64_t> approvedKeysFrom(const std::optional<std::string>& content);
// A decimal unsigned 64-bit number: digits only, no sign, no overflow.
std::optional<uint64_t> parseDecimalKey(std::string_view text);

// ---- the status record ----

// What a serving agent reports.
struct ListeningStatus {
  bool screenOK = true;
  bool inputOK = true;
  std::string host;
  uint16_t port = 0;
  std::string pairing;
  std::string relayPairing;       // "" when the runtime has none
  std::string cloudflarePairing;  // ""
  std::string websocketPairing;   // ""
  std::string connectionKey;      // ""
  bool connected = false;
  std::map<uint64_t, std::string> viewers;
  std::string instance = "aqua";
  bool locked = false;
};

// Pretty-printed JSON objects, each with "build".
std::string listeningRecord(const ListeningStatus& status, const std::string& build);
std::string errorRecord(const std::string& kind, const std::string& message, const std::string& build);
// The error kinds of a desktop with nothing to serve: from the start, and after it was
// served (its compositor went away).
inline constexpr const char* kDesktopUnshareable = "desktop_unshareable";
inline constexpr const char* kDesktopGone = "desktop_gone";
// The error kinds of a host whose screen sharing was stopped on the desktop while it
// served: with no viewer there, and with viewers whose sessions ended with it.
inline constexpr const char* kSharingStopped = "sharing_stopped";
inline constexpr const char* kSharingStoppedWatched = "sharing_stopped_watched";
std::string idleRecord(const std::string& build);

// The record as the application reads it: texts trimmed (empty = absent), permissions
// true when missing, viewers from "viewers" entries with a numeric "key" and a non-empty
// "name", else one viewer with key 0 when "connected" is true.
struct HelperStatus {
  std::optional<std::string> state;
  std::optional<std::string> errorKind;
  std::optional<std::string> error;  // the message of an error record
  std::optional<std::string> host;   // where a listening helper is reached
  std::optional<uint16_t> port;
  std::optional<std::string> pairing;
  std::optional<std::string> cloudflarePairing;
  std::optional<std::string> relayPairing;
  std::optional<std::string> websocketPairing;
  std::optional<std::string> connectionKey;
  std::optional<std::string> build;
  bool screenOK = true;
  bool inputOK = true;
  bool connected = false;
  std::map<uint64_t, std::string> viewers;
  bool operator==(const HelperStatus&) const = default;
};
// None when the text is not a JSON object.
std::optional<HelperStatus> readHelperStatus(std::string_view json);

// A status record counts as current for this long after it was written.
inline constexpr std::chrono::seconds kStatusFreshness{6};
// The file at `path` was modified less than 6 s before `now` and holds a JSON object
// whose "state" is "listening".
bool someoneServing(const std::string& path, std::chrono::system_clock::time_point now);
// When the file was last modified; none when it cannot be examined.
std::optional<std::chrono::system_clock::time_point> modificationTime(const std::string& path);

}  // namespace control_files
