#include "ssh_bootstrap/sftp.hpp"

#include <fcntl.h>
#include <libssh/libssh.h>
#include <libssh/sftp.h>
#include <locale.h>
#include <sys/socket.h>
#include <wctype.h>

#include <algorithm>
#include <deque>

#include "libssh_util.hpp"
#include "ssh_bootstrap/reply.hpp"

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
  auto put = [&](char32_t c) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  };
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

struct FileCloser {
  void operator()(sftp_file f) const { sftp_close(f); }
};
using FilePtr = std::unique_ptr<sftp_file_struct, FileCloser>;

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

// One SFTP request: its answer must come within kRequestTimeout, or the connection's
// socket is shut and the request fails.
struct SftpSession::Request {
  Request(Runtime& runtime, int fd)
      : runtime_(runtime), fd_(fd), cancel_(std::make_shared<Cancel>(Clock::now() + kRequestTimeout)) {
    if (fd_ >= 0) cancel_->watch(fd_);
    runtime_.arm(cancel_);
  }
  ~Request() {
    runtime_.disarm(cancel_);
    if (fd_ >= 0) cancel_->unwatch(fd_);
  }
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;

  bool timed_out() const { return cancel_->cancelled(); }

  Runtime& runtime_;
  int fd_;
  std::shared_ptr<Cancel> cancel_;
};

namespace {

// "sftp <step>: <diagnostic>" as an Exec error.
SshError step_error(ssh_session s, sftp_session sftp, std::string_view step, bool timed_out) {
  std::string diag;
  if (timed_out) {
    diag = "no answer from the server within 10 s";
  } else {
    diag = detail::ssh_error_text(s);
    const int status = sftp ? sftp_get_error(sftp) : 0;
    if (diag.empty()) diag = "SFTP status " + std::to_string(status);
  }
  return SshError::Exec{std::string(step) + ": " + diag};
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
        auto started = with_watched(conn, *cancel, [&]() -> std::expected<sftp_session, SshError> {
          if (auto a = shell::authenticate_noninteractive(conn, p.user, p.auth); !a) return std::unexpected(a.error());
          ssh_channel ch = ssh_channel_new(s);
          if (ch == nullptr || ssh_channel_open_session(ch) != SSH_OK) {
            SshError e = SshError::Exec{detail::ssh_error_text(s)};
            if (ch) ssh_channel_free(ch);
            return std::unexpected(e);
          }
          if (ssh_channel_request_subsystem(ch, "sftp") != SSH_OK) {
            // A refused subsystem leaves nothing to start the protocol on.
            const bool refused = ssh_get_error_code(s) == SSH_REQUEST_DENIED && ssh_is_connected(s);
            SshError e = SshError::Exec{(refused ? "sftp: " : "") + detail::ssh_error_text(s)};
            ssh_channel_free(ch);
            return std::unexpected(e);
          }
          sftp_session sftp = sftp_new_channel(s, ch);
          if (sftp == nullptr) {
            ssh_channel_free(ch);
            return std::unexpected(SshError::Exec{"sftp: " + detail::ssh_error_text(s)});
          }
          if (sftp_init(sftp) != SSH_OK) {
            SshError e = SshError::Exec{"sftp: " + detail::ssh_error_text(s)};
            sftp_free(sftp);
            return std::unexpected(e);
          }
          return sftp;
        });
        if (!started) return std::unexpected(started.error());
        session->sftp_ = *started;
        session->connection_.emplace(std::move(conn));
        return true;
      });
  if (!r) return std::unexpected(r.error());
  session->runtime_ = std::move(*rt);
  return session;
}

SftpSession::~SftpSession() {
  // The connection ends first, so that nothing below waits for the server.
  if (connection_ && connection_->fd() >= 0) ::shutdown(connection_->fd(), SHUT_RDWR);
  if (sftp_ != nullptr) sftp_free(sftp_);
  connection_.reset();
  runtime_.reset();
}

std::expected<std::vector<DirEntry>, SshError> SftpSession::list(const std::string& path) {
  ssh_session s = connection_->session();
  std::vector<DirEntry> entries;
  sftp_dir dir = nullptr;
  {
    Request req(*runtime_, connection_->fd());
    dir = sftp_opendir(sftp_, path.c_str());
    if (dir == nullptr) return std::unexpected(step_error(s, sftp_, "sftp readdir", req.timed_out()));
  }
  std::optional<SshError> failure;
  while (true) {
    Request req(*runtime_, connection_->fd());
    sftp_attributes a = sftp_readdir(sftp_, dir);
    if (a == nullptr) {
      if (!sftp_dir_eof(dir)) failure = step_error(s, sftp_, "sftp readdir", req.timed_out());
      break;
    }
    DirEntry e;
    e.name = utf8_lossy(a->name ? a->name : "");
    e.size = (a->flags & SSH_FILEXFER_ATTR_SIZE) ? a->size : 0;
    e.is_dir = (a->flags & SSH_FILEXFER_ATTR_PERMISSIONS) && (a->permissions & 0xF000) == 0x4000;
    entries.push_back(std::move(e));
    sftp_attributes_free(a);
  }
  {
    Request req(*runtime_, connection_->fd());
    sftp_closedir(dir);
  }
  if (failure) return std::unexpected(*failure);
  sort_listing(entries);
  return entries;
}

std::expected<uint64_t, SshError> SftpSession::stat(const std::string& path) {
  Request req(*runtime_, connection_->fd());
  sftp_attributes a = sftp_stat(sftp_, path.c_str());
  if (a == nullptr) return std::unexpected(step_error(connection_->session(), sftp_, "sftp stat", req.timed_out()));
  const uint64_t size = (a->flags & SSH_FILEXFER_ATTR_SIZE) ? a->size : 0;
  sftp_attributes_free(a);
  return size;
}

std::expected<std::vector<uint8_t>, SshError> SftpSession::read_range(const std::string& path, uint64_t offset,
                                                                      uint64_t length) {
  ssh_session s = connection_->session();
  FilePtr file;
  {
    Request req(*runtime_, connection_->fd());
    file.reset(sftp_open(sftp_, path.c_str(), O_RDONLY, 0));
    if (!file) return std::unexpected(step_error(s, sftp_, "sftp open", req.timed_out()));
  }
  // Reads are kept in flight several at a time; each answer lands at the end of the
  // buffer, which grows only by what arrived. A short answer (or an error) stops the
  // pipeline: the answers still outstanding are taken and dropped, and reading goes on
  // from the first byte not yet received.
  struct Outstanding {
    uint64_t offset;
    uint32_t length;
    int id;
  };
  std::deque<Outstanding> inflight;
  std::vector<uint8_t> out;
  std::vector<uint8_t> chunk(kChunk);
  const uint64_t end = length > UINT64_MAX - offset ? UINT64_MAX : offset + length;
  uint64_t next = offset;  // first byte not yet requested
  bool eof = false;
  std::optional<SshError> failure;

  auto drain_inflight = [&] {
    while (!inflight.empty()) {
      Request req(*runtime_, connection_->fd());
      sftp_seek64(file.get(), next);  // also clears libssh's end-of-file mark, so the answer is taken
      (void)sftp_async_read(file.get(), chunk.data(), inflight.front().length, inflight.front().id);
      inflight.pop_front();
      if (req.timed_out()) break;
    }
    inflight.clear();
  };

  while (!failure && !eof && (offset + out.size() < end || !inflight.empty())) {
    while (inflight.size() < kReadsInFlight && next < end) {
      const auto n = static_cast<uint32_t>(std::min<uint64_t>(kChunk, end - next));
      sftp_seek64(file.get(), next);
      const int id = sftp_async_read_begin(file.get(), n);
      if (id < 0) {
        failure = step_error(s, sftp_, "sftp read", false);
        break;
      }
      inflight.push_back({next, n, id});
      next += n;
    }
    if (failure || inflight.empty()) break;
    const Outstanding head = inflight.front();
    inflight.pop_front();
    int n;
    {
      Request req(*runtime_, connection_->fd());
      sftp_seek64(file.get(), next);
      n = sftp_async_read(file.get(), chunk.data(), head.length, head.id);
      if (n < 0) {
        failure = step_error(s, sftp_, "sftp read", req.timed_out());
        if (req.timed_out()) inflight.clear();
        break;
      }
    }
    if (n == 0) {
      eof = true;
      break;
    }
    out.insert(out.end(), chunk.begin(), chunk.begin() + n);
    if (static_cast<uint32_t>(n) < head.length) {
      drain_inflight();
      next = offset + out.size();
    }
  }
  drain_inflight();
  {
    Request req(*runtime_, connection_->fd());
    file.reset();  // a failure to close is not reported
  }
  if (failure) return std::unexpected(*failure);
  return out;
}

std::expected<void, SshError> SftpSession::write(const std::string& path, uint64_t offset,
                                                 std::span<const uint8_t> data, bool truncate) {
  ssh_session s = connection_->session();
  FilePtr file;
  {
    Request req(*runtime_, connection_->fd());
    file.reset(sftp_open(sftp_, path.c_str(), O_WRONLY | O_CREAT | (truncate ? O_TRUNC : 0), kFileMode));
    if (!file) return std::unexpected(step_error(s, sftp_, "sftp open(w)", req.timed_out()));
  }
  if (offset != 0) sftp_seek64(file.get(), offset);
  for (size_t done = 0; done < data.size();) {
    const size_t n = std::min<size_t>(kChunk, data.size() - done);
    Request req(*runtime_, connection_->fd());
    const ssize_t w = sftp_write(file.get(), data.data() + done, n);
    if (w <= 0) {
      auto e = step_error(s, sftp_, "sftp write", req.timed_out());
      Request close_req(*runtime_, connection_->fd());
      file.reset();
      return std::unexpected(e);
    }
    done += static_cast<size_t>(w);
  }
  Request req(*runtime_, connection_->fd());
  if (sftp_close(file.release()) != SSH_OK)
    return std::unexpected(step_error(s, sftp_, "sftp flush", req.timed_out()));
  return {};
}

std::expected<void, SshError> SftpSession::mkdir(const std::string& path) {
  Request req(*runtime_, connection_->fd());
  if (sftp_mkdir(sftp_, path.c_str(), kDirMode) != SSH_OK)
    return std::unexpected(step_error(connection_->session(), sftp_, "sftp mkdir", req.timed_out()));
  return {};
}

std::expected<void, SshError> SftpSession::remove(const std::string& path, bool is_dir) {
  Request req(*runtime_, connection_->fd());
  const int rc = is_dir ? sftp_rmdir(sftp_, path.c_str()) : sftp_unlink(sftp_, path.c_str());
  if (rc != SSH_OK)
    return std::unexpected(step_error(connection_->session(), sftp_, "sftp remove", req.timed_out()));
  return {};
}

std::expected<void, SshError> SftpSession::rename(const std::string& from, const std::string& to) {
  Request req(*runtime_, connection_->fd());
  if (sftp_rename(sftp_, from.c_str(), to.c_str()) != SSH_OK)
    return std::unexpected(step_error(connection_->session(), sftp_, "sftp rename", req.timed_out()));
  return {};
}

}  // namespace ssh_bootstrap::sftp
