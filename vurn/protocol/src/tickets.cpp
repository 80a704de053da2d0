/*
 * Signs relay tickets, verifies guest tickets and hands out session keys. Both tickets are three
 * parts joined by dots: a prefix, the claims as base64url JSON, and an HMAC-SHA256 computed over
 * the encoded claims text rather than the JSON. Verification can therefore check the MAC before it
 * decodes anything, and it parses the claims only after the MAC matches. The functions ending in
 * _at take the current time as an argument, and their shorter forms pass unix_now().
 */
#include "vurn_proto/tickets.hpp"

#include <sodium.h>

#include <atomic>
#include <chrono>
#include <limits>
#include <nlohmann/json.hpp>
#include <set>

#include "brolvane/common/encoding.hpp"
#include "vurn_proto/event_json.hpp"

namespace vurn_proto {
namespace {

using brolvane::common::as_bytes;
using brolvane::common::base64url_decode;
using brolvane::common::base64url_encode;

void ensure_sodium() {
  // A local static is initialised once even when several threads arrive together, so this can be
  // called before each use of libsodium at little cost.
  static const int rc = sodium_init();
  (void)rc;  // 1 when already initialised elsewhere; -1 would leave randombytes unusable
}

std::expected<std::array<uint8_t, 32>, std::string> hmac_sha256(std::string_view key, std::string_view message) {
  ensure_sodium();
  // The init, update and final calls accept a key of any length, while libsodium's one-shot
  // function expects a fixed size. The state is derived from the key, so it is wiped on the
  // failure path as well as on success.
  crypto_auth_hmacsha256_state st;
  std::array<uint8_t, 32> mac{};
  if (crypto_auth_hmacsha256_init(&st, reinterpret_cast<const unsigned char*>(key.data()), key.size()) != 0 ||
      crypto_auth_hmacsha256_update(&st, reinterpret_cast<const unsigned char*>(message.data()), message.size()) !=
          0 ||
      crypto_auth_hmacsha256_final(&st, mac.data()) != 0) {
    sodium_memzero(&st, sizeof st);
    return std::unexpected(std::string("HMAC-SHA256 failed"));
  }
  sodium_memzero(&st, sizeof st);
  return mac;
}

std::unexpected<RelayTicketError> invalid() { return std::unexpected(RelayTicketError(RelayTicketError::Invalid{})); }

// Reads the guest claims object member by member without building a document.
class GuestClaimsReader : public nlohmann::json_sax<nlohmann::json> {
 public:
  // One bit per listed claim. kAll is (1 << 9) - 1 = 511, all nine bits set, and have must reach
  // exactly that for the claims to be complete.
  enum Field : unsigned {
    kTyp = 1u << 0,
    kRoom = 1u << 1,
    kExp = 1u << 2,
    kJti = 1u << 3,
    kLinkId = 1u << 4,
    kGuestAccountId = 1u << 5,
    kViewOnly = 1u << 6,
    kMaxConcurrent = 1u << 7,
    kMaxSeconds = 1u << 8,
    kAll = (1u << 9) - 1,
  };

  GuestTicketClaims claims;
  unsigned have = 0;
  bool bad = false;

  bool null() override { return scalar(Kind::Other); }
  bool boolean(bool v) override {
    // Below the claims object, a value belongs to some ignored member, so scalar lets it pass
    // without storing it.
    if (!at_member()) return scalar(Kind::Other);
    if (field_ != kViewOnly) return field_ == 0 ? ok_ignored() : fail();
    claims.view_only = v;
    return mark();
  }
  bool number_integer(number_integer_t v) override {
    // A negative number is refused for a listed claim and ignored for an unlisted one.
    if (v < 0) return scalar(Kind::Other);
    return number_unsigned(static_cast<number_unsigned_t>(v));
  }
  // Integers too large for 64 bits and numbers with a fraction arrive at number_float instead,
  // which refuses them for listed claims.
  bool number_unsigned(number_unsigned_t v) override {
    if (!at_member()) return scalar(Kind::Other);
    switch (field_) {
      case kExp: claims.exp = v; return mark();
      case kLinkId: claims.link_id = v; return mark();
      case kMaxConcurrent:
        // The range is tested before the cast, because 65536 would otherwise wrap to 0. The test
        // for max_seconds below does the same for 32 bits.
        if (v > std::numeric_limits<uint16_t>::max()) return fail();
        claims.max_concurrent = static_cast<uint16_t>(v);
        return mark();
      case kMaxSeconds:
        if (v > std::numeric_limits<uint32_t>::max()) return fail();
        claims.max_seconds = static_cast<uint32_t>(v);
        return mark();
      case 0: return ok_ignored();
      default: return fail();
    }
  }
  bool number_float(number_float_t, const string_t&) override { return scalar(Kind::Other); }
  bool string(string_t& v) override {
    if (!at_member()) return scalar(Kind::Other);
    switch (field_) {
      // The parser hands over a mutable string, so its text can be moved into the claims.
      case kTyp: claims.typ = std::move(v); return mark();
      case kRoom: claims.room = std::move(v); return mark();
      case kJti: claims.jti = std::move(v); return mark();
      case kGuestAccountId: claims.guest_account_id = std::move(v); return mark();
      case 0: return ok_ignored();
      default: return fail();
    }
  }
  bool binary(binary_t&) override { return scalar(Kind::Other); }
  bool start_object(std::size_t) override { return open(); }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override {
    // Depth 1 has to mean the claims object, so an array must not be the outermost value.
    if (depth_ == 0) return fail();
    return open();
  }
  bool end_array() override { return close(); }
  bool key(string_t& k) override {
    // Keys of nested objects are not claims. In {"x":{"exp":5},"exp":9} the inner exp is skipped
    // at depth 2 and the outer one sets 9.
    if (depth_ != 1) return true;
    // A repeat is refused for unlisted keys too, so there is never a question of which of two
    // values counts.
    if (!keys_.insert(k).second) return fail();  // repeated key
    field_ = field_of(k);
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return fail(); }

 private:
  enum class Kind { Other };

  static unsigned field_of(const std::string& k) {
    if (k == "typ") return kTyp;
    if (k == "room") return kRoom;
    if (k == "exp") return kExp;
    if (k == "jti") return kJti;
    if (k == "link_id") return kLinkId;
    if (k == "guest_account_id") return kGuestAccountId;
    if (k == "view_only") return kViewOnly;
    if (k == "max_concurrent") return kMaxConcurrent;
    if (k == "max_seconds") return kMaxSeconds;
    return 0;
  }
  bool at_member() const { return depth_ == 1; }
  bool fail() {
    // Returning false makes the parser stop; the flag records the refusal as well, and
    // parse_guest_claims tests both.
    bad = true;
    return false;
  }
  bool ok_ignored() { return true; }
  bool mark() {
    have |= field_;
    return true;
  }
  // A value of a type no listed member takes (or a nested scalar).
  bool scalar(Kind) {
    if (depth_ == 0) return fail();  // the document is not an object
    if (depth_ == 1 && field_ != 0) return fail();
    return true;
  }
  bool open() {
    if (depth_ == 1 && field_ != 0) return fail();  // listed member holding an object or array
    ++depth_;
    return true;
  }
  bool close() {
    --depth_;
    return true;
  }

  // 0 outside the document, 1 directly inside the claims object, more inside the value of an
  // ignored member.
  int depth_ = 0;
  // Bit of the latest key at depth 1, or 0 if that key is not listed. Nested keys leave it alone,
  // so it stays 0 throughout an ignored value.
  unsigned field_ = 0;
  std::set<std::string> keys_;
};

}  // namespace

const char* to_string(TicketRole role) noexcept { return role == TicketRole::Agent ? "agent" : "viewer"; }

std::string RelayTicketError::to_string() const {
  struct V {
    std::string operator()(const Invalid&) const { return "invalid relay ticket"; }
    std::string operator()(const Expired&) const { return "relay ticket expired"; }
    std::string operator()(const WrongRoomOrRole&) const { return "relay ticket is for a different room or role"; }
    std::string operator()(const Crypto& e) const { return "relay ticket crypto error: " + e.text; }
  };
  return std::visit(V{}, value);
}

std::string fingerprint_b64(std::span<const uint8_t> bytes) { return base64url_encode(bytes); }

// Looks at the prefix only; the ticket may still be malformed or expired, which
// verify_guest_ticket finds out.
bool is_guest_ticket(std::string_view text) noexcept { return text.starts_with("gt1."); }

std::expected<std::array<uint8_t, 32>, std::string> guest_ticket_mac(std::string_view key, std::string_view message) {
  return hmac_sha256(key, message);
}
std::expected<std::array<uint8_t, 32>, std::string> relay_ticket_mac(std::string_view key, std::string_view message) {
  return hmac_sha256(key, message);
}

std::string relay_claims_json(const RelayTicketClaims& c) {
  using vurn_agent_ffi::json_str;
  std::string out;
  out.reserve(128);
  out += '{';
  bool first = true;
  // The value must already be JSON text: strings go through json_str, numbers through
  // std::to_string. Absent optional claims are left out rather than written as null. With only the
  // required ones the result looks like {"room":"a","role":"viewer","exp":5,"nonce":"n"}.
  auto member = [&](std::string_view key, const std::string& value) {
    if (!first) out += ',';
    first = false;
    out += '"';
    out += key;
    out += "\":";
    out += value;
  };
  if (c.typ) member("typ", json_str(*c.typ));
  member("room", json_str(c.room));
  member("role", json_str(to_string(c.role)));
  member("exp", std::to_string(c.exp));
  member("nonce", json_str(c.nonce));
  if (c.relay_id) member("relay_id", json_str(*c.relay_id));
  if (c.account_id) member("account_id", json_str(*c.account_id));
  if (c.jti) member("jti", json_str(*c.jti));
  if (c.max_bps) member("max_bps", std::to_string(*c.max_bps));
  if (c.max_seconds) member("max_seconds", std::to_string(*c.max_seconds));
  out += '}';
  return out;
}

std::expected<std::string, RelayTicketError> sign_relay_claims(std::string_view key, const RelayTicketClaims& claims) {
  const std::string json = relay_claims_json(claims);
  // The MAC covers this encoded text, so a verifier can check the middle part as received and need
  // not rebuild the same JSON.
  const std::string claims_b64 = base64url_encode(as_bytes(json));
  auto mac = relay_ticket_mac(key, claims_b64);
  if (!mac) return std::unexpected(RelayTicketError(RelayTicketError::Crypto{mac.error()}));
  return "v1." + claims_b64 + "." + base64url_encode(*mac);
}

std::expected<std::string, RelayTicketError> sign_standalone_relay_ticket(std::string_view key, std::string_view room,
                                                                          TicketRole role, uint64_t ttl_secs) {
  return sign_standalone_relay_ticket_at(key, room, role, ttl_secs, unix_now());
}

std::expected<std::string, RelayTicketError> sign_standalone_relay_ticket_at(std::string_view key,
                                                                             std::string_view room, TicketRole role,
                                                                             uint64_t ttl_secs, uint64_t now_unix) {
  if (key.empty() || room.empty()) return invalid();
  ensure_sodium();
  // Random bytes make two tickets differ even when room, role and expiry are the same.
  uint8_t nonce[16];
  randombytes_buf(nonce, sizeof nonce);
  // A lifetime of 0 is raised to 1, so at time 1000 the ticket expires at 1001 instead of at once.
  const uint64_t ttl = std::max<uint64_t>(ttl_secs, 1);
  // The sum is capped at the largest uint64_t. Without the test a huge lifetime would wrap round
  // to a time in the past.
  const uint64_t exp = now_unix > std::numeric_limits<uint64_t>::max() - ttl ? std::numeric_limits<uint64_t>::max()
                                                                              : now_unix + ttl;
  RelayTicketClaims claims;
  claims.typ = "standalone";
  claims.room = std::string(room);
  claims.role = role;
  claims.exp = exp;
  claims.nonce = base64url_encode(nonce);
  return sign_relay_claims(key, claims);
}

std::optional<GuestTicketClaims> parse_guest_claims(std::string_view json) {
  GuestClaimsReader reader;
  bool ok = false;
  try {
    // Strict mode also refuses text after the closing brace, and comments count as errors.
    ok = nlohmann::json::sax_parse(json.begin(), json.end(), &reader, nlohmann::json::input_format_t::json,
                                   /*strict=*/true, /*ignore_comments=*/false);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  // All nine claims are required, so a missing one fails just like a malformed one, and the caller
  // gets no partly filled result.
  if (!ok || reader.bad || reader.have != GuestClaimsReader::kAll) return std::nullopt;
  return std::move(reader.claims);
}

std::expected<GuestTicketClaims, RelayTicketError> verify_guest_ticket(std::string_view secret,
                                                                       std::string_view ticket,
                                                                       std::string_view expected_room) {
  return verify_guest_ticket_at(secret, ticket, expected_room, unix_now());
}

std::expected<GuestTicketClaims, RelayTicketError> verify_guest_ticket_at(std::string_view secret,
                                                                          std::string_view ticket,
                                                                          std::string_view expected_room,
                                                                          uint64_t now_unix) {
  // 1. exactly three dot-separated parts
  const size_t d1 = ticket.find('.');
  if (d1 == std::string_view::npos) return invalid();
  const size_t d2 = ticket.find('.', d1 + 1);
  if (d2 == std::string_view::npos) return invalid();
  // The base64url alphabet has no dot, so a third one cannot belong to the signature.
  if (ticket.find('.', d2 + 1) != std::string_view::npos) return invalid();
  const std::string_view head = ticket.substr(0, d1);
  const std::string_view claims_part = ticket.substr(d1 + 1, d2 - d1 - 1);
  const std::string_view sig_part = ticket.substr(d2 + 1);

  // 2. prefix and secret
  if (head != "gt1" || secret.empty()) return invalid();

  // 3. expected MAC over the claims text as it stands
  auto mac = guest_ticket_mac(secret, claims_part);
  // A failure to compute the MAC is reported as Crypto, to keep it apart from a ticket that is
  // itself bad.
  if (!mac) return std::unexpected(RelayTicketError(RelayTicketError::Crypto{mac.error()}));

  // 4. presented signature
  auto sig = base64url_decode(sig_part);
  // Text that does not decode gives the same Invalid error as a signature that does not match.
  if (!sig) return invalid();

  // 5. constant-time comparison
  if (sig->size() != mac->size() || sodium_memcmp(sig->data(), mac->data(), mac->size()) != 0) return invalid();

  // 6. claims
  auto json = base64url_decode(claims_part);
  // From here on the claims text is known to carry a matching MAC, so the JSON parser does not see
  // input that failed the comparison.
  if (!json) return invalid();
  auto claims =
      parse_guest_claims(std::string_view(reinterpret_cast<const char*>(json->data()), json->size()));
  if (!claims) return invalid();

  // 7. type and room
  if (claims->typ != "guest" || claims->room != expected_room)
    return std::unexpected(RelayTicketError(RelayTicketError::WrongRoomOrRole{}));

  // 8. expiry: valid through the second "exp" names
  if (claims->exp < now_unix) return std::unexpected(RelayTicketError(RelayTicketError::Expired{}));

  return std::move(*claims);
}

// The upper half is drawn once per process and the lower half counts calls, so keys within a
// process repeat only after 2^32 calls. If the upper half is 5, the third call gives
// 0x0000000500000003.
uint64_t next_session_key() noexcept {
  static const uint32_t upper = [] {
    ensure_sodium();
    // Setting the lowest bit keeps the upper half from being zero, so the key is not zero even
    // when the counter wraps to 0.
    return randombytes_random() | 1u;
  }();
  static std::atomic<uint32_t> counter{1};
  // Relaxed order is enough because callers need only distinct numbers; no other data is published
  // through the counter.
  const uint32_t lower = counter.fetch_add(1, std::memory_order_relaxed);
  return (uint64_t(upper) << 32) | lower;
}

uint64_t unix_now() noexcept {
  const auto secs =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // A clock set before 1970 gives 0; a plain cast would turn the negative count into a time far in
  // the future and make tickets look expired.
  return secs < 0 ? 0 : static_cast<uint64_t>(secs);
}

}  // namespace vurn_proto
