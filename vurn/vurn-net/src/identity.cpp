/*
 * Keeps an agent's identity on disk: a self-signed certificate, its private key and a pairing
 * token. load_or_create reads what the data directory holds, generates and stores what it lacks,
 * and derives the fingerprint from the certificate. Certificate and key are treated as a pair,
 * while the token is handled separately and can be replaced without touching them. wipe_identity
 * deletes all three, so the next load starts with a new identity.
 */
#include "vurn_net/identity.hpp"

#include <fcntl.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iterator>

#include "brolvane/common/encoding.hpp"
#include "brolvane/common/log.hpp"
#include "vurn_proto/tickets.hpp"

namespace fs = std::filesystem;

namespace vurn_net {

namespace {

constexpr char kCertFile[] = "agent-cert.der";
constexpr char kKeyFile[] = "agent-key.der";
constexpr char kTokenFile[] = "pairing-token";
constexpr time_t kNotBefore = 157766400;     // 1975-01-01 00:00:00 UTC
constexpr time_t kNotAfter = 67090118400;    // 4096-01-01 00:00:00 UTC

NetError errno_error(int e) { return NetError::Io{std::error_code(e, std::generic_category())}; }

// mkdir -p, each created level with mode 0700.
Result<void> make_private_dirs(const fs::path& dir) {
  // Walks the path one component at a time: for /a/b it checks /, /a and /a/b. Levels that already
  // exist keep their mode, and a non-directory in the way gives ENOTDIR.
  fs::path cur;
  for (const auto& part : dir) {
    cur /= part;
    if (cur.empty()) continue;
    struct stat st;
    if (::stat(cur.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return std::unexpected(errno_error(ENOTDIR));
      continue;
    }
    // EEXIST is accepted because another process may create the level between stat and mkdir.
    if (::mkdir(cur.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(errno_error(errno));
  }
  return {};
}

Result<std::vector<uint8_t>> read_all(const fs::path& p) {
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno_error(errno));
  std::vector<uint8_t> out;
  uint8_t buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // A signal interrupted the read before it transferred data, so it is simply repeated.
      if (errno == EINTR) continue;
      // errno is saved first because close may overwrite it.
      int e = errno;
      ::close(fd);
      return std::unexpected(errno_error(e));
    }
    if (n == 0) break;
    out.insert(out.end(), buf, buf + n);
  }
  ::close(fd);
  return out;
}

// Writes the whole file with mode 0600 (also when it existed with another mode).
Result<void> write_private(const fs::path& p, std::span<const uint8_t> data) {
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(errno_error(errno));
  // The mode given to open applies only when the file is created and is subject to the umask;
  // fchmod sets it for an existing file too, before data is written.
  if (::fchmod(fd, 0600) != 0) {
    int e = errno;
    ::close(fd);
    return std::unexpected(errno_error(e));
  }
  size_t off = 0;
  // write may accept only part of the data, so off advances by what was taken until the whole span
  // is out.
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return std::unexpected(errno_error(e));
    }
    off += static_cast<size_t>(n);
  }
  // Some filesystems report a failed write only at close, so its result counts as well.
  if (::close(fd) != 0) return std::unexpected(errno_error(errno));
  return {};
}

// Follows symbolic links, and returns false for every stat failure, not only for a missing file.
bool file_exists(const fs::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0;
}

std::string trim(std::string_view s) {
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return std::string(s);
}

struct Generated {
  std::vector<uint8_t> cert, key;
};

// Creates a P-256 key and a self-signed X.509 v3 certificate for it, both exported as DER, the key
// as unencrypted PKCS#8. GnuTLS calls return a negative code on failure, and every such exit goes
// through fail.
Result<Generated> generate_cert() {
  gnutls_x509_privkey_t key = nullptr;
  gnutls_x509_crt_t crt = nullptr;
  gnutls_datum_t cert_out{}, key_out{};
  // Captures by reference, so it sees the handles as they are at the time of the failure and frees
  // just those already set. The null initial values above are what make this work.
  auto fail = [&](int rv) -> Result<Generated> {
    if (crt) gnutls_x509_crt_deinit(crt);
    if (key) gnutls_x509_privkey_deinit(key);
    if (cert_out.data) gnutls_free(cert_out.data);
    if (key_out.data) gnutls_free(key_out.data);
    return std::unexpected(NetError::tls(gnutls_strerror(rv)));
  };
  int rv = gnutls_x509_privkey_init(&key);
  if (rv < 0) return fail(rv);
  rv = gnutls_x509_privkey_generate(key, GNUTLS_PK_ECDSA, GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0);
  if (rv < 0) return fail(rv);
  if ((rv = gnutls_x509_crt_init(&crt)) < 0) return fail(rv);
  if ((rv = gnutls_x509_crt_set_version(crt, 3)) < 0) return fail(rv);
  uint8_t serial[16];
  if ((rv = gnutls_rnd(GNUTLS_RND_NONCE, serial, sizeof serial)) < 0) return fail(rv);
  // Clearing the top bit keeps the serial positive as a DER integer, and setting the lowest bit
  // keeps the first byte from being zero: 0x80 becomes 0x01 and 0xff becomes 0x7f.
  serial[0] &= 0x7f;
  serial[0] |= 0x01;
  if ((rv = gnutls_x509_crt_set_serial(crt, serial, sizeof serial)) < 0) return fail(rv);
  if ((rv = gnutls_x509_crt_set_activation_time(crt, kNotBefore)) < 0) return fail(rv);
  if ((rv = gnutls_x509_crt_set_expiration_time(crt, kNotAfter)) < 0) return fail(rv);
  if ((rv = gnutls_x509_crt_set_dn(crt, "CN=brol-vurn", nullptr)) < 0) return fail(rv);
  // 9 is the length of the name without its terminator, and has to change together with the
  // string.
  if ((rv = gnutls_x509_crt_set_subject_alt_name(crt, GNUTLS_SAN_DNSNAME, "brol-vurn", 9, GNUTLS_FSAN_SET)) < 0)
    return fail(rv);
  if ((rv = gnutls_x509_crt_set_key(crt, key)) < 0) return fail(rv);
  // The certificate is passed as its own issuer, which makes it self-signed. Signing comes after
  // all fields and the public key are set, because the signature covers them.
  if ((rv = gnutls_x509_crt_sign2(crt, crt, key, GNUTLS_DIG_SHA256, 0)) < 0) return fail(rv);
  if ((rv = gnutls_x509_crt_export2(crt, GNUTLS_X509_FMT_DER, &cert_out)) < 0) return fail(rv);
  if ((rv = gnutls_x509_privkey_export2_pkcs8(key, GNUTLS_X509_FMT_DER, nullptr, GNUTLS_PKCS_PLAIN, &key_out)) < 0)
    return fail(rv);
  Generated g;
  // The exported buffers belong to GnuTLS, so their bytes are copied into vectors before being
  // freed.
  g.cert.assign(cert_out.data, cert_out.data + cert_out.size);
  g.key.assign(key_out.data, key_out.data + key_out.size);
  gnutls_free(cert_out.data);
  gnutls_free(key_out.data);
  gnutls_x509_crt_deinit(crt);
  gnutls_x509_privkey_deinit(key);
  return g;
}

}  // namespace

// Digest of the given bytes; load_or_create uses it on the whole DER certificate.
std::array<uint8_t, 32> sha256(std::span<const uint8_t> bytes) {
  std::array<uint8_t, 32> d{};
  gnutls_hash_fast(GNUTLS_DIG_SHA256, bytes.data(), bytes.size(), d.data());
  return d;
}

// An error while reading the certificate or key, or while creating a file, is returned to the
// caller. A token that cannot be read is replaced instead.
Result<AgentIdentity> AgentIdentity::load_or_create(const fs::path& data_dir) {
  if (auto r = make_private_dirs(data_dir); !r) return std::unexpected(r.error());
  const fs::path cert_path = data_dir / kCertFile;
  const fs::path key_path = data_dir / kKeyFile;
  const fs::path token_path = data_dir / kTokenFile;

  AgentIdentity id;
  // Both files must be there. If either is missing, a new pair overwrites the one that remains,
  // since a certificate is of no use with another key.
  if (file_exists(cert_path) && file_exists(key_path)) {
    auto c = read_all(cert_path);
    if (!c) return std::unexpected(c.error());
    auto k = read_all(key_path);
    if (!k) return std::unexpected(k.error());
    id.cert_der = std::move(*c);
    id.key_der = std::move(*k);
  } else {
    auto g = generate_cert();
    if (!g) return std::unexpected(g.error());
    if (auto r = write_private(cert_path, g->cert); !r) return std::unexpected(r.error());
    if (auto r = write_private(key_path, g->key); !r) return std::unexpected(r.error());
    id.cert_der = std::move(g->cert);
    id.key_der = std::move(g->key);
  }

  bool have_token = false;
  if (file_exists(token_path)) {
    auto t = read_all(token_path);
    if (t) {
      std::string text(t->begin(), t->end());
      if (brolvane::common::is_valid_utf8(text)) {
        // Surrounding whitespace is not part of the token, so a file holding "abc" and a newline
        // yields abc. A file with only whitespace counts as empty.
        id.token = trim(text);
        have_token = !id.token.empty();
      }
    }
    if (!have_token)
      brolvane::common::log::warn("quic", "pairing token file is empty or unreadable; creating a new token");
  }
  if (!have_token) {
    uint8_t raw[16];
    // The token comes from 16 random bytes drawn at GnuTLS's key-strength level.
    if (int rv = gnutls_rnd(GNUTLS_RND_KEY, raw, sizeof raw); rv < 0)
      return std::unexpected(NetError::tls(gnutls_strerror(rv)));
    id.token = brolvane::common::hex_encode(raw);
    if (auto r = write_private(token_path, brolvane::common::as_bytes(id.token)); !r) return std::unexpected(r.error());
  }

  // Recomputed on each load instead of stored, so it matches the certificate in use and changes
  // whenever that is regenerated.
  id.fingerprint = vurn_proto::fingerprint_b64(sha256(id.cert_der));
  return id;
}

// Best effort: the error_code overloads do not throw on a filesystem error, and a failed removal
// does not stop the next one.
void wipe_identity(const fs::path& data_dir) {
  std::error_code ec;
  fs::remove(data_dir / kCertFile, ec);
  fs::remove(data_dir / kKeyFile, ec);
  fs::remove(data_dir / kTokenFile, ec);
}

}  // namespace vurn_net
