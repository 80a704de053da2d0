// The transport over a socket pair: packet layout, sequence counters, the backup and
// its limit, catch-up packets, reads and their wait.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sodium.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "et_client/transport.hpp"

using namespace et_client;
using namespace et_client::transport;

namespace {

// Exactly 32 bytes, the key size of secretbox. The transport and seal_n share it, so each can
// check what the other sealed.
const std::string kTransportKey = "abcdefghijklmnopqrstuvwxyz012345";

// The transport under test and the raw descriptor of the other end, which plays the server.
// Nothing here closes peer; each test does that itself.
struct Pair {
  EtTransport t;
  int peer;
};

// Connects the transport to a local socket pair, so no network or server is needed. The checks are
// EXPECT because the fatal ASSERT macros cannot be used in a function that returns a value.
Pair make_pair() {
  int sv[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  auto t = EtTransport::create("host", 1, "XXXclient0123456", kTransportKey, Socket(sv[0]));
  EXPECT_TRUE(t);
  return Pair{std::move(*t), sv[1]};
}

// Seals the way one side of the protocol would, independently of the transport's own code: n goes
// little-endian into the first eight nonce bytes and the direction into the last. Direction 0 is
// for packets the transport writes, 1 for packets it reads.
std::vector<uint8_t> seal_n(const std::vector<uint8_t>& plain, uint64_t n, uint8_t direction) {
  std::array<uint8_t, 24> nonce{};
  for (int i = 0; i < 8; ++i) nonce[i] = static_cast<uint8_t>(n >> (8 * i));
  nonce[23] = direction;
  // The authenticator adds 16 bytes in front of the ciphertext.
  std::vector<uint8_t> out(plain.size() + 16);
  crypto_secretbox_easy(out.data(), plain.data(), plain.size(), nonce.data(),
                        reinterpret_cast<const uint8_t*>(kTransportKey.data()));
  return out;
}

// The form in which packets are kept in the backup and in pending: flag, header, payload, without
// the length prefix that send_frame adds.
std::vector<uint8_t> stored_packet(uint8_t flag, uint8_t header, const std::vector<uint8_t>& payload) {
  std::vector<uint8_t> s = {flag, header};
  s.insert(s.end(), payload.begin(), payload.end());
  return s;
}

void send_frame(int fd, const std::vector<uint8_t>& stored) {
  // The prefix counts the flag and header bytes as well as the payload, but not its own four
  // bytes.
  uint32_t n = static_cast<uint32_t>(stored.size());
  std::vector<uint8_t> f = {static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16), static_cast<uint8_t>(n >> 8),
                            static_cast<uint8_t>(n)};
  f.insert(f.end(), stored.begin(), stored.end());
  // A failed assertion here only leaves this helper; the calling test goes on.
  ASSERT_EQ(::send(fd, f.data(), f.size(), MSG_NOSIGNAL), static_cast<ssize_t>(f.size()));
}

// A stream socket may deliver fewer bytes than asked for, hence the loop. At end of stream or on
// an error the result is shorter than n, and the caller's comparison fails.
std::vector<uint8_t> recv_exact(int fd, size_t n) {
  std::vector<uint8_t> b(n);
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::recv(fd, b.data() + got, n - got, 0);
    if (r <= 0) break;
    got += static_cast<size_t>(r);
  }
  b.resize(got);
  return b;
}

// Reads packets until one comes out (the wait is bounded by the read timeout).
std::expected<std::optional<framing::Packet>, EtError> read_one(EtTransport& t) {
  // An empty result only means that no whole packet is there yet, so it is retried up to 50 times;
  // a packet or an error ends the loop at once.
  for (int i = 0; i < 50; ++i) {
    auto r = t.try_read_packet();
    if (!r || *r) return r;
  }
  return std::optional<framing::Packet>{};
}

}  // namespace

TEST(EtTransportTest, WritesSealedPacketsAndRecoversTheBackup) {
  auto [t, peer] = make_pair();
  for (uint8_t i = 1; i <= 3; ++i) ASSERT_TRUE(t.write_packet(i, std::vector<uint8_t>{i, i}));
  EXPECT_EQ(t.writer_sequence, 3u);
  EXPECT_EQ(t.backup.size(), 3u);
  // Each plaintext of 2 bytes becomes 18 sealed bytes plus flag and header, 20 in all. The length
  // prefix is not counted.
  EXPECT_EQ(t.backup_bytes, 3u * 20);
  for (uint8_t i = 1; i <= 3; ++i) {
    // 4 bytes of length and the 20 stored bytes.
    auto f = recv_exact(peer, 24);
    auto want = stored_packet(1, i, seal_n({i, i}, i, 0));
    EXPECT_EQ(std::vector<uint8_t>(f.begin(), f.begin() + 4), (std::vector<uint8_t>{0, 0, 0, 20}));
    EXPECT_EQ(std::vector<uint8_t>(f.begin() + 4, f.end()), want);
  }
  // A peer that has seen all three packets needs nothing. The request leaves the backup whole,
  // since the next one still gets packets 2 and 3, oldest first.
  EXPECT_EQ(t.recover_backup_for_peer(3).value(), std::vector<StoredPacket>{});
  auto lost = t.recover_backup_for_peer(1).value();
  ASSERT_EQ(lost.size(), 2u);
  EXPECT_EQ(lost[0], stored_packet(1, 2, seal_n({2, 2}, 2, 0)));
  EXPECT_EQ(lost[1], stored_packet(1, 3, seal_n({3, 3}, 3, 0)));
  // The peer cannot have read more packets than were written, so this is an error and not an empty
  // result.
  EXPECT_EQ(t.recover_backup_for_peer(4).error().display(),
            "recover exchange inconsistent: peer reports reader_sequence 4 ahead of our writer_sequence 3");
  ::close(peer);
}

// With the peer closed every write reports an I/O error, yet the packet has already been numbered
// and backed up, so it can be resent after a reconnect. Stored size is the plaintext plus 18: 16
// for the authenticator, 2 for flag and header.
TEST(EtTransportTest, FailedWritesCountAndTheBackupKeepsSixtyFourMebibytes) {
  auto [t, peer] = make_pair();
  ::close(peer);
  auto write = [&](size_t plain) {
    auto r = t.write_packet(1, std::vector<uint8_t>(plain, 0x5a));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is<EtError::Io>()) << r.error().display();
  };
  write(10);                        // A: 28 stored bytes
  // With A's 28 bytes the total would be limit + 8, so the oldest packet is dropped.
  write(kBackupLimit - 20 - 18);    // B: limit - 20 stored; A goes
  EXPECT_EQ(t.backup.size(), 1u);
  write(0);                         // C: 18 more, still within the limit: both kept
  EXPECT_EQ(t.backup.size(), 2u);
  EXPECT_EQ(t.backup_bytes, kBackupLimit - 2);
  // The total would reach limit + 16; dropping B alone is enough and leaves C and D at 18 bytes
  // each.
  write(0);                         // D: over the limit: B goes
  EXPECT_EQ(t.backup.size(), 2u);
  EXPECT_EQ(t.backup_bytes, 36u);
  // The newest packet is never dropped, whatever its size, so the backup may exceed the limit by a
  // single packet.
  write(kBackupLimit + 1);          // E: larger than the limit alone: kept, all others go
  EXPECT_EQ(t.backup.size(), 1u);
  EXPECT_EQ(t.backup_bytes, kBackupLimit + 1 + 18);
  EXPECT_EQ(t.writer_sequence, 5u);
  // Five packets were written, so a peer at 4 lacks one, which is E. A peer at 2 lacks three, and
  // a gap is reported rather than resending only part of them.
  EXPECT_EQ(t.recover_backup_for_peer(4).value().size(), 1u);
  EXPECT_EQ(t.recover_backup_for_peer(2).error().display(),
            "recover exchange inconsistent: peer is 3 packets behind but only 1 are backed up");
}

TEST(EtTransportTest, CatchUpPacketsComeFirstAndCountedOnce) {
  auto [t, peer] = make_pair();
  t.read_timeout_ms = 2000;
  // The pending packets take nonces 1 and 2, so the socket packet sealed with 3 opens only if both
  // were decrypted before it.
  t.pending.push_back(stored_packet(1, 1, seal_n({'a'}, 1, 1)));
  t.pending.push_back(stored_packet(1, 1, seal_n({'b'}, 2, 1)));
  t.reader_sequence = 2;  // counted when the catch-up arrived
  send_frame(peer, stored_packet(1, 1, seal_n({'c'}, 3, 1)));
  // A plaintext frame is returned as it is, counts, and uses no nonce.
  send_frame(peer, stored_packet(0, 1, {'d'}));
  // Nonce 4 although it is the fifth packet, because the plaintext frame before it used none. From
  // there on reader_sequence and the nonce counter differ.
  send_frame(peer, stored_packet(1, 0, seal_n({}, 4, 1)));
  const std::vector<std::pair<uint8_t, std::vector<uint8_t>>> want = {
      {1, {'a'}}, {1, {'b'}}, {1, {'c'}}, {1, {'d'}}, {0, {}}};
  // The count stays at 2 while pending drains, then rises by one for each frame from the socket,
  // sealed or not.
  const uint64_t sequences[] = {2, 2, 3, 4, 5};
  for (size_t i = 0; i < want.size(); ++i) {
    auto p = read_one(t);
    ASSERT_TRUE(p) << p.error().display();
    ASSERT_TRUE(*p);
    EXPECT_EQ((*p)->header, want[i].first);
    EXPECT_EQ((*p)->payload, want[i].second);
    // The flag is cleared once the payload has been opened, so callers see plaintext packets in
    // either case.
    EXPECT_FALSE((*p)->encrypted);
    EXPECT_EQ(t.reader_sequence, sequences[i]);
  }
  ::close(peer);
}

TEST(EtTransportTest, ReadFailures) {
  {
    auto [t, peer] = make_pair();
    t.read_timeout_ms = 2000;
    ::close(peer);
    auto r = read_one(t);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "io: server closed the connection");
  }
  {
    auto [t, peer] = make_pair();
    t.read_timeout_ms = 2000;
    auto sealed = seal_n({'x'}, 1, 1);
    // Byte 5 lies within the authenticator, which fills the first 16 bytes.
    sealed[5] ^= 1;
    send_frame(peer, stored_packet(1, 1, sealed));
    // The damaged packet fails; the reader nonce moved on, so packet 2 opens.
    send_frame(peer, stored_packet(1, 1, seal_n({'y'}, 2, 1)));
    auto r = read_one(t);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "crypto: secretbox open failed (key/nonce mismatch or corrupt ciphertext)");
    auto next = read_one(t);
    ASSERT_TRUE(next && *next);
    EXPECT_EQ((*next)->payload, std::vector<uint8_t>{'y'});
    ::close(peer);
  }
  {
    auto [t, peer] = make_pair();
    t.read_timeout_ms = 2000;
    // One byte cannot hold flag and header. Being in pending, it is refused before the socket is
    // read.
    t.pending.push_back({1});
    EXPECT_EQ(t.try_read_packet().error().display(), "io: packet shorter than 2-byte header");
    // 0x08000001 is 134217729, or 2^27 + 1. The length is refused from the prefix alone, with no
    // body sent.
    const uint8_t huge[] = {0x08, 0x00, 0x00, 0x01};
    ASSERT_EQ(::send(peer, huge, 4, 0), 4);
    EXPECT_EQ(read_one(t).error().display(), "io: invalid packet length: 134217729");
    ::close(peer);
  }
}

TEST(EtTransportTest, WakeDescriptorEndsTheReadWait) {
  auto [t, peer] = make_pair();
  // Non-blocking, so that the final read of the drained counter returns -1 instead of hanging.
  t.wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  // Ten minutes, so a prompt return can only come from the wake descriptor.
  t.read_timeout_ms = 600000;
  std::thread waker([fd = t.wake_fd] {
    // Gives the main thread time to enter its wait first.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    uint64_t one = 1;
    ASSERT_EQ(::write(fd, &one, sizeof one), 8);
  });
  auto r = t.try_read_packet();
  // Joined before any ASSERT, because returning early with a joinable std::thread would terminate
  // the program.
  waker.join();
  ASSERT_TRUE(r);
  // A wake-up is neither an error nor a packet: the caller gets an empty result and may try again.
  EXPECT_FALSE(*r);
  // The wake-up was consumed.
  uint64_t count;
  EXPECT_EQ(::read(t.wake_fd, &count, sizeof count), -1);
  ::close(t.wake_fd);
  ::close(peer);
}

TEST(EtTransportTest, Dial) {
  // Relies on nothing listening on port 1 of the local machine.
  auto refused = dial("127.0.0.1", 1);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().os_errno, ECONNREFUSED);
  EXPECT_EQ(connect_first(nullptr).error().message, "no addresses to dial");
  // The .invalid domain is reserved and never resolves. The text comes from the resolver and
  // varies by system, so only its presence is checked.
  auto unknown = dial("no-such-host.invalid", 80);
  ASSERT_FALSE(unknown);
  EXPECT_FALSE(unknown.error().message.empty());

  int l = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port stays 0, so bind picks a free one, and getsockname reads it back for the dial below.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(l, 1), 0);
  socklen_t len = sizeof a;
  ::getsockname(l, reinterpret_cast<sockaddr*>(&a), &len);
  // No accept is needed, since the kernel completes the connection from the listen queue. The
  // listener is IPv4 only, so if localhost also gives an IPv6 address, dial has to get past it.
  auto ok = dial("localhost", ntohs(a.sin_port));
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_TRUE(ok->valid());
  ::close(l);
}
