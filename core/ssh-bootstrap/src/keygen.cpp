#include "ssh_bootstrap/keygen.hpp"

#include <libssh/libssh.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <memory>

#include "brolvane/common/encoding.hpp"

namespace ssh_bootstrap::keygen {

std::string KeyError::display() const {
  switch (kind) {
    case Kind::Generate:
      return "key generation failed: " + message;
    case Kind::Parse:
      return "could not parse private key: " + message;
    case Kind::Derive:
      break;
  }
  return "could not derive public key: " + message;
}

namespace {

constexpr std::string_view kMagic{"openssh-key-v1\0", 15};
constexpr std::string_view kBegin = "-----BEGIN OPENSSH PRIVATE KEY-----";
constexpr std::string_view kEnd = "-----END OPENSSH PRIVATE KEY-----";

// A byte buffer that is wiped before its memory goes.
struct SecureBytes {
  std::vector<uint8_t> v;
  SecureBytes() = default;
  SecureBytes(const SecureBytes&) = delete;
  SecureBytes& operator=(const SecureBytes&) = delete;
  ~SecureBytes() { wipe(); }
  void wipe() {
    if (!v.empty()) OPENSSL_cleanse(v.data(), v.size());
    v.clear();
  }
};

// SSH wire encoding (RFC 4251, section 5).
class Writer {
 public:
  explicit Writer(std::vector<uint8_t>& out) : out_(out) {}
  void u32(uint32_t x) {
    for (int s = 24; s >= 0; s -= 8) out_.push_back(static_cast<uint8_t>(x >> s));
  }
  void bytes(std::span<const uint8_t> b) { out_.insert(out_.end(), b.begin(), b.end()); }
  void string(std::span<const uint8_t> b) {
    u32(static_cast<uint32_t>(b.size()));
    bytes(b);
  }
  void string(std::string_view s) { string(brolvane::common::as_bytes(s)); }
  // Two's-complement big-endian with no needless leading byte; positive numbers whose
  // top bit is set get a leading zero.
  void mpint(const BIGNUM* n) {
    std::vector<uint8_t> b(static_cast<size_t>(BN_num_bytes(n)));
    BN_bn2bin(n, b.data());
    if (!b.empty() && (b[0] & 0x80)) b.insert(b.begin(), 0);
    string(b);
    OPENSSL_cleanse(b.data(), b.size());
  }

 private:
  std::vector<uint8_t>& out_;
};

class Reader {
 public:
  explicit Reader(std::span<const uint8_t> in) : in_(in) {}
  std::optional<uint32_t> u32() {
    if (in_.size() - pos_ < 4) return std::nullopt;
    uint32_t x = 0;
    for (int i = 0; i < 4; ++i) x = (x << 8) | in_[pos_ + static_cast<size_t>(i)];
    pos_ += 4;
    return x;
  }
  std::optional<std::span<const uint8_t>> string() {
    auto len = u32();
    if (!len || in_.size() - pos_ < *len) return std::nullopt;
    auto s = in_.subspan(pos_, *len);
    pos_ += *len;
    return s;
  }
  std::optional<std::string> text() {
    auto s = string();
    if (!s) return std::nullopt;
    return std::string(s->begin(), s->end());
  }
  bool skip_strings(int n) {
    for (int i = 0; i < n; ++i)
      if (!string()) return false;
    return true;
  }
  bool starts_with(std::string_view prefix) {
    if (in_.size() - pos_ < prefix.size() ||
        std::string_view(reinterpret_cast<const char*>(in_.data() + pos_), prefix.size()) != prefix)
      return false;
    pos_ += prefix.size();
    return true;
  }

 private:
  std::span<const uint8_t> in_;
  size_t pos_ = 0;
};

std::string openssl_error() {
  const unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "cryptographic error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

using PkeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using BnPtr = std::unique_ptr<BIGNUM, decltype(&BN_clear_free)>;

struct Material {
  std::string algorithm;
  std::vector<uint8_t> public_blob;
  SecureBytes private_fields;  // the type-specific fields of the private section
};

std::expected<void, std::string> random_bytes(std::span<uint8_t> out) {
  if (RAND_priv_bytes(out.data(), static_cast<int>(out.size())) != 1) return std::unexpected(openssl_error());
  return {};
}

std::expected<void, std::string> make_ed25519(Material& m) {
  SecureBytes seed;
  seed.v.resize(32);
  if (auto r = random_bytes(seed.v); !r) return r;
  PkeyPtr key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.v.data(), seed.v.size()), &EVP_PKEY_free);
  if (!key) return std::unexpected(openssl_error());
  std::vector<uint8_t> pub(32);
  size_t len = pub.size();
  if (EVP_PKEY_get_raw_public_key(key.get(), pub.data(), &len) != 1 || len != 32)
    return std::unexpected(openssl_error());
  m.algorithm = "ssh-ed25519";
  Writer(m.public_blob).string(m.algorithm);
  Writer(m.public_blob).string(pub);
  Writer w(m.private_fields.v);
  w.string(pub);
  // OpenSSH keeps the 32-byte seed followed by the public key.
  w.u32(64);
  w.bytes(seed.v);
  w.bytes(pub);
  return {};
}

std::expected<void, std::string> make_ecdsa_p256(Material& m) {
  std::unique_ptr<EC_GROUP, decltype(&EC_GROUP_free)> group(EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1),
                                                           &EC_GROUP_free);
  std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> ctx(BN_CTX_secure_new(), &BN_CTX_free);
  BnPtr order(BN_new(), &BN_clear_free);
  if (!group || !ctx || !order || EC_GROUP_get_order(group.get(), order.get(), ctx.get()) != 1)
    return std::unexpected(openssl_error());
  // A random scalar in [1, n-1]: 32 random bytes, drawn again until they are one.
  BnPtr d(BN_secure_new(), &BN_clear_free);
  SecureBytes raw;
  raw.v.resize(32);
  do {
    if (auto r = random_bytes(raw.v); !r) return r;
    if (!d || BN_bin2bn(raw.v.data(), 32, d.get()) == nullptr) return std::unexpected(openssl_error());
  } while (BN_is_zero(d.get()) || BN_cmp(d.get(), order.get()) >= 0);
  std::unique_ptr<EC_POINT, decltype(&EC_POINT_free)> q(EC_POINT_new(group.get()), &EC_POINT_free);
  std::vector<uint8_t> point(65);
  if (!q || EC_POINT_mul(group.get(), q.get(), d.get(), nullptr, nullptr, ctx.get()) != 1 ||
      EC_POINT_point2oct(group.get(), q.get(), POINT_CONVERSION_UNCOMPRESSED, point.data(), point.size(),
                         ctx.get()) != point.size())
    return std::unexpected(openssl_error());
  m.algorithm = "ecdsa-sha2-nistp256";
  Writer pub(m.public_blob);
  pub.string(m.algorithm);
  pub.string("nistp256");
  pub.string(point);
  Writer w(m.private_fields.v);
  w.string("nistp256");
  w.string(point);
  w.mpint(d.get());
  return {};
}

std::expected<void, std::string> make_rsa(Material& m, size_t bits) {
  if (bits < kMinRsaBits || bits > kMaxRsaBits) return std::unexpected(std::string("cryptographic error"));
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_RSA, nullptr),
                                                                  &EVP_PKEY_CTX_free);
  EVP_PKEY* raw = nullptr;
  // OpenSSL draws two primes of half the size until their product has exactly `bits`
  // bits; the public exponent is 65537 unless told otherwise.
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), static_cast<int>(bits)) != 1 ||
      EVP_PKEY_keygen(ctx.get(), &raw) != 1)
    return std::unexpected(openssl_error());
  PkeyPtr key(raw, &EVP_PKEY_free);
  const char* names[] = {OSSL_PKEY_PARAM_RSA_N,       OSSL_PKEY_PARAM_RSA_E,       OSSL_PKEY_PARAM_RSA_D,
                         OSSL_PKEY_PARAM_RSA_FACTOR1, OSSL_PKEY_PARAM_RSA_FACTOR2, OSSL_PKEY_PARAM_RSA_COEFFICIENT1};
  std::vector<BnPtr> v;
  for (const char* name : names) {
    BIGNUM* bn = nullptr;
    if (EVP_PKEY_get_bn_param(key.get(), name, &bn) != 1) return std::unexpected(openssl_error());
    v.emplace_back(bn, &BN_clear_free);
  }
  const BIGNUM *n = v[0].get(), *e = v[1].get(), *d = v[2].get(), *p = v[3].get(), *q = v[4].get(),
               *iqmp = v[5].get();
  m.algorithm = "ssh-rsa";
  Writer pub(m.public_blob);
  pub.string(m.algorithm);
  pub.mpint(e);
  pub.mpint(n);
  // OpenSSH's order: n, e, d, q^-1 mod p, p, q.
  Writer w(m.private_fields.v);
  w.mpint(n);
  w.mpint(e);
  w.mpint(d);
  w.mpint(iqmp);
  w.mpint(p);
  w.mpint(q);
  return {};
}

std::string public_line(std::string_view algorithm, std::span<const uint8_t> blob, std::string_view comment) {
  std::string line(algorithm);
  line += ' ';
  line += brolvane::common::base64_encode(blob);
  if (!comment.empty()) {
    line += ' ';
    line += comment;
  }
  return line;
}

std::expected<std::string, std::string> container_text(const Material& m, const std::string& comment) {
  uint32_t check = 0;
  if (auto r = random_bytes({reinterpret_cast<uint8_t*>(&check), sizeof check}); !r) return std::unexpected(r.error());
  SecureBytes priv;
  Writer pw(priv.v);
  pw.u32(check);
  pw.u32(check);
  pw.string(m.algorithm);
  pw.bytes(m.private_fields.v);
  pw.string(comment);
  for (uint8_t pad = 1; priv.v.size() % 8 != 0; ++pad) priv.v.push_back(pad);

  SecureBytes body;
  Writer w(body.v);
  w.bytes(brolvane::common::as_bytes(kMagic));
  w.string("none");
  w.string("none");
  w.string("");
  w.u32(1);
  w.string(m.public_blob);
  w.string(priv.v);

  std::string b64 = brolvane::common::base64_encode(body.v);
  std::string text;
  text.reserve(b64.size() + b64.size() / 70 + 80);
  text += kBegin;
  text += '\n';
  for (size_t i = 0; i < b64.size(); i += 70) {
    text.append(b64, i, 70);
    text += '\n';
  }
  text += kEnd;
  text += '\n';
  OPENSSL_cleanse(b64.data(), b64.size());
  return text;
}

}  // namespace

std::expected<KeyPair, KeyError> generate(const KeyKind& kind, const std::string& comment) {
  Material m;
  std::expected<void, std::string> made;
  if (std::holds_alternative<Ed25519>(kind))
    made = make_ed25519(m);
  else if (std::holds_alternative<EcdsaP256>(kind))
    made = make_ecdsa_p256(m);
  else
    made = make_rsa(m, std::get<Rsa>(kind).bits);
  if (!made) return std::unexpected(KeyError{KeyError::Kind::Generate, made.error()});
  auto text = container_text(m, comment);
  if (!text) return std::unexpected(KeyError{KeyError::Kind::Generate, text.error()});
  KeyPair pair;
  // The working copy is wiped; the caller's copy is an ordinary text.
  pair.private_openssh = *text;
  OPENSSL_cleanse(text->data(), text->size());
  pair.public_openssh = public_line(m.algorithm, m.public_blob, comment);
  return pair;
}

std::optional<OpensshContainer> read_openssh_container(std::string_view text) {
  const size_t begin = text.find(kBegin);
  if (begin == std::string_view::npos) return std::nullopt;
  const size_t body_at = begin + kBegin.size();
  const size_t end = text.find(kEnd, body_at);
  if (end == std::string_view::npos) return std::nullopt;
  std::string b64;
  for (char c : text.substr(body_at, end - body_at))
    if (c != '\n' && c != '\r' && c != ' ' && c != '\t') b64 += c;
  auto decoded = brolvane::common::base64_decode(b64);
  OPENSSL_cleanse(b64.data(), b64.size());
  if (!decoded) return std::nullopt;
  SecureBytes body;
  body.v = std::move(*decoded);

  Reader r(body.v);
  if (!r.starts_with(kMagic)) return std::nullopt;
  OpensshContainer out;
  auto cipher = r.text();
  auto kdf = r.text();
  auto kdf_options = r.string();
  auto count = r.u32();
  if (!cipher || !kdf || !kdf_options || !count || *count < 1) return std::nullopt;
  out.cipher = *cipher;
  out.kdf = *kdf;
  auto blob = r.string();
  if (!blob) return std::nullopt;
  out.public_blob.assign(blob->begin(), blob->end());
  for (uint32_t i = 1; i < *count; ++i)
    if (!r.string()) return std::nullopt;
  auto section = r.string();
  if (!section) return std::nullopt;
  if (out.cipher != "none") return out;

  Reader p(*section);
  auto check1 = p.u32();
  auto check2 = p.u32();
  auto type = p.text();
  if (!check1 || !check2 || *check1 != *check2 || !type) return out;
  int fields = -1;
  if (*type == "ssh-ed25519")
    fields = 2;
  else if (type->rfind("ecdsa-sha2-", 0) == 0)
    fields = 3;
  else if (*type == "ssh-rsa")
    fields = 6;
  else if (*type == "ssh-dss")
    fields = 5;
  if (fields < 0 || !p.skip_strings(fields)) return out;
  if (auto comment = p.text()) out.comment = std::move(*comment);
  return out;
}

std::expected<std::string, KeyError> public_key_from_private(const std::string& private_text,
                                                             const std::optional<std::string>& passphrase) {
  ssh_key key = nullptr;
  if (ssh_pki_import_privkey_base64(private_text.c_str(), passphrase ? passphrase->c_str() : nullptr, nullptr,
                                    nullptr, &key) != SSH_OK ||
      key == nullptr) {
    return std::unexpected(KeyError{KeyError::Kind::Parse,
                                    "the key text cannot be decoded (unknown format, or a wrong or missing passphrase)"});
  }
  char* b64 = nullptr;
  const int rc = ssh_pki_export_pubkey_base64(key, &b64);
  ssh_key_free(key);
  std::optional<std::vector<uint8_t>> blob;
  if (rc == SSH_OK && b64 != nullptr) blob = brolvane::common::base64_decode(b64);
  ssh_string_free_char(b64);
  std::optional<std::string> algorithm;
  if (blob) algorithm = Reader(*blob).text();
  if (!algorithm || algorithm->empty())
    return std::unexpected(KeyError{KeyError::Kind::Derive, "the public key cannot be encoded"});
  // libssh does not keep comments: an unencrypted OpenSSH container gives its own.
  std::string comment;
  if (auto c = read_openssh_container(private_text); c && c->comment) comment = *c->comment;
  return public_line(*algorithm, *blob, comment);
}

}  // namespace ssh_bootstrap::keygen
