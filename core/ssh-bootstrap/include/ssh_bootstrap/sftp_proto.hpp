#pragma once
// SFTP version 3 (draft-ietf-secsh-filexfer-02) on the wire: the requests the client
// sends and the decoder of what a server answers. Packets are a 32-bit length, a type
// byte and the body; every request and reply but INIT/VERSION carries a request id.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace ssh_bootstrap::sftp::proto {

enum Type : uint8_t {
  kInit = 1,
  kVersion = 2,
  kOpen = 3,
  kClose = 4,
  kRead = 5,
  kWrite = 6,
  kOpendir = 11,
  kReaddir = 12,
  kRemove = 13,
  kMkdir = 14,
  kRmdir = 15,
  kStat = 17,
  kRename = 18,
  kStatus = 101,
  kHandle = 102,
  kData = 103,
  kName = 104,
  kAttrs = 105,
};

// Open flags.
inline constexpr uint32_t kFxfRead = 0x01;
inline constexpr uint32_t kFxfWrite = 0x02;
inline constexpr uint32_t kFxfCreat = 0x08;
inline constexpr uint32_t kFxfTrunc = 0x10;

// Attribute flags.
inline constexpr uint32_t kAttrSize = 0x01;
inline constexpr uint32_t kAttrUidGid = 0x02;
inline constexpr uint32_t kAttrPermissions = 0x04;
inline constexpr uint32_t kAttrAcModTime = 0x08;
inline constexpr uint32_t kAttrExtended = 0x80000000;

// Status codes.
inline constexpr uint32_t kOk = 0;
inline constexpr uint32_t kEof = 1;

// The largest packet the client takes (OpenSSH's servers send at most 256 KiB).
inline constexpr uint32_t kMaxPacket = 1024 * 1024;

struct Attrs {
  std::optional<uint64_t> size;
  std::optional<uint32_t> permissions;
  bool operator==(const Attrs&) const = default;
};

struct Status {
  uint32_t code = 0;
  std::string message;
  bool operator==(const Status&) const = default;
};
struct Handle {
  std::string handle;
  bool operator==(const Handle&) const = default;
};
// The data of a DATA reply, inside the packet that was decoded.
struct Data {
  std::span<const uint8_t> bytes;
  bool operator==(const Data& o) const {
    return std::equal(bytes.begin(), bytes.end(), o.bytes.begin(), o.bytes.end());
  }
};
struct NameEntry {
  std::string filename;
  Attrs attrs;
  bool operator==(const NameEntry&) const = default;
};
struct Names {
  std::vector<NameEntry> entries;
  bool operator==(const Names&) const = default;
};
struct Version {
  uint32_t version = 0;
  std::vector<std::pair<std::string, std::string>> extensions;
  bool operator==(const Version&) const = default;
};

struct Reply {
  uint32_t id = 0;  // 0 for VERSION
  std::variant<Status, Handle, Data, Names, Attrs, Version> body;
  bool operator==(const Reply&) const = default;
};

// One packet without its length prefix: the type byte and the body. Replies of an
// unknown type, cut-short fields and trailing bytes are errors (described, never quoting
// server bytes).
std::expected<Reply, std::string> decode_reply(std::span<const uint8_t> packet);

// The readable text of a status: the server's message, and the code.
std::string status_text(const Status& s);

// Whole request packets, length prefix included.
std::vector<uint8_t> init_packet(uint32_t version);
std::vector<uint8_t> open_packet(uint32_t id, std::string_view path, uint32_t pflags);
std::vector<uint8_t> close_packet(uint32_t id, std::string_view handle);
std::vector<uint8_t> read_packet(uint32_t id, std::string_view handle, uint64_t offset, uint32_t length);
// A WRITE packet up to (not including) its `length` data bytes, which follow it.
std::vector<uint8_t> write_header(uint32_t id, std::string_view handle, uint64_t offset, uint32_t length);
std::vector<uint8_t> path_packet(Type type, uint32_t id, std::string_view path);  // OPENDIR, REMOVE, RMDIR, STAT
std::vector<uint8_t> readdir_packet(uint32_t id, std::string_view handle);
std::vector<uint8_t> mkdir_packet(uint32_t id, std::string_view path);
std::vector<uint8_t> rename_packet(uint32_t id, std::string_view from, std::string_view to);

}  // namespace ssh_bootstrap::sftp::proto
