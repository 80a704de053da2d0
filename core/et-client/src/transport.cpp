/*
 * Provides the TCP socket and the encrypted packet layer on top of it. dial resolves a host and
 * connects to the first address that answers; EtTransport then seals each outgoing packet, numbers
 * it and keeps a copy before sending it. Incoming bytes pass through the assembler and come out as
 * decrypted packets. The two sequence counters and the backup let a reconnect work out which
 * packets the peer missed, while packets received in the catch-up wait in pending and are handed
 * out before anything is read from the socket.
 */
#include "et_client/transport.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace et_client::transport {
namespace {

constexpr int kConnectTimeoutMs = 5000;

// A blocking send or recv whose socket timeout runs out fails with EAGAIN, so that is reported as
// a timeout like ETIMEDOUT.
IoError socket_error(int err) {
  IoError e = IoError::os(err);
  if (err == EAGAIN || err == EWOULDBLOCK || err == ETIMEDOUT) e.kind = IoError::Kind::TimedOut;
  return e;
}

// send may accept only part of the bytes, so the loop goes on from the offset reached.
// MSG_NOSIGNAL makes a broken connection return an error instead of raising SIGPIPE, which would
// by default end the process.
std::expected<void, IoError> send_all(int fd, std::span<const uint8_t> bytes, int flags) {
  size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + off, bytes.size() - off, flags | MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(socket_error(errno));
    }
    off += static_cast<size_t>(n);
  }
  return {};
}

// One connection attempt to one address, bounded by the connect timeout.
std::expected<Socket, IoError> connect_one(const addrinfo* ai) {
  // Non-blocking, so that connect returns at once and poll can bound the wait.
  Socket s(::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol));
  if (!s.valid()) return std::unexpected(IoError::os(errno));
  int rc = ::connect(s.fd(), ai->ai_addr, ai->ai_addrlen);
  int err = rc == 0 ? 0 : errno;
  if (err == EINPROGRESS) {
    pollfd p{s.fd(), POLLOUT, 0};
    int n;
    do {
      n = ::poll(&p, 1, kConnectTimeoutMs);
    } while (n < 0 && errno == EINTR);
    if (n == 0) return std::unexpected(socket_error(ETIMEDOUT));
    if (n < 0) return std::unexpected(IoError::os(errno));
    // A writable socket only says that the attempt is over; SO_ERROR tells whether it succeeded,
    // and overwrites the EINPROGRESS held in err.
    socklen_t len = sizeof err;
    ::getsockopt(s.fd(), SOL_SOCKET, SO_ERROR, &err, &len);
  }
  if (err != 0) return std::unexpected(socket_error(err));
  // Back to blocking mode, which SocketStream and send_all rely on: they treat EAGAIN as a
  // failure. try_read_packet asks for non-blocking reads call by call.
  int flags = ::fcntl(s.fd(), F_GETFL);
  ::fcntl(s.fd(), F_SETFL, flags & ~O_NONBLOCK);
  return s;
}

}  // namespace

Socket& Socket::operator=(Socket&& o) noexcept {
  if (this != &o) {
    reset();
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

// Setting the descriptor to -1 makes a second reset harmless, where closing the same number twice
// could hit a descriptor opened in between.
void Socket::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// Ends the connection in both directions but keeps the descriptor open, so its number cannot be
// reused yet.
void Socket::shutdown_both() const {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

void Socket::set_nodelay() const {
  int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

void Socket::set_read_timeout(int ms) const {
  // Splits milliseconds into seconds and microseconds: 150 gives 0 s and 150000 us, 10000 gives 10
  // s and 0 us. Zero means no timeout.
  timeval tv{ms / 1000, (ms % 1000) * 1000};
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

// A result of 0 for a non-empty buffer means that the peer has closed its side; it is not reported
// as an error here.
std::expected<size_t, IoError> SocketStream::read_some(std::span<uint8_t> buf) {
  while (true) {
    ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return std::unexpected(socket_error(errno));
  }
}

std::expected<void, IoError> SocketStream::write_all(std::span<const uint8_t> bytes) {
  return send_all(fd_, bytes, 0);
}

std::expected<Socket, IoError> dial(const std::string& host, uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  const std::string service = std::to_string(port);
  int gai = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
  if (gai != 0) {
    // Saved at once, before another call can change errno. It has meaning only for EAI_SYSTEM;
    // other results are getaddrinfo's own codes and are turned into text.
    int err = errno;
    if (gai == EAI_SYSTEM) return std::unexpected(IoError::os(err));
    return std::unexpected(IoError{IoError::Kind::Os, ::gai_strerror(gai), 0});
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> guard(list, &::freeaddrinfo);
  return connect_first(list);
}

// Tries the addresses in list order, one after another, each with its own connect timeout. If all
// fail, the error of the last one is returned.
std::expected<Socket, IoError> connect_first(const addrinfo* list) {
  std::expected<Socket, IoError> last = std::unexpected(IoError{IoError::Kind::Os, "no addresses to dial", 0});
  for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    last = connect_one(ai);
    if (last) return last;
  }
  return last;
}

std::expected<EtTransport, EtError> EtTransport::create(std::string host, uint16_t port, std::string client_id,
                                                        std::string passkey, Socket stream) {
  // Both directions use the same passkey but separate crypto objects, each created with its own
  // direction constant.
  auto writer = crypto::EtCrypto::create(passkey, crypto::kClientToServer);
  if (!writer) return std::unexpected(EtError(writer.error()));
  auto reader = crypto::EtCrypto::create(passkey, crypto::kServerToClient);
  if (!reader) return std::unexpected(EtError(reader.error()));
  EtTransport t(std::move(*writer), std::move(*reader));
  t.host = std::move(host);
  t.port = port;
  t.client_id = std::move(client_id);
  t.passkey = std::move(passkey);
  t.stream = std::move(stream);
  return t;
}

// Sets both waits: read_timeout_ms bounds the poll in try_read_packet, the socket option bounds
// blocking reads.
void EtTransport::set_read_timeout(int ms) {
  read_timeout_ms = ms;
  stream.set_read_timeout(ms);
}

// The stored form is a flag byte of 1 for encrypted, the header byte, then the ciphertext with its
// MAC. The packet is counted and backed up before the send, so one whose send fails can still be
// replayed after a reconnect, as the same sealed bytes.
std::expected<void, EtError> EtTransport::write_packet(uint8_t header, std::span<const uint8_t> plaintext) {
  StoredPacket stored(2 + plaintext.size() + crypto::kMacBytes);
  stored[0] = 1;
  stored[1] = header;
  writer_crypto.encrypt_into(plaintext, stored.data() + 2);
  const uint64_t sealed = stored.size() - 2;

  writer_sequence += 1;
  backup_bytes += stored.size();
  backup.push_front(std::move(stored));
  // The oldest packets go first, and the newest always stays, even if it alone exceeds the limit,
  // because it is sent from the backup below.
  while (backup_bytes > kBackupLimit && backup.size() >= 2) {
    backup_bytes -= backup.back().size();
    backup.pop_back();
  }
  // The bound is 2^32 - 3: with the two leading bytes added, the length still fits the 32-bit
  // prefix.
  if (sealed > 4294967293ULL) return std::unexpected(EtError(IoError::invalid_data("packet too large")));

  const StoredPacket& s = backup.front();
  // The prefix is big-endian and does not count itself: a packet of 300 bytes is announced as 0,
  // 0, 1, 44.
  const uint32_t n = static_cast<uint32_t>(s.size());
  const uint8_t len[4] = {static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16), static_cast<uint8_t>(n >> 8),
                          static_cast<uint8_t>(n)};
  // MSG_MORE lets the kernel send the length and the packet in one segment.
  if (auto r = send_all(stream.fd(), len, MSG_MORE); !r) return std::unexpected(EtError(r.error()));
  if (auto r = send_all(stream.fd(), s, 0); !r) return std::unexpected(EtError(r.error()));
  return {};
}

std::expected<framing::Packet, EtError> EtTransport::finish_frame(framing::Packet packet) {
  if (auto r = decrypt_in_place(packet); !r) return std::unexpected(r.error());
  return packet;
}

// Hands out caught-up packets first, then frames already assembled, and only then reads, with at
// most one chunk taken per call. This keeps packets in the order they were sent. An empty result
// means that no whole packet is there yet.
std::expected<std::optional<framing::Packet>, EtError> EtTransport::try_read_packet() {
  if (!pending.empty()) {
    StoredPacket stored = std::move(pending.front());
    pending.pop_front();
    if (stored.size() < 2) return std::unexpected(EtError(IoError::invalid_data("packet shorter than 2-byte header")));
    framing::Packet p;
    p.header = stored[1];
    std::span<const uint8_t> payload = std::span<const uint8_t>(stored).subspan(2);
    // These entries are in the form write_packet stores, so a zero flag byte means the payload is
    // plain and is copied as it is. reader_sequence is left alone, as the reconnect has already
    // counted them.
    if (stored[0] != 0) {
      auto plain = reader_crypto.decrypt(payload);
      if (!plain) return std::unexpected(EtError(plain.error()));
      p.payload = std::move(*plain);
    } else {
      p.payload.assign(payload.begin(), payload.end());
    }
    return p;
  }

  auto taken = assembler.try_take();
  if (!taken) return std::unexpected(EtError(taken.error()));
  if (*taken) return finish_frame(std::move(**taken));

  // Read at once when bytes are waiting; otherwise wait for the socket, the read
  // timeout or the wake descriptor, whichever comes first.
  uint8_t buf[kReadChunk];
  ssize_t got = ::recv(stream.fd(), buf, sizeof buf, MSG_DONTWAIT);
  if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
    pollfd fds[2] = {{stream.fd(), POLLIN, 0}, {wake_fd, POLLIN, 0}};
    int n = ::poll(fds, wake_fd >= 0 ? 2 : 1, read_timeout_ms);
    if (n < 0) {
      if (errno == EINTR) return std::nullopt;
      return std::unexpected(EtError(IoError::os(errno)));
    }
    if (wake_fd >= 0 && (fds[1].revents & POLLIN) != 0) {
      uint64_t count;
      // Resets the eventfd so that the next poll does not return at once for the same wake.
      [[maybe_unused]] ssize_t r = ::read(wake_fd, &count, sizeof count);
    }
    // Hang-up and error also lead to the recv, which then reports the end of the stream or the
    // actual error.
    if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) == 0) return std::nullopt;
    got = ::recv(stream.fd(), buf, sizeof buf, MSG_DONTWAIT);
  }
  if (got < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return std::nullopt;
    return std::unexpected(EtError(IoError::os(errno)));
  }
  if (got == 0) return std::unexpected(EtError(IoError::unexpected_eof("server closed the connection")));
  assembler.append(std::span<const uint8_t>(buf, static_cast<size_t>(got)));
  taken = assembler.try_take();
  if (!taken) return std::unexpected(EtError(taken.error()));
  if (*taken) return finish_frame(std::move(**taken));
  return std::nullopt;
}

// Counts every packet taken from the socket, encrypted or not, but only after decryption has
// succeeded. A reconnect reports this count to the server.
std::expected<void, EtError> EtTransport::decrypt_in_place(framing::Packet& packet) {
  if (packet.encrypted) {
    if (auto r = reader_crypto.decrypt_in_place(packet.payload); !r) return std::unexpected(EtError(r.error()));
    packet.encrypted = false;
  }
  reader_sequence += 1;
  return {};
}

// With writer_sequence 10 and a peer that has read 7, it is 3 behind and gets packets 8, 9 and 10.
// A peer ahead of us, or further behind than the backup reaches, is an error, since the gap cannot
// be filled.
std::expected<std::vector<StoredPacket>, EtError> EtTransport::recover_backup_for_peer(
    uint64_t peer_reader_sequence) const {
  const uint64_t p = peer_reader_sequence;
  if (writer_sequence < p) {
    return std::unexpected(EtError(EtError::RecoverInconsistent{"peer reports reader_sequence " + std::to_string(p) +
                                                                " ahead of our writer_sequence " +
                                                                std::to_string(writer_sequence)}));
  }
  const uint64_t behind = writer_sequence - p;
  if (behind == 0) return std::vector<StoredPacket>{};
  if (behind > backup.size()) {
    return std::unexpected(EtError(EtError::RecoverInconsistent{"peer is " + std::to_string(behind) +
                                                                " packets behind but only " +
                                                                std::to_string(backup.size()) + " are backed up"}));
  }
  std::vector<StoredPacket> out;
  out.reserve(static_cast<size_t>(behind));
  // The newest packet is at the front of the backup, so counting down from behind - 1 to 0 yields
  // the oldest missing one first; in the example the indexes are 2, 1, 0.
  for (uint64_t i = behind; i-- > 0;) out.push_back(backup[static_cast<size_t>(i)]);
  return out;
}

}  // namespace et_client::transport
