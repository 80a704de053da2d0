#include "ssh_bootstrap/sftp.hpp"

#include <libssh/libssh.h>
#include <locale.h>
#include <sys/socket.h>
#include <wctype.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <unordered_map>
#include <utility>

#include <brolvane/common/encoding.hpp>

#include "libssh_util.hpp"
#include "ssh_bootstrap/reply.hpp"
#include "ssh_bootstrap/sftp_proto.hpp"

namespace ssh_bootstrap::sftp {

namespace {

// Default permissions of OpenSSH's sftp-server for a request without attributes (libssh
// always sends a permissions attribute; the server's umask still applies).
constexpr mode_t kFileMode = 0666;
constexpr mode_t kDirMode = 0777;

// Decodes UTF-8 (invalid bytes become U+FFFD) and lower-cases each character with the
// Unicode case tables of the C.UTF-8 locale.
std::string lower_case(std::string_view s) {
  static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  std::string text = utf8_lossy(s);
  std::string out;
  out.reserve(text.size());
  auto put = [&](char32_t c) { brolvane::common::append_utf8(out, c); };
  for (size_t i = 0; i < text.size();) {
    auto b = static_cast<uint8_t>(text[i]);
    size_t len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : 4;
    char32_t c = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    for (size_t k = 1; k < len && i + k < text.size(); ++k) c = (c << 6) | (static_cast<uint8_t>(text[i + k]) & 0x3F);
    i += len;
    if (c == 0x130) {  // the one full mapping to two characters: "i" and a combining dot
      put(0x69);
      put(0x307);
    } else if (loc != static_cast<locale_t>(nullptr)) {
      put(static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), loc)));
    } else {
      put(c < 0x80 ? static_cast<char32_t>(std::tolower(static_cast<int>(c))) : c);
    }
  }
  return out;
}

// Leaves the bytes it makes room for as they are: room for what a read may bring (up to
// the channel's window) is neither written nor made resident before the read.
template <class T>
struct UninitializedAllocator : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = UninitializedAllocator<U>;
  };
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    if constexpr (sizeof...(Args) == 0)
      ::new (static_cast<void*>(p)) U;
    else
      ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};

}  // namespace

void sort_listing(std::vector<DirEntry>& entries) {
  std::erase_if(entries, [](const DirEntry& e) { return e.name == "." || e.name == ".."; });
  std::vector<std::pair<std::string, size_t>> keys;
  keys.reserve(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) keys.emplace_back(lower_case(entries[i].name), i);
  std::stable_sort(keys.begin(), keys.end(), [&](const auto& a, const auto& b) {
    const bool da = entries[a.second].is_dir, db = entries[b.second].is_dir;
    if (da != db) return da;
    return a.first < b.first;  // byte order; a prefix sorts first
  });
  std::vector<DirEntry> sorted;
  sorted.reserve(entries.size());
  for (const auto& k : keys) sorted.push_back(std::move(entries[k.second]));
  entries = std::move(sorted);
}

// The SFTP protocol over the subsystem channel: requests go out as the channel window
// allows, replies are taken from the channel as they come and matched to their requests
// by id. The libssh session is non-blocking and used on the caller's thread only.
struct SftpSession::Engine {
  // What a request got back. DATA is copied into the request's place in a read buffer.
  struct DataCopied {
    size_t n;
  };
  struct BadReply {
    std::string text;
  };
  using Outcome = std::variant<proto::Status, proto::Handle, DataCopied, proto::Names, proto::Attrs, proto::Version,
                               BadReply>;
  struct Pending {
    Clock::time_point deadline;
    std::optional<Outcome> outcome;
    ByteBuffer* target = nullptr;  // for READ: where its data goes
    size_t target_pos = 0;
    uint32_t target_cap = 0;
  };

  Engine(ssh_session s, ssh_channel c) : session(s), channel(c), in(64 * 1024) {}
  ~Engine() {
    if (channel != nullptr) ssh_channel_free(channel);
  }

  ssh_session session;
  ssh_channel channel;
  std::vector<uint8_t, UninitializedAllocator<uint8_t>> in;
  size_t in_begin = 0, in_end = 0;
  std::vector<uint8_t> out;
  size_t out_pos = 0;
  uint32_t next_id = 1;
  std::unordered_map<uint32_t, Pending> pending;
  std::optional<std::string> broken;  // why the channel cannot be used any more
  // When bytes last went out or came in. A request queued behind others on a slow link
  // waits for the window first: its 10 s count from the last sign of life, not from
  // the moment it was queued.
  Clock::time_point last_progress = Clock::now();

  uint32_t new_id() {
    if (next_id == 0) next_id = 1;  // 0 stands for the version reply
    return next_id++;
  }

  // Queues a request (and the data that follows it) and waits for its answer from now.
  void send(uint32_t id, const std::vector<uint8_t>& packet, std::span<const uint8_t> trailing = {}) {
    send(id, packet, trailing, Pending());
  }
  void send(uint32_t id, const std::vector<uint8_t>& packet, std::span<const uint8_t> trailing, Pending p) {
    p.deadline = Clock::now() + kRequestTimeout;
    if (out_pos == out.size()) last_progress = Clock::now();  // nothing queued before it
    pending[id] = p;
    out.insert(out.end(), packet.begin(), packet.end());
    out.insert(out.end(), trailing.begin(), trailing.end());
  }

  void forget(uint32_t id) {
    pending.erase(id);
    // Data already on its way into a buffer that is no longer waited for: dropped.
    if (direct && direct->id == id) direct->target = nullptr;
  }

  void fail(std::string why) {
    if (!broken) broken = std::move(why);
  }

  // Sends what the window allows.
  void flush() {
    while (!broken && out_pos < out.size()) {
      const uint32_t window = ssh_channel_window_size(channel);
      if (window == 0) break;
      const size_t n = std::min<size_t>({out.size() - out_pos, window, 256 * 1024});
      const int w = ssh_channel_write(channel, out.data() + out_pos, static_cast<uint32_t>(n));
      if (w < 0) {
        fail(detail::ssh_error_text(session));
        break;
      }
      if (w == 0) break;
      out_pos += static_cast<size_t>(w);
      last_progress = Clock::now();
    }
    if (out_pos == out.size()) {
      out.clear();
      out_pos = 0;
    } else if (out_pos > (1u << 20)) {
      out.erase(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(out_pos));
      out_pos = 0;
    }
  }

  // The data of a DATA answer being read straight from the channel into its buffer.
  struct Direct {
    uint32_t id;
    ByteBuffer* target;
    size_t pos;
    size_t remaining;
    size_t copied = 0;
  };
  std::optional<Direct> direct;

  // How far the server may send ahead of what was read (libssh keeps its channels at
  // most 1.28 MB open, which a link of 20 ms round trip turns into about 60 MB/s at
  // best; OpenSSH's client keeps 2 MiB open). Bytes read since the window was last
  // opened that far: at half of it, it is opened again. Four times the reads kept in
  // flight: a window of only those 4 MiB held a 20 ms link to about 80 MB/s; the reads
  // in flight bound what the server sends.
  static constexpr uint32_t kWindow = 16u << 20;
  size_t taken = kWindow;

  // Opens the channel's window to kWindow again (libssh grows it to the count a read
  // asks for) and takes what the channel holds into `in`; false on failure.
  bool reopen_window() {
    if (in_begin > 0) {
      std::memmove(in.data(), in.data() + in_begin, in_end - in_begin);
      in_end -= in_begin;
      in_begin = 0;
    }
    if (in.size() - in_end < kWindow) in.resize(in_end + kWindow);
    const int got = ssh_channel_read_timeout(channel, in.data() + in_end, kWindow, 0, 0);  // 0 ms: no wait
    if (got < 0) {
      fail(detail::ssh_error_text(session));
      return false;
    }
    in_end += static_cast<size_t>(got);
    taken = 0;
    return true;
  }

  // Reads at most `n` bytes of the channel to the end of `in`; false on failure.
  bool read_in(size_t n) {
    if (in.size() - in_end < n) {
      if (in_begin > 0) {
        std::memmove(in.data(), in.data() + in_begin, in_end - in_begin);
        in_end -= in_begin;
        in_begin = 0;
      }
      if (in.size() - in_end < n) in.resize(in_end + n);
    }
    const int got = ssh_channel_read_nonblocking(channel, in.data() + in_end, static_cast<uint32_t>(n), 0);
    if (got < 0) {
      fail(detail::ssh_error_text(session));
      return false;
    }
    in_end += static_cast<size_t>(got);
    taken += static_cast<size_t>(got);
    return true;
  }

  static uint32_t be32(const uint8_t* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
  }

  // Takes what the channel holds; true when anything arrived. Packets are read one at a
  // time: first their header, then, for the data a read asked for, straight into its
  // place in the read buffer (one copy less), else the whole packet. Polling one of the
  // two streams can move packets of the other into its buffer, so both are asked again
  // until neither has anything.
  bool receive() {
    constexpr size_t kDataHeader = 13;  // length, type, id, data length
    bool got = false;
    while (!broken) {
      // Whole packets already taken from the channel go first.
      if (!direct && in_end - in_begin >= 4) {
        const uint32_t len = be32(in.data() + in_begin);
        if (len == 0 || len > proto::kMaxPacket) {
          fail("the server sent a packet of " + std::to_string(len) + " bytes");
          break;
        }
        if (in_end - in_begin >= size_t{len} + 4) {
          dispatch({in.data() + in_begin + 4, len});
          in_begin += size_t{len} + 4;
          if (in_begin == in_end) in_begin = in_end = 0;
          got = true;
          continue;
        }
      }
      const int avail = ssh_channel_poll(channel, 0);
      if (avail == SSH_ERROR) {
        fail(detail::ssh_error_text(session));
        break;
      }
      if (avail <= 0) {
        // Standard error of the subsystem is not the protocol: taken and dropped.
        if (ssh_channel_poll(channel, 1) > 0) {
          char drop[4096];
          if (ssh_channel_read_nonblocking(channel, drop, sizeof drop, 1) > 0) continue;
        }
        if (ssh_channel_poll(channel, 0) > 0) continue;
        break;
      }
      got = true;
      if (!direct && in_begin == in_end && taken >= kWindow / 2) {
        if (!reopen_window()) break;
        continue;
      }
      if (direct) {
        Direct& d = *direct;
        uint8_t scratch[4096];
        const auto n = static_cast<uint32_t>(
            std::min<size_t>({static_cast<size_t>(avail), d.remaining, d.target ? SIZE_MAX : sizeof scratch}));
        const int r = ssh_channel_read_nonblocking(channel, d.target ? d.target->data() + d.pos : scratch, n, 0);
        if (r < 0) {
          fail(detail::ssh_error_text(session));
          break;
        }
        d.pos += static_cast<size_t>(r);
        d.copied += static_cast<size_t>(r);
        taken += static_cast<size_t>(r);
        d.remaining -= static_cast<size_t>(r);
        if (d.remaining == 0) {
          if (auto it = pending.find(d.id); it != pending.end()) it->second.outcome = DataCopied{d.copied};
          direct.reset();
        }
        continue;
      }
      const size_t have = in_end - in_begin;
      if (have < 4) {
        if (!read_in(std::min<size_t>(static_cast<size_t>(avail), 4 - have))) break;
        continue;
      }
      const uint8_t* p = in.data() + in_begin;
      const uint32_t len = be32(p);
      if (len == 0 || len > proto::kMaxPacket) {
        fail("the server sent a packet of " + std::to_string(len) + " bytes");
        break;
      }
      const size_t whole = size_t{len} + 4;
      if (have < std::min(whole, kDataHeader)) {
        if (!read_in(std::min<size_t>(static_cast<size_t>(avail), std::min(whole, kDataHeader) - have))) break;
        continue;
      }
      if (have == kDataHeader && p[4] == proto::kData && len >= 9 && be32(p + 9) == len - 9) {
        auto it = pending.find(be32(p + 5));
        const uint32_t size = len - 9;
        if (it != pending.end() && !it->second.outcome && it->second.target != nullptr &&
            size <= it->second.target_cap && it->second.target->reserve(it->second.target_pos + size)) {
          const uint32_t id = it->first;
          in_begin = in_end = 0;
          if (size == 0) {
            it->second.outcome = DataCopied{0};
          } else {
            direct = Direct{id, it->second.target, it->second.target_pos, size};
          }
          continue;
        }
      }
      if (have < whole) {
        if (!read_in(std::min<size_t>(static_cast<size_t>(avail), whole - have))) break;
        if (in_end - in_begin < whole) continue;
      }
      dispatch({in.data() + in_begin + 4, len});
      in_begin += whole;
      if (in_begin == in_end) in_begin = in_end = 0;
    }
    if (!broken && !direct && (ssh_channel_is_eof(channel) || ssh_channel_is_closed(channel)))
      fail("the server closed the SFTP channel");
    if (got) last_progress = Clock::now();
    return got;
  }

  void dispatch(std::span<const uint8_t> packet) {
    auto reply = proto::decode_reply(packet);
    uint32_t id = 0;
    if (reply) {
      id = reply->id;
    } else if (packet.size() >= 5 && packet[0] != proto::kVersion) {
      id = (uint32_t{packet[1]} << 24) | (uint32_t{packet[2]} << 16) | (uint32_t{packet[3]} << 8) | packet[4];
    }
    auto it = pending.find(id);
    if (it == pending.end() || it->second.outcome) return;  // late, unknown or repeated: dropped
    Pending& p = it->second;
    if (!reply) {
      p.outcome = BadReply{reply.error()};
      return;
    }
    if (const auto* d = std::get_if<proto::Data>(&reply->body)) {
      if (p.target == nullptr || d->bytes.size() > p.target_cap) {
        p.outcome = BadReply{"the server sent data that was not asked for"};
      } else if (!p.target->reserve(p.target_pos + d->bytes.size())) {
        p.outcome = BadReply{"out of memory"};
      } else {
        std::memcpy(p.target->data() + p.target_pos, d->bytes.data(), d->bytes.size());
        p.outcome = DataCopied{d->bytes.size()};
      }
      return;
    }
    std::visit(
        [&](auto&& body) {
          using T = std::decay_t<decltype(body)>;
          if constexpr (!std::is_same_v<T, proto::Data>) p.outcome = Outcome(std::move(body));
        },
        std::move(reply->body));
  }

  // Waits until request `id` is answered, its own time is up, or `limit` passes.
  std::expected<Outcome, std::string> wait(uint32_t id, std::optional<Clock::time_point> limit = std::nullopt) {
    detail::SessionEvent event(session);
    while (true) {
      auto it = pending.find(id);
      if (it == pending.end()) return std::unexpected(std::string("internal: request not pending"));
      if (it->second.outcome) {
        Outcome o = std::move(*it->second.outcome);
        pending.erase(it);
        return o;
      }
      if (broken) {
        forget(id);
        return std::unexpected(*broken);
      }
      // What already came is taken before the time is checked: an answer to a request
      // sent ahead may have waited while the caller was away.
      flush();
      if (receive()) continue;
      const auto own = std::max(it->second.deadline, last_progress + kRequestTimeout);
      const auto deadline = limit ? std::min(*limit, own) : own;
      if (Clock::now() >= deadline) {
        forget(id);  // a late answer is dropped when it comes
        return std::unexpected(std::string("no answer from the server within 10 s"));
      }
      const int ms = std::min(detail::remaining_ms(deadline), 1000);
      if (ssh_event_dopoll(event.get(), ms) == SSH_ERROR && !ssh_is_connected(session)) {
        fail(detail::ssh_error_text(session));
      }
    }
  }

  // One request, one answer.
  std::expected<Outcome, std::string> call(uint32_t id, const std::vector<uint8_t>& packet,
                                           std::optional<Clock::time_point> limit = std::nullopt) {
    if (broken) return std::unexpected(*broken);
    send(id, packet);
    return wait(id, limit);
  }

  // A request built for a fresh id, and its answer.
  template <typename Build>
  std::expected<Outcome, std::string> request(Build&& build) {
    const uint32_t id = new_id();
    return call(id, build(id));
  }

  // Whether request `id` has its answer (taking what the channel holds, without waiting).
  bool answered(uint32_t id) {
    flush();
    receive();
    auto it = pending.find(id);
    return it == pending.end() || it->second.outcome || broken;
  }

  // Sends a request without waiting: its answer is dropped when it comes.
  template <typename Build>
  void post(Build&& build) {
    if (broken) return;
    const auto packet = build(new_id());
    out.insert(out.end(), packet.begin(), packet.end());
    flush();
  }
};

namespace {

using Engine = SftpSession::Engine;

// The text of an answer that is not the one the step needs.
std::string unexpected_text(const Engine::Outcome& o) {
  if (const auto* s = std::get_if<proto::Status>(&o)) return proto::status_text(*s);
  if (const auto* b = std::get_if<Engine::BadReply>(&o)) return b->text;
  return "unexpected reply";
}

SshError step_error(std::string_view step, const std::string& diag) {
  return SshError::Exec{std::string(step) + ": " + diag};
}

bool is_ok(const Engine::Outcome& o) {
  const auto* s = std::get_if<proto::Status>(&o);
  return s != nullptr && s->code == proto::kOk;
}

}  // namespace

std::expected<std::unique_ptr<SftpSession>, SshError> SftpSession::open(OpenParams p) {
  auto rt = Runtime::build();
  if (!rt) return std::unexpected(SshError::Connect{rt.error()});
  auto cell = std::make_shared<ObservedHostKey>();
  std::unique_ptr<SftpSession> session(new SftpSession());
  auto r = (*rt)->block_on<bool>(
      p.timeout_secs, [&](const std::shared_ptr<Cancel>& cancel) -> std::expected<bool, SshError> {
        auto c = p.jump ? shell::connect_via_jump(*p.jump, p.host, p.port, p.expected_host_key, cell, cancel)
                        : shell::connect(p.host, p.port, p.expected_host_key, cell, cancel);
        if (!c) return std::unexpected(c.error());
        Connection& conn = *c;
        ssh_session s = conn.session();
        auto engine = with_watched(conn, *cancel, [&]() -> std::expected<std::unique_ptr<Engine>, SshError> {
          if (auto a = shell::authenticate_noninteractive(conn, p.user, p.auth); !a) return std::unexpected(a.error());
          ssh_channel ch = ssh_channel_new(s);
          if (ch == nullptr) return std::unexpected(SshError::Exec{detail::ssh_error_text(s)});
          auto e = std::make_unique<Engine>(s, ch);
          if (ssh_channel_open_session(ch) != SSH_OK) return std::unexpected(SshError::Exec{detail::ssh_error_text(s)});
          if (ssh_channel_request_subsystem(ch, "sftp") != SSH_OK) {
            // A refused subsystem leaves nothing to start the protocol on.
            const bool refused = ssh_get_error_code(s) == SSH_REQUEST_DENIED && ssh_is_connected(s);
            return std::unexpected(SshError::Exec{(refused ? "sftp: " : "") + detail::ssh_error_text(s)});
          }
          ssh_set_blocking(s, 0);
          const uint32_t id = 0;  // the version reply carries no id
          auto v = e->call(id, proto::init_packet(3), cancel->deadline());
          if (!v || !std::holds_alternative<proto::Version>(*v))
            return std::unexpected(SshError::Exec{"sftp: " + (v ? unexpected_text(*v) : v.error())});
          return e;
        });
        if (!engine) return std::unexpected(engine.error());
        session->engine_ = std::move(*engine);
        session->connection_.emplace(std::move(conn));
        return true;
      });
  if (!r) return std::unexpected(r.error());
  session->runtime_ = std::move(*rt);
  return session;
}

std::expected<std::vector<DirEntry>, SshError> SftpSession::list(const std::string& path) {
  Engine& e = *engine_;
  constexpr std::string_view step = "sftp readdir";
  auto opened = e.request([&](uint32_t id) { return proto::path_packet(proto::kOpendir, id, path); });
  if (!opened) return std::unexpected(step_error(step, opened.error()));
  const auto* h = std::get_if<proto::Handle>(&*opened);
  if (h == nullptr) return std::unexpected(step_error(step, unexpected_text(*opened)));
  const std::string handle = h->handle;
  std::vector<DirEntry> entries;
  std::optional<SshError> failure;
  while (true) {
    auto r = e.request([&](uint32_t id) { return proto::readdir_packet(id, handle); });
    if (!r) {
      failure = step_error(step, r.error());
      break;
    }
    if (const auto* st = std::get_if<proto::Status>(&*r); st != nullptr && st->code == proto::kEof) break;
    const auto* names = std::get_if<proto::Names>(&*r);
    if (names == nullptr) {
      failure = step_error(step, unexpected_text(*r));
      break;
    }
    for (const auto& n : names->entries) {
      DirEntry d;
      d.name = utf8_lossy(n.filename);
      d.size = n.attrs.size.value_or(0);
      d.is_dir = n.attrs.permissions && (*n.attrs.permissions & 0xF000) == 0x4000;
      entries.push_back(std::move(d));
    }
  }
  (void)e.request([&](uint32_t id) { return proto::close_packet(id, handle); });
  if (failure) return std::unexpected(*failure);
  sort_listing(entries);
  return entries;
}

std::expected<uint64_t, SshError> SftpSession::stat(const std::string& path) {
  auto r = engine_->request([&](uint32_t id) { return proto::path_packet(proto::kStat, id, path); });
  if (!r) return std::unexpected(step_error("sftp stat", r.error()));
  const auto* a = std::get_if<proto::Attrs>(&*r);
  if (a == nullptr) return std::unexpected(step_error("sftp stat", unexpected_text(*r)));
  return a->size.value_or(0);
}

// A file read in order from its start: its handle, where the caller is, and the blocks
// asked for ahead of the caller. The blocks land at their place in segments of the file,
// each as long as the caller's first read, so that a read of a whole segment is handed
// the segment's buffer as it is, without a copy.
struct SftpSession::ReadAhead {
  struct Segment {
    uint64_t offset;
    ByteBuffer data;    // room for `length` bytes
    size_t length;      // bytes it stands for (fewer where the file ends)
    size_t filled = 0;  // bytes arrived, in order from its start
    size_t taken = 0;   // of those, handed to the caller already
  };
  struct Block {
    uint64_t offset;
    uint32_t id;
    uint32_t length;
  };
  std::string path;
  std::string handle;
  uint64_t pos = 0;     // where the caller's next read starts
  uint64_t next = 0;    // first byte not yet asked for
  std::optional<uint64_t> end;  // where the file was found to end
  size_t segment = 0;   // the length of a segment
  size_t window = 1;    // blocks asked for ahead, up to kAhead
  std::deque<Segment> segments;  // from the one holding `pos` to the one holding `next`
  std::deque<Block> blocks;      // asked for and not yet taken, oldest first
};

void SftpSession::end_read_ahead() {
  if (!reading_) return;
  Engine& e = *engine_;
  for (const auto& b : reading_->blocks) e.forget(b.id);
  const std::string handle = reading_->handle;
  reading_.reset();
  e.post([&](uint32_t id) { return proto::close_packet(id, handle); });  // a failed close is not reported
}

bool SftpSession::ask_ahead() {
  Engine& e = *engine_;
  ReadAhead& r = *reading_;
  // Blocks are asked for in batches of an eighth of the window: one packet to the server
  // for several requests, instead of one for each block taken.
  const size_t batch = std::max<size_t>(1, r.window / 8);
  if (!r.blocks.empty() && r.blocks.size() + batch > r.window) return true;
  while (r.blocks.size() < r.window) {
    if (r.segments.empty() || r.next == r.segments.back().offset + r.segments.back().length) {
      ReadAhead::Segment s{r.next, ByteBuffer(), r.segment};
      if (!s.data.reserve(r.segment)) return false;
      r.segments.push_back(std::move(s));
    }
    ReadAhead::Segment& s = r.segments.back();
    const size_t at = static_cast<size_t>(r.next - s.offset);
    const auto n = static_cast<uint32_t>(std::min<size_t>(kChunk, s.length - at));
    const uint32_t id = e.new_id();
    Engine::Pending p;
    p.target = &s.data;
    p.target_pos = at;
    p.target_cap = n;
    e.send(id, proto::read_packet(id, r.handle, r.next, n), {}, p);
    r.blocks.push_back({r.next, id, n});
    r.next += n;
  }
  e.flush();
  return true;
}

std::expected<ByteBuffer, SshError> SftpSession::read_ahead(uint64_t length) {
  Engine& e = *engine_;
  ReadAhead& r = *reading_;
  auto failed = [&](SshError why) -> std::expected<ByteBuffer, SshError> {
    end_read_ahead();
    return std::unexpected(std::move(why));
  };
  const SshError out_of_memory = SshError::Exec{"sftp read: out of memory"};
  // The blocks this read needs are asked for at once, however far the window has grown.
  r.window = std::max(r.window, std::min<size_t>(kAhead, static_cast<size_t>((length + kChunk - 1) / kChunk)));
  ByteBuffer out;
  bool at_end = false;
  while (out.size() < length) {
    if (!at_end && !ask_ahead()) return failed(out_of_memory);
    if (r.segments.empty()) break;  // the end of the file
    ReadAhead::Segment& s = r.segments.front();
    const size_t want = static_cast<size_t>(length - out.size());
    // A read of the whole segment waits for all of it and takes its buffer.
    if (out.empty() && s.taken == 0 && want >= s.length && s.filled == s.length) {
      out = std::move(s.data);
      out.set_size(s.length);
      r.pos += s.length;
      r.segments.pop_front();
      continue;
    }
    if (s.taken < s.filled && !(out.empty() && s.taken == 0 && want >= s.length)) {
      const size_t n = std::min(s.filled - s.taken, want);
      if (out.empty() && !out.reserve(static_cast<size_t>(std::min<uint64_t>(length, kAheadRead))))
        return failed(out_of_memory);
      if (!out.append({s.data.data() + s.taken, n})) return failed(out_of_memory);
      s.taken += n;
      r.pos += n;
      if (s.taken == s.length) r.segments.pop_front();
      continue;
    }
    if (s.taken == s.length) {  // a segment the end of the file left empty
      r.segments.pop_front();
      continue;
    }
    if (at_end || r.blocks.empty()) break;
    // The oldest block in flight brings the segment's next bytes.
    const ReadAhead::Block head = r.blocks.front();
    r.blocks.pop_front();
    auto o = e.wait(head.id);
    if (!o) return failed(step_error("sftp read", o.error()));
    size_t got = 0;
    if (const auto* d = std::get_if<Engine::DataCopied>(&*o)) {
      got = d->n;
    } else if (const auto* st = std::get_if<proto::Status>(&*o); st == nullptr || st->code != proto::kEof) {
      return failed(step_error("sftp read", unexpected_text(*o)));
    }
    s.filled += got;
    if (got == head.length) {
      r.window = std::min(r.window + 1, kAhead);
      continue;
    }
    // A short block: what was asked for after it starts at the wrong place, and is asked
    // for again; none at all: the file ends there.
    for (const auto& b : r.blocks) e.forget(b.id);
    r.blocks.clear();
    while (r.segments.size() > 1) r.segments.pop_back();
    r.next = head.offset + got;
    if (got == 0) {
      s.length = s.filled;
      r.end = r.next;
      at_end = true;
    }
  }
  return out;
}

std::expected<ByteBuffer, SshError> SftpSession::read_range(const std::string& path, uint64_t offset,
                                                           uint64_t length) {
  Engine& e = *engine_;
  if (reading_ && length > 0 && length <= kAheadRead && reading_->path == path) {
    // At or past the end the reads ahead met (a caller that fetches ahead of its own reads
    // asks for what follows the file before it learns where the file ends): nothing, at once.
    if (reading_->end && offset >= *reading_->end) return ByteBuffer();
    if (reading_->pos == offset) return read_ahead(length);
  }
  end_read_ahead();
  const bool ahead = length > 0 && length <= kAheadRead && offset == 0;
  auto opened = e.request([&](uint32_t id) { return proto::open_packet(id, path, proto::kFxfRead); });
  if (!opened) return std::unexpected(step_error("sftp open", opened.error()));
  const auto* h = std::get_if<proto::Handle>(&*opened);
  if (h == nullptr) return std::unexpected(step_error("sftp open", unexpected_text(*opened)));
  const std::string handle = h->handle;
  if (ahead) {
    reading_ = std::make_unique<ReadAhead>();
    reading_->path = path;
    reading_->handle = handle;
    reading_->segment = static_cast<size_t>(length);
    return read_ahead(length);
  }

  // Reads are kept in flight several at a time and land at their place in the buffer,
  // which grows only as far as reads have been asked for. Answers are taken in order; a
  // short one means the rest is asked for again from where it stopped.
  struct Read {
    uint64_t offset;
    uint32_t length;
    uint32_t id;
  };
  std::deque<Read> inflight;
  ByteBuffer out;
  const uint64_t end = length > UINT64_MAX - offset ? UINT64_MAX : offset + length;
  uint64_t next = offset;    // first byte not yet asked for
  uint64_t filled = offset;  // bytes before this one have arrived
  std::optional<SshError> failure;
  auto forget_all = [&] {
    for (const auto& r : inflight) e.forget(r.id);
    inflight.clear();
  };
  while (!failure) {
    while (inflight.size() < kInFlight && next < end) {
      const auto n = static_cast<uint32_t>(std::min<uint64_t>(kChunk, end - next));
      const size_t pos = static_cast<size_t>(next - offset);
      if (pos > SIZE_MAX - n || !out.reserve(pos + n)) {
        failure = SshError::Exec{"sftp read: out of memory"};
        break;
      }
      const uint32_t id = e.new_id();
      Engine::Pending p;
      p.target = &out;
      p.target_pos = pos;
      p.target_cap = n;
      e.send(id, proto::read_packet(id, handle, next, n), {}, p);
      inflight.push_back({next, n, id});
      next += n;
    }
    if (failure || inflight.empty()) break;
    const Read head = inflight.front();
    inflight.pop_front();
    auto r = e.wait(head.id);
    if (!r) {
      failure = step_error("sftp read", r.error());
      break;
    }
    if (const auto* d = std::get_if<Engine::DataCopied>(&*r)) {
      filled = head.offset + d->n;
      if (d->n < head.length) {
        forget_all();
        next = filled;
        if (d->n == 0) break;  // an empty answer: nothing more to read
      }
      continue;
    }
    const auto* st = std::get_if<proto::Status>(&*r);
    if (st != nullptr && st->code == proto::kEof) break;
    failure = step_error("sftp read", unexpected_text(*r));
  }
  forget_all();
  e.post([&](uint32_t id) { return proto::close_packet(id, handle); });  // a failed close is not reported
  if (failure) return std::unexpected(*failure);
  out.set_size(static_cast<size_t>(filled - offset));
  return out;
}

std::expected<void, SshError> SftpSession::write(const std::string& path, uint64_t offset,
                                                 std::span<const uint8_t> data, bool truncate) {
  end_read_ahead();
  Engine& e = *engine_;
  const uint32_t flags = proto::kFxfWrite | proto::kFxfCreat | (truncate ? proto::kFxfTrunc : 0);
  auto opened = e.request([&](uint32_t id) { return proto::open_packet(id, path, flags); });
  if (!opened) return std::unexpected(step_error("sftp open(w)", opened.error()));
  const auto* h = std::get_if<proto::Handle>(&*opened);
  if (h == nullptr) return std::unexpected(step_error("sftp open(w)", unexpected_text(*opened)));
  const std::string handle = h->handle;

  std::deque<uint32_t> inflight;
  size_t sent = 0;
  std::optional<SshError> failure;
  while (!failure && (sent < data.size() || !inflight.empty())) {
    while (inflight.size() < kInFlight && sent < data.size()) {
      const auto n = static_cast<uint32_t>(std::min<size_t>(kChunk, data.size() - sent));
      const uint32_t id = e.new_id();
      e.send(id, proto::write_header(id, handle, offset + sent, n), data.subspan(sent, n));
      e.flush();
      inflight.push_back(id);
      sent += n;
    }
    const uint32_t head = inflight.front();
    inflight.pop_front();
    auto r = e.wait(head);
    if (!r)
      failure = step_error("sftp write", r.error());
    else if (!is_ok(*r))
      failure = step_error("sftp write", unexpected_text(*r));
  }
  if (failure) {
    for (uint32_t id : inflight) e.forget(id);
    e.post([&](uint32_t id) { return proto::close_packet(id, handle); });
    return std::unexpected(*failure);
  }
  auto closed = e.request([&](uint32_t id) { return proto::close_packet(id, handle); });
  if (!closed) return std::unexpected(step_error("sftp flush", closed.error()));
  if (!is_ok(*closed)) return std::unexpected(step_error("sftp flush", unexpected_text(*closed)));
  return {};
}

// A file being written part by part: its handle, where the next part goes, and the
// write requests still waiting for their answers, oldest first.
struct SftpSession::WriteBehind {
  std::string path;
  std::string handle;
  uint64_t next = 0;
  std::deque<uint32_t> inflight;
};

namespace {

// The failure that the answer to write request `id` tells of, if any (waits for it).
std::optional<SshError> write_failure(Engine& e, uint32_t id) {
  auto r = e.wait(id);
  if (!r) return step_error("sftp write", r.error());
  if (!is_ok(*r)) return step_error("sftp write", unexpected_text(*r));
  return std::nullopt;
}

// Gives up a file being written: later answers are dropped, the file is closed.
std::expected<void, SshError> abandon(Engine& e, SftpSession::WriteBehind& w, SshError why) {
  for (uint32_t id : w.inflight) e.forget(id);
  w.inflight.clear();
  e.post([&](uint32_t id) { return proto::close_packet(id, w.handle); });
  return std::unexpected(std::move(why));
}

}  // namespace

// Takes the answers of `w` that are there (with `wait`: all of them, then the close's).
// A failure closes the file without waiting; either way `w` is done with when this
// fails or has waited.
std::expected<void, SshError> SftpSession::finish_writes(WriteBehind& w, bool wait) {
  Engine& e = *engine_;
  while (!w.inflight.empty() && (wait || e.answered(w.inflight.front()))) {
    const uint32_t head = w.inflight.front();
    w.inflight.pop_front();
    if (auto failure = write_failure(e, head)) return abandon(e, w, *failure);
  }
  if (!wait) return {};
  auto closed = e.request([&](uint32_t id) { return proto::close_packet(id, w.handle); });
  if (!closed) return std::unexpected(step_error("sftp flush", closed.error()));
  if (!is_ok(*closed)) return std::unexpected(step_error("sftp flush", unexpected_text(*closed)));
  return {};
}

std::expected<void, SshError> SftpSession::write_part(const std::string& path, uint64_t offset,
                                                      std::span<const uint8_t> data, bool truncate, bool last) {
  end_read_ahead();
  Engine& e = *engine_;
  auto it = std::find_if(writing_.begin(), writing_.end(), [&](const auto& w) { return w->path == path; });
  if (it != writing_.end() && (truncate || (*it)->next != offset)) {
    // Started again: what the file had in flight is waited for first.
    auto done = finish_writes(**it, true);
    writing_.erase(it);
    if (!done) return done;
    it = writing_.end();
  }
  if (it == writing_.end()) {
    if (last) return write(path, offset, data, truncate);
    const uint32_t flags = proto::kFxfWrite | proto::kFxfCreat | (truncate ? proto::kFxfTrunc : 0);
    auto opened = e.request([&](uint32_t id) { return proto::open_packet(id, path, flags); });
    if (!opened) return std::unexpected(step_error("sftp open(w)", opened.error()));
    const auto* h = std::get_if<proto::Handle>(&*opened);
    if (h == nullptr) return std::unexpected(step_error("sftp open(w)", unexpected_text(*opened)));
    auto w = std::make_unique<WriteBehind>();
    w->path = path;
    w->handle = h->handle;
    w->next = offset;
    writing_.push_back(std::move(w));
    it = std::prev(writing_.end());
  }
  WriteBehind& w = **it;
  std::expected<void, SshError> done;
  for (size_t sent = 0; done && sent < data.size();) {
    const auto n = static_cast<uint32_t>(std::min<size_t>(kChunk, data.size() - sent));
    const uint32_t id = e.new_id();
    e.send(id, proto::write_header(id, w.handle, w.next, n), data.subspan(sent, n));
    w.inflight.push_back(id);
    w.next += n;
    sent += n;
    // The window is full: the oldest answer is waited for.
    if (w.inflight.size() > kAhead) {
      const uint32_t oldest = w.inflight.front();
      w.inflight.pop_front();
      if (auto failure = write_failure(e, oldest)) done = abandon(e, w, *failure);
    }
  }
  if (done) {
    e.flush();
    done = finish_writes(w, last);
  }
  if (!done || last) writing_.erase(it);
  return done;
}

namespace {

std::expected<void, SshError> status_step(std::string_view step, std::expected<Engine::Outcome, std::string> r) {
  if (!r) return std::unexpected(step_error(step, r.error()));
  if (!is_ok(*r)) return std::unexpected(step_error(step, unexpected_text(*r)));
  return {};
}

}  // namespace

std::expected<void, SshError> SftpSession::mkdir(const std::string& path) {
  end_read_ahead();
  return status_step("sftp mkdir", engine_->request([&](uint32_t id) { return proto::mkdir_packet(id, path); }));
}

std::expected<void, SshError> SftpSession::remove(const std::string& path, bool is_dir) {
  end_read_ahead();
  return status_step("sftp remove", engine_->request([&](uint32_t id) {
    return proto::path_packet(is_dir ? proto::kRmdir : proto::kRemove, id, path);
  }));
}

std::expected<void, SshError> SftpSession::rename(const std::string& from, const std::string& to) {
  end_read_ahead();
  return status_step("sftp rename",
                     engine_->request([&](uint32_t id) { return proto::rename_packet(id, from, to); }));
}

// Here, where the read-ahead and write-behind states are complete types.
SftpSession::SftpSession() = default;

SftpSession::~SftpSession() {
  // The connection ends first: nothing below waits for the server.
  if (connection_ && connection_->fd() >= 0) ::shutdown(connection_->fd(), SHUT_RDWR);
  engine_.reset();
  connection_.reset();
  runtime_.reset();
}

}  // namespace ssh_bootstrap::sftp
