// The UDP driver: one socket per endpoint, read with receive offload and written in
// segmented batches, held back in order while the socket pushes back.
#include <arpa/inet.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <ngtcp2/ngtcp2.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>

#include "brolvane/common/log.hpp"
#include "quic_engine.hpp"

#ifndef UDP_SEGMENT
// Taken when the system headers do not define the option. The value goes straight to the kernel as
// the control message type in send_now, so it has to be the number Linux uses.
#define UDP_SEGMENT 103
#endif
#ifndef UDP_GRO
// Needed twice: as the socket option that make_endpoint switches on, and as the type of the
// control message on_readable looks for.
#define UDP_GRO 104
#endif

namespace logx = brolvane::common::log;

namespace vurn_net {

namespace detail {

namespace {

// Restricts sessions to TLS 1.3, the lowest version QUIC allows, and to the listed ciphers and
// groups. Compatibility mode is off because QUIC does not permit the TLS 1.3 middlebox mode.
// make_endpoint parses the string once and sessions share the result.
constexpr char kPriority[] =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:+AES-128-CCM:"
    "-GROUP-ALL:+GROUP-SECP256R1:+GROUP-X25519:+GROUP-SECP384R1:+GROUP-SECP521R1:%DISABLE_TLS13_COMPAT_MODE";

}  // namespace

// Zeroes the whole storage first, so fields not set here, such as the IPv6 scope and flow label,
// are 0. On return len is the size of the chosen family's structure, not of the storage. The port
// is swapped to network order: 4433 (0x1151) is stored as bytes 11 51.
void to_sockaddr(const SocketAddr& a, sockaddr_storage& ss, socklen_t& len) {
  std::memset(&ss, 0, sizeof ss);
  if (a.ip.v6) {
    auto* s6 = reinterpret_cast<sockaddr_in6*>(&ss);
    s6->sin6_family = AF_INET6;
    s6->sin6_port = htons(a.port);
    std::memcpy(&s6->sin6_addr, a.ip.bytes.data(), 16);
    len = sizeof(sockaddr_in6);
  } else {
    auto* s4 = reinterpret_cast<sockaddr_in*>(&ss);
    s4->sin_family = AF_INET;
    s4->sin_port = htons(a.port);
    std::memcpy(&s4->sin_addr, a.ip.bytes.data(), 4);
    len = sizeof(sockaddr_in);
  }
}

// Treats every family other than AF_INET6 as IPv4, so the caller must pass an address of one of
// these two kinds.
SocketAddr from_sockaddr(const sockaddr* sa) {
  SocketAddr a;
  if (sa->sa_family == AF_INET6) {
    auto* s6 = reinterpret_cast<const sockaddr_in6*>(sa);
    a.ip.v6 = true;
    std::memcpy(a.ip.bytes.data(), &s6->sin6_addr, 16);
    a.port = ntohs(s6->sin6_port);
  } else {
    auto* s4 = reinterpret_cast<const sockaddr_in*>(sa);
    a.ip.v6 = false;
    std::memcpy(a.ip.bytes.data(), &s4->sin_addr, 4);
    a.port = ntohs(s4->sin_port);
  }
  return a;
}

// ---------------------------------------------------------------- endpoint

void EndpointState::start_reading() {
  // Keeps at most one read wait outstanding. The handler holds a reference to the endpoint, which
  // therefore lives at least until the wait ends; closing the socket ends it with an error, and
  // then no new wait is started.
  if (reading || !sock.is_open()) return;
  reading = true;
  auto self = shared_from_this();
  sock.async_wait(asio::ip::udp::socket::wait_read,
                  asio::bind_executor(strand, [self](boost::system::error_code ec) {
                    self->reading = false;
                    if (ec) return;
                    self->on_readable();
                  }));
}

void EndpointState::on_readable() {
  int fd = sock.native_handle();
  // The bound gives other work on the strand a turn under heavy traffic. Nothing is lost by
  // stopping early: if datagrams are still queued, the wait set up at the end fires again at once.
  for (int i = 0; i < 256; ++i) {
    sockaddr_storage from{};
    iovec iov{rxbuf.data(), rxbuf.size()};
    msghdr msg{};
    msg.msg_name = &from;
    msg.msg_namelen = sizeof from;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    alignas(cmsghdr) char ctrl[CMSG_SPACE(sizeof(int))] = {};
    if (gro) {
      msg.msg_control = ctrl;
      msg.msg_controllen = sizeof ctrl;
    }
    ssize_t n = ::recvmsg(fd, &msg, MSG_DONTWAIT);
    if (n < 0) break;
    // With receive offload one read may hold several datagrams of the same sender, all of
    // the size given (the last one may be shorter).
    size_t seg = static_cast<size_t>(n);
    for (cmsghdr* cm = gro ? CMSG_FIRSTHDR(&msg) : nullptr; cm != nullptr; cm = CMSG_NXTHDR(&msg, cm)) {
      if (cm->cmsg_level == SOL_UDP && cm->cmsg_type == UDP_GRO && cm->cmsg_len >= CMSG_LEN(sizeof(int))) {
        int gso_size = 0;
        std::memcpy(&gso_size, CMSG_DATA(cm), sizeof gso_size);
        // Example: n = 3000 with a reported size of 1200 gives datagrams at offsets 0, 1200 and
        // 2400 of 1200, 1200 and 600 bytes. Without the control message seg stays n, one datagram.
        // For an empty datagram n is 0 and the loop below does not run.
        if (gso_size > 0) seg = static_cast<size_t>(gso_size);
      }
    }
    for (size_t off = 0; off < static_cast<size_t>(n); off += seg)
      handle_datagram(rxbuf.data() + off, std::min(seg, static_cast<size_t>(n) - off),
                      reinterpret_cast<sockaddr*>(&from), msg.msg_namelen);
  }
  // Connections that got packets are flushed once after the whole run of reads, so one flush can
  // answer many packets.
  flush_dirty();
  start_reading();
}

void EndpointState::flush_dirty() {
  auto d = std::move(dirty);
  dirty.clear();
  for (auto& c : d) {
    c->in_dirty = false;
    c->flush();
  }
}

void EndpointState::handle_datagram(const uint8_t* data, size_t len, const sockaddr* from, socklen_t fromlen) {
  ngtcp2_version_cid vc;
  // Short-header packets do not carry the length of their connection ID, so the decoder must be
  // told it. That works because the local IDs chosen at connection setup have kScidLen bytes.
  int rv = ngtcp2_pkt_decode_version_cid(&vc, data, len, kScidLen);
  if (rv != 0) return;
  auto it = by_cid.find(cid_key(vc.dcid, vc.dcidlen));
  if (it != by_cid.end()) {
    auto c = it->second;
    c->on_packet(data, len, from, fromlen);
    return;
  }
  if (is_server && !closed && !user_gone) accept_new(data, len, from, fromlen);
}

void EndpointState::accept_new(const uint8_t* data, size_t len, const sockaddr* from, socklen_t fromlen) {
  ngtcp2_pkt_hd hd;
  if (ngtcp2_accept(&hd, data, len) != 0) return;
  auto c = std::make_shared<ConnState>(shared_from_this());
  c->is_server = true;
  std::memcpy(&c->remote, from, fromlen);
  c->remote_len = fromlen;
  if (auto r = c->init_tls(true, nullptr); !r) {
    logx::debug("quic", "incoming connection failed: {}", r.error().to_string());
    return;
  }
  ngtcp2_cid scid;
  scid.datalen = kScidLen;
  gnutls_rnd(GNUTLS_RND_RANDOM, scid.data, scid.datalen);
  ngtcp2_path path{};
  path.local.addr = reinterpret_cast<sockaddr*>(&local);
  path.local.addrlen = local_len;
  path.remote.addr = reinterpret_cast<sockaddr*>(&c->remote);
  path.remote.addrlen = c->remote_len;
  ngtcp2_settings settings;
  fill_settings(settings, cfg);
  ngtcp2_transport_params params;
  fill_params(params, cfg);
  // Has to follow fill_params, which resets the structure to defaults. The client compares this
  // value with the destination ID it first sent.
  params.original_dcid = hd.dcid;
  auto cb = ConnState::callbacks(true);
  int rv = ngtcp2_conn_server_new(&c->conn, &hd.scid, &scid, &path, hd.version, &cb, &settings, &params, nullptr,
                                  c.get());
  if (rv != 0) {
    logx::debug("quic", "incoming connection failed: {}", ngtcp2_strerror(rv));
    return;
  }
  c->setup_common();
  auto k1 = cid_key(hd.dcid.data, hd.dcid.datalen);
  auto k2 = cid_key(scid.data, scid.datalen);
  // The client goes on using the ID it invented (k1) until it has seen ours (k2), so both must
  // lead to this connection. They are also noted in c->cids, from which the map is cleaned when
  // the connection is dropped.
  c->cids.insert(k1);
  c->cids.insert(k2);
  by_cid[k1] = c;
  by_cid[k2] = c;
  conns.insert(c);
  c->on_packet(data, len, from, fromlen);
}

void EndpointState::hold(const uint8_t* data, size_t len, size_t seg, const sockaddr* to, socklen_t tolen) {
  Pending p;
  // Copies the bytes, because callers reuse their buffer for the next batch as soon as this
  // returns.
  p.buf.assign(data, data + len);
  p.seg = seg;
  std::memcpy(&p.to, to, tolen);
  p.tolen = tolen;
  pending_tx.push_back(std::move(p));
}

bool EndpointState::send_batch(const uint8_t* data, size_t len, size_t seg, const sockaddr* to, socklen_t tolen) {
  // With the socket closed the data is discarded and reported as sent; otherwise the caller would
  // start waiting for a writability that cannot come.
  if (!sock.is_open()) return true;
  if (write_blocked) {
    hold(data, len, seg, to, tolen);
    return false;
  }
  return send_now(data, len, seg, to, tolen);
}

// 1 sent (or dropped for good), 0 would block
bool EndpointState::send_now(const uint8_t* data, size_t len, size_t seg, const sockaddr* to, socklen_t tolen) {
  int fd = sock.native_handle();
  // A batch is laid out as equal segments with perhaps a shorter last one: len 3000 and seg 1200
  // become sends of 1200, 1200 and 600 bytes. The inner calls pass seg equal to len, so they do
  // not enter this branch again.
  if (len > seg && !gso) {
    // no segmentation offload: one datagram at a time
    for (size_t off = 0; off < len; off += seg) {
      size_t n = std::min(seg, len - off);
      if (!send_now(data + off, n, n, to, tolen)) {
        // the failed datagram was held by the inner call; keep the rest behind it
        if (off + n < len) hold(data + off + n, len - off - n, seg, to, tolen);
        return false;
      }
    }
    return true;
  }
  for (;;) {
    iovec iov{const_cast<uint8_t*>(data), len};
    msghdr msg{};
    msg.msg_name = const_cast<sockaddr*>(to);
    msg.msg_namelen = tolen;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    alignas(cmsghdr) char ctrl[CMSG_SPACE(sizeof(uint16_t))] = {};
    if (len > seg) {
      msg.msg_control = ctrl;
      msg.msg_controllen = sizeof ctrl;
      cmsghdr* cm = CMSG_FIRSTHDR(&msg);
      cm->cmsg_level = SOL_UDP;
      cm->cmsg_type = UDP_SEGMENT;
      cm->cmsg_len = CMSG_LEN(sizeof(uint16_t));
      uint16_t s16 = static_cast<uint16_t>(seg);
      std::memcpy(CMSG_DATA(cm), &s16, sizeof s16);
    }
    ssize_t r = ::sendmsg(fd, &msg, 0);
    if (r >= 0) return true;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS) {
      write_blocked = true;
      hold(data, len, seg, to, tolen);
      return false;
    }
    // Only a segmented send is retried here. Offload is switched off for the rest of the
    // endpoint's life and the second call takes the one-datagram path, so the recursion ends.
    if ((errno == EIO || errno == EINVAL || errno == EOPNOTSUPP) && len > seg) {
      gso = false;
      return send_now(data, len, seg, to, tolen);
    }
    logx::debug("quic", "send failed: {}", std::strerror(errno));
    return true;  // dropped; loss recovery resends
  }
}

void EndpointState::wait_writable(std::shared_ptr<ConnState> c) {
  // A connection is listed once however often it asks. A null argument renews the wait for held
  // batches without adding a connection.
  if (c && std::find(waiting_writable.begin(), waiting_writable.end(), c) == waiting_writable.end())
    waiting_writable.push_back(std::move(c));
  if (write_waiting || !sock.is_open()) return;
  write_waiting = true;
  auto self = shared_from_this();
  sock.async_wait(asio::ip::udp::socket::wait_write, asio::bind_executor(strand, [self](boost::system::error_code ec) {
                    self->write_waiting = false;
                    if (ec) return;
                    self->write_blocked = false;
                    while (!self->pending_tx.empty()) {
                      auto p = std::move(self->pending_tx.front());
                      self->pending_tx.pop_front();
                      if (!self->send_now(p.buf.data(), p.buf.size(), p.seg, reinterpret_cast<sockaddr*>(&p.to),
                                          p.tolen)) {
                        // send_now held it at the back: move it to the front again
                        auto back = std::move(self->pending_tx.back());
                        self->pending_tx.pop_back();
                        self->pending_tx.push_front(std::move(back));
                        self->wait_writable(nullptr);
                        return;
                      }
                    }
                    // Taken out of the member first, because a flush that finds the socket full
                    // again puts its connection back on the list while this loop runs.
                    auto ws = std::move(self->waiting_writable);
                    self->waiting_writable.clear();
                    for (auto& c : ws) c->flush();
                  }));
}

void EndpointState::deliver_incoming(std::shared_ptr<ConnState> c) {
  if (closed || user_gone) {
    c->close_app(0, "");
    return;
  }
  if (accept_w) {
    auto r = std::make_shared<ConnRef>(c);
    c->ref = r;
    auto w = std::move(*accept_w);
    accept_w.reset();
    w.complete(Connection(r));
    return;
  }
  accept_q.push_back(std::move(c));
}

void EndpointState::remove_conn(const std::shared_ptr<ConnState>& c) {
  std::erase(accept_q, c);
  std::erase(waiting_writable, c);
  conns.erase(c);
  maybe_shutdown();
}

void EndpointState::maybe_shutdown() {
  // The last connection to go closes the socket once the endpoint is closed or abandoned. Until
  // then the socket stays open so that existing connections can finish.
  if ((closed || user_gone) && conns.empty() && sock.is_open()) {
    boost::system::error_code ec;
    sock.close(ec);
  }
}

void EndpointState::close_all(uint64_t code, std::string reason) {
  closed = true;
  if (accept_w) {
    auto w = std::move(*accept_w);
    accept_w.reset();
    w.complete(std::unexpected(NetError::quic("endpoint closed")));
  }
  // Iterates over a copy, since close_app may drop a connection on the spot and so erase it from
  // conns.
  std::vector<std::shared_ptr<ConnState>> all(conns.begin(), conns.end());
  for (auto& c : all) {
    if (c->open())
      c->close_app(code, reason);
  }
  accept_q.clear();
  maybe_shutdown();
}

void EndpointState::teardown() {
  // Set before any waiter is destroyed: destroying one may release the last endpoint handle, whose
  // destructor checks this flag and then posts nothing.
  torn_down = true;
  auto all = std::move(conns);
  conns.clear();
  by_cid.clear();
  accept_q.clear();
  dirty.clear();
  waiting_writable.clear();
  pending_tx.clear();
  auto cancel = std::move(cancellers);
  cancellers.clear();
  accept_w.reset();
  for (auto& c : all) {
    c->sendq.clear();
    c->incoming_bi.clear();
    c->incoming_uni.clear();
    c->accept_bi_w.reset();
    c->accept_uni_w.reset();
    c->open_bi_w.clear();
    c->open_uni_w.clear();
    c->closed_w.clear();
    c->connect_w.reset();
    for (auto& [id, st] : c->streams) {
      st->known = false;
      st->reader.reset();
      st->writer.reset();
      st->flush_waiters.clear();
      st->tx.clear();
    }
    c->streams.clear();
    c->phase = ConnState::Phase::Gone;
    // The TLS session goes before the reference to the endpoint, because the endpoint's destructor
    // frees the credentials and priorities the session was set up with.
    c->release();
    c->ep.reset();
  }
}

void Registry::shutdown() {
  // Strong references are collected under the lock and torn down after it is released, so no
  // endpoint code runs while mu is held.
  std::vector<std::shared_ptr<EndpointState>> live;
  {
    std::lock_guard lk(mu);
    for (auto& w : eps)
      if (auto e = w.lock()) live.push_back(std::move(e));
    eps.clear();
  }
  for (auto& e : live) e->teardown();
}

Result<std::shared_ptr<EndpointState>> make_endpoint(asio::any_io_executor ex, const SocketAddr& addr,
                                                     const TransportConfig& cfg) {
  auto st = std::make_shared<EndpointState>(ex);
  // Registered before the first step that can fail. The registry holds it weakly, so an endpoint
  // abandoned by an error return simply expires there.
  asio::use_service<Registry>(asio::query(ex, asio::execution::context)).add(st);
  st->cfg = cfg;
  boost::system::error_code ec;
  auto proto = addr.ip.v6 ? asio::ip::udp::v6() : asio::ip::udp::v4();
  st->sock.open(proto, ec);
  if (ec) return std::unexpected(NetError::Io{std::error_code(ec.value(), std::generic_category())});
  int fd = st->sock.native_handle();
  // Asks for 4 << 20 = 4194304 bytes each way. The results are ignored because smaller buffers
  // still work; the kernel may cap the request.
  int big = 4 << 20;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
  int on = 1;
  st->gro = ::setsockopt(fd, SOL_UDP, UDP_GRO, &on, sizeof on) == 0;
  sockaddr_storage ss;
  socklen_t len;
  to_sockaddr(addr, ss, len);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0)
    return std::unexpected(NetError::Io{std::error_code(errno, std::generic_category())});
  st->sock.non_blocking(true, ec);
  st->local_len = sizeof st->local;
  // Reads back the bound address, so that a requested port of 0 becomes the port the kernel
  // picked.
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&st->local), &st->local_len) != 0)
    return std::unexpected(NetError::Io{std::error_code(errno, std::generic_category())});
  st->local_addr = from_sockaddr(reinterpret_cast<sockaddr*>(&st->local));
  int rv = gnutls_priority_init(&st->prio, kPriority, nullptr);
  if (rv != 0) return std::unexpected(NetError::tls(gnutls_strerror(rv)));
  rv = gnutls_certificate_allocate_credentials(&st->cred);
  if (rv != 0) return std::unexpected(NetError::tls(gnutls_strerror(rv)));
  return st;
}

}  // namespace detail

}  // namespace vurn_net
