/*
 * Builds SFTP request packets and decodes the server's replies. Requests are assembled field by
 * field in network byte order and come back with their length prefix in place, ready to send.
 * Replies go the other way: decode_reply expects a packet that starts at the type byte, with the
 * length prefix already removed, and reads it through a bounds-checked cursor. Malformed input
 * comes back as an error string rather than an exception. No state is kept between calls, so
 * matching a reply to its request by id is up to the caller.
 */
#include "ssh_bootstrap/sftp_proto.hpp"

namespace ssh_bootstrap::sftp::proto {

namespace {

class Out {
 public:
  // Four bytes are held open for the length, which is unknown until done() fills them in.
  explicit Out(uint8_t type) {
    bytes_.resize(4);
    u8(type);
  }
  Out& u8(uint8_t v) {
    bytes_.push_back(v);
    return *this;
  }
  Out& u32(uint32_t v) {
    // Most significant byte first: 258 is appended as 0, 0, 1, 2.
    for (int s = 24; s >= 0; s -= 8) bytes_.push_back(static_cast<uint8_t>(v >> s));
    return *this;
  }
  Out& u64(uint64_t v) {
    for (int s = 56; s >= 0; s -= 8) bytes_.push_back(static_cast<uint8_t>(v >> s));
    return *this;
  }
  Out& str(std::string_view s) {
    u32(static_cast<uint32_t>(s.size()));
    bytes_.insert(bytes_.end(), s.begin(), s.end());
    return *this;
  }
  // The length prefix counts what follows it, plus `trailing` bytes sent after.
  std::vector<uint8_t> done(uint32_t trailing = 0) {
    const auto len = static_cast<uint32_t>(bytes_.size() - 4) + trailing;
    for (int i = 0; i < 4; ++i) bytes_[static_cast<size_t>(i)] = static_cast<uint8_t>(len >> (24 - 8 * i));
    // The buffer is moved out, so done() ends the life of a builder and must be called only once.
    return std::move(bytes_);
  }

 private:
  std::vector<uint8_t> bytes_;
};

// Cursor over a borrowed buffer. pos_ never passes the end, so the subtraction in each bounds
// check cannot wrap, and comparing what is left avoids overflow from adding a large length to
// pos_. A failed read may already have consumed a length field, so callers give up on the first
// nullopt.
class In {
 public:
  explicit In(std::span<const uint8_t> b) : b_(b) {}
  bool empty() const { return pos_ == b_.size(); }
  std::optional<uint8_t> u8() {
    if (b_.size() - pos_ < 1) return std::nullopt;
    return b_[pos_++];
  }
  std::optional<uint32_t> u32() {
    if (b_.size() - pos_ < 4) return std::nullopt;
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v = (v << 8) | b_[pos_++];
    return v;
  }
  std::optional<uint64_t> u64() {
    if (b_.size() - pos_ < 8) return std::nullopt;
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = (v << 8) | b_[pos_++];
    return v;
  }
  // Returns a view into the packet, not a copy; it is valid only as long as the caller's buffer.
  std::optional<std::span<const uint8_t>> bytes() {
    auto n = u32();
    if (!n || b_.size() - pos_ < *n) return std::nullopt;
    auto s = b_.subspan(pos_, *n);
    pos_ += *n;
    return s;
  }
  std::optional<std::string> str() {
    auto s = bytes();
    if (!s) return std::nullopt;
    return std::string(s->begin(), s->end());
  }
  // Fields follow in a fixed order, each present only if its flag is set. Even unwanted ones must
  // be read, or the next field would start at the wrong offset.
  std::optional<Attrs> attrs() {
    auto flags = u32();
    if (!flags) return std::nullopt;
    Attrs a;
    if (*flags & kAttrSize) {
      a.size = u64();
      if (!a.size) return std::nullopt;
    }
    // Tests whether the two values are present, not whether they are nonzero; both are skipped.
    if ((*flags & kAttrUidGid) && (!u32() || !u32())) return std::nullopt;
    if (*flags & kAttrPermissions) {
      a.permissions = u32();
      if (!a.permissions) return std::nullopt;
    }
    if ((*flags & kAttrAcModTime) && (!u32() || !u32())) return std::nullopt;
    if (*flags & kAttrExtended) {
      auto count = u32();
      if (!count) return std::nullopt;
      // Each pair takes at least 8 bytes: a count beyond what is left is a lie.
      if (*count > (b_.size() - pos_) / 8) return std::nullopt;
      for (uint32_t i = 0; i < *count; ++i)
        if (!bytes() || !bytes()) return std::nullopt;
    }
    return a;
  }

 private:
  std::span<const uint8_t> b_;
  size_t pos_ = 0;
};

std::string type_name(uint8_t t) { return "reply type " + std::to_string(t); }

}  // namespace

std::expected<Reply, std::string> decode_reply(std::span<const uint8_t> packet) {
  In in(packet);
  auto type = in.u8();
  if (!type) return std::unexpected(std::string("empty packet"));
  const auto cut = [&] { return std::unexpected("malformed " + type_name(*type)); };
  Reply r;
  // The version reply carries no request id, so it is handled before the id is read. Its extension
  // pairs run to the end of the packet.
  if (*type == kVersion) {
    Version v;
    auto version = in.u32();
    if (!version) return cut();
    v.version = *version;
    while (!in.empty()) {
      auto name = in.str();
      auto data = in.str();
      if (!name || !data) return cut();
      v.extensions.emplace_back(std::move(*name), std::move(*data));
    }
    r.body = std::move(v);
    return r;
  }
  auto id = in.u32();
  if (!id) return cut();
  r.id = *id;
  switch (*type) {
    case kStatus: {
      Status s;
      auto code = in.u32();
      if (!code) return cut();
      s.code = *code;
      // Servers of the oldest versions send the code alone.
      if (!in.empty()) {
        auto message = in.str();
        // Read only to move past it; the language tag is dropped.
        auto language = in.str();
        if (!message || !language) return cut();
        s.message = std::move(*message);
      }
      r.body = std::move(s);
      break;
    }
    case kHandle: {
      auto h = in.str();
      if (!h) return cut();
      r.body = Handle{std::move(*h)};
      break;
    }
    case kData: {
      auto d = in.bytes();
      if (!d) return cut();
      r.body = Data{*d};
      break;
    }
    case kName: {
      auto count = in.u32();
      // Each entry takes at least 16 bytes.
      if (!count || *count > packet.size() / 16) return cut();
      Names n;
      // The count has been checked against the packet size, so a forged value cannot force a huge
      // allocation.
      n.entries.reserve(*count);
      for (uint32_t i = 0; i < *count; ++i) {
        auto filename = in.str();
        auto longname = in.bytes();
        if (!filename || !longname) return cut();
        auto a = in.attrs();
        if (!a) return cut();
        n.entries.push_back({std::move(*filename), *a});
      }
      r.body = std::move(n);
      break;
    }
    case kAttrs: {
      auto a = in.attrs();
      if (!a) return cut();
      r.body = *a;
      break;
    }
    default:
      return std::unexpected("unexpected " + type_name(*type));
  }
  // Leftover bytes mean the packet was not understood as sent, so it is rejected whole.
  if (!in.empty()) return std::unexpected("trailing bytes after " + type_name(*type));
  return r;
}

std::string status_text(const Status& s) {
  static const char* const kNames[] = {"OK",           "end of file",     "no such file",  "permission denied",
                                       "failure",      "bad message",     "no connection", "connection lost",
                                       "operation unsupported"};
  std::string text = s.message;
  // The server's own text wins. With an empty message, code 2 gives "no such file (SFTP status
  // 2)", and codes past the table give "error".
  if (text.empty()) text = s.code < std::size(kNames) ? kNames[s.code] : "error";
  return text + " (SFTP status " + std::to_string(s.code) + ")";
}

std::vector<uint8_t> init_packet(uint32_t version) { return Out(kInit).u32(version).done(); }

std::vector<uint8_t> open_packet(uint32_t id, std::string_view path, uint32_t pflags) {
  return Out(kOpen).u32(id).str(path).u32(pflags).u32(0).done();  // no attributes
}

std::vector<uint8_t> close_packet(uint32_t id, std::string_view handle) {
  return Out(kClose).u32(id).str(handle).done();
}

std::vector<uint8_t> read_packet(uint32_t id, std::string_view handle, uint64_t offset, uint32_t length) {
  return Out(kRead).u32(id).str(handle).u64(offset).u32(length).done();
}

// Leaves out the data itself: the caller must send exactly `length` bytes straight after. With a
// 4-byte handle and length 100, the body here is 1 + 4 + 8 + 8 + 4 = 25 bytes and the prefix says
// 125.
std::vector<uint8_t> write_header(uint32_t id, std::string_view handle, uint64_t offset, uint32_t length) {
  return Out(kWrite).u32(id).str(handle).u64(offset).u32(length).done(length);
}

// Shared by the requests whose body is just an id and one path; the caller picks the type.
std::vector<uint8_t> path_packet(Type type, uint32_t id, std::string_view path) {
  return Out(type).u32(id).str(path).done();
}

std::vector<uint8_t> readdir_packet(uint32_t id, std::string_view handle) {
  return Out(kReaddir).u32(id).str(handle).done();
}

std::vector<uint8_t> mkdir_packet(uint32_t id, std::string_view path) {
  return Out(kMkdir).u32(id).str(path).u32(0).done();  // no attributes: the server chooses
}

std::vector<uint8_t> rename_packet(uint32_t id, std::string_view from, std::string_view to) {
  return Out(kRename).u32(id).str(from).str(to).done();
}

}  // namespace ssh_bootstrap::sftp::proto
