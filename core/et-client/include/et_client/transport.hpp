#pragma once
// One Eternal Terminal connection seen from the client: the TCP socket, the frame
// assembler, the two packet ciphers, the two sequence counters, the backup of sent
// packets (for resending after a reconnection) and the packets received in a catch-up.
// Used by one thread at a time; no locking of its own.
#include <cstdint>
#include <deque>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "et_client/crypto.hpp"
#include "et_client/error.hpp"
#include "et_client/framing.hpp"

struct addrinfo;

namespace et_client::transport {

// Flag byte, header byte and the payload as it went over the wire (a packet frame
// without its 4-byte length).
using StoredPacket = std::vector<uint8_t>;

// Sent packets kept for resending, at most this many bytes (the newest is always kept).
inline constexpr uint64_t kBackupLimit = 67108864;
// One socket read.
inline constexpr size_t kReadChunk = 16384;

// An owned socket descriptor.
class Socket {
 public:
  Socket() = default;
  explicit Socket(int fd) : fd_(fd) {}
  Socket(Socket&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Socket& operator=(Socket&& o) noexcept;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket() { reset(); }

  int fd() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  void reset();
  // Both directions; the outcome is not looked at.
  void shutdown_both() const;
  void set_nodelay() const;
  // SO_RCVTIMEO in milliseconds.
  void set_read_timeout(int ms) const;

 private:
  int fd_ = -1;
};

// Blocking reads and writes on a socket descriptor; a read that outlasts the read
// timeout fails with the system's would-block text (kind TimedOut).
class SocketStream final : public framing::Stream {
 public:
  explicit SocketStream(int fd) : fd_(fd) {}
  std::expected<size_t, IoError> read_some(std::span<uint8_t> buf) override;
  std::expected<void, IoError> write_all(std::span<const uint8_t> bytes) override;

 private:
  int fd_;
};

// Resolves host and port and connects to each address in turn (5 s each); the first
// connection made, the last attempt's error, the resolver's error, or "no addresses
// to dial".
std::expected<Socket, IoError> dial(const std::string& host, uint16_t port);
// The connecting half of dial: each address of a resolver list in turn.
std::expected<Socket, IoError> connect_first(const struct addrinfo* list);

struct EtTransport {
  // Built once the connect exchange has succeeded: empty queues, counters at 0, fresh
  // ciphers (KeyLength when the passkey is not 32 bytes).
  static std::expected<EtTransport, EtError> create(std::string host, uint16_t port, std::string client_id,
                                                    std::string passkey, Socket stream);

  framing::FrameAssembler assembler;
  std::deque<StoredPacket> backup;   // newest at the front
  std::deque<StoredPacket> pending;  // catch-up packets not yet handed out, oldest first
  std::string host;
  std::string client_id;
  std::string passkey;
  crypto::EtCrypto writer_crypto;
  crypto::EtCrypto reader_crypto;
  uint64_t reader_sequence = 0;
  uint64_t writer_sequence = 0;
  uint64_t backup_bytes = 0;
  Socket stream;
  uint16_t port = 0;

  // How long a read waits for the socket, and a descriptor (an eventfd) whose
  // readiness ends that wait early; it is drained when it ends a wait.
  int read_timeout_ms = 10000;
  int wake_fd = -1;

  // Sets both the socket's read timeout and the wait of try_read_packet.
  void set_read_timeout(int ms);

  // Seals, counts and backs up the packet, then writes its length and the stored
  // packet. A packet whose write fails stays counted and backed up.
  std::expected<void, EtError> write_packet(uint8_t header, std::span<const uint8_t> plaintext);

  // The next packet (catch-up packets first), opened; nothing when the read wait ended
  // without a complete frame. At most one socket read per call.
  std::expected<std::optional<framing::Packet>, EtError> try_read_packet();

  // Opens the payload when flagged, then counts the packet as received.
  std::expected<void, EtError> decrypt_in_place(framing::Packet& packet);

  // The stored packets the peer lacks, oldest first, when it has received `peer_reader_sequence`.
  std::expected<std::vector<StoredPacket>, EtError> recover_backup_for_peer(uint64_t peer_reader_sequence) const;

 private:
  EtTransport(crypto::EtCrypto writer, crypto::EtCrypto reader)
      : writer_crypto(std::move(writer)), reader_crypto(std::move(reader)) {}
  std::expected<framing::Packet, EtError> finish_frame(framing::Packet packet);
};

}  // namespace et_client::transport
