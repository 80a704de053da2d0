/*
 * Decides who may connect: it checks a presented token against the host's key or a guest-ticket
 * policy, answers repeated failures with growing lock-outs, and matches peer addresses against an
 * allow-list. It also holds the process-wide capability mask and makes connection codes. The token
 * checks do not touch the throttle: a refusal carries a code and a flag saying whether it counts
 * as a guess, and the caller has to report the outcome.
 */
#include "vurn_net/auth.hpp"

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>

#include <atomic>
#include <charconv>

#include <fmt/format.h>

namespace vurn_net {

namespace {
// Relaxed order is enough, as the mask is a single value and no other data is published through
// it.
std::atomic<uint64_t> g_caps{kViewerCaps};

std::string_view trim(std::string_view s) {
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}
}  // namespace

uint64_t advertised_caps() noexcept { return g_caps.load(std::memory_order_relaxed); }
void set_advertised_caps(uint64_t mask) noexcept { g_caps.store(mask, std::memory_order_relaxed); }
// One atomic step, so threads changing different bits at once do not lose each other's change.
void set_advertised_cap(uint64_t bits, bool on) noexcept {
  if (on) g_caps.fetch_or(bits, std::memory_order_relaxed);
  else g_caps.fetch_and(~bits, std::memory_order_relaxed);
}

std::string gen_connection_code() {
  std::string out;
  while (out.size() < 6) {
    uint32_t v = 0;
    gnutls_rnd(GNUTLS_RND_RANDOM, &v, sizeof v);
    uint8_t b = static_cast<uint8_t>(v & 0xff);
    // Bytes 250 to 255 are drawn again: 256 is no multiple of 10, and keeping them would make the
    // digits 0 to 5 more likely. A byte of 137 gives '7'.
    if (b >= 250) continue;
    out.push_back(static_cast<char>('0' + b % 10));
  }
  return out;
}

std::string reject_reason(uint16_t code) {
  switch (code) {
    case 8:
      return "share link expired";
    case 9:
      return "share link revoked";
    case 10:
      return "too many active viewers for this share link";
    case 11:
      return "your account isn't allowed on this share link";
    default:
      return "invalid token";
  }
}

std::string unsupported_version_text(uint16_t version) {
  return fmt::format("unsupported version {} (need \u2265 {})", version, kProtocolVersion);
}

// ---- lock-out

AuthThrottle::AuthThrottle(std::chrono::seconds base, std::chrono::seconds max, uint32_t limit)
    : base_(base), max_(max), limit_(limit) {}

bool AuthThrottle::allow() { return allow_at(Clock::now()); }
void AuthThrottle::record_failure() { record_failure_at(Clock::now()); }

bool AuthThrottle::allow_at(Clock::time_point now) {
  std::lock_guard lk(mu_);
  if (!locked_until_) return true;
  if (*locked_until_ > now) return false;
  // The lock has run out, but lockouts_ stays as it is, so the next lock-out is longer until
  // record_success resets the count.
  locked_until_.reset();
  return true;
}

void AuthThrottle::record_failure_at(Clock::time_point now) {
  std::lock_guard lk(mu_);
  failures_ += 1;
  if (failures_ < limit_) return;
  // The time doubles for each earlier lock-out, at most five times: a base of 10 s gives 10, 20,
  // 40, 80, 160 and then 320 s, unless max_ is lower.
  uint32_t n = std::min<uint32_t>(lockouts_, 5);
  failures_ = 0;
  lockouts_ += 1;
  auto dur = base_;
  bool overflow = false;
  for (uint32_t i = 0; i < n; ++i) {
    // Tested before doubling, because signed overflow is undefined; max_ is used instead.
    if (dur.count() > std::chrono::seconds::max().count() / 2) {
      overflow = true;
      break;
    }
    dur *= 2;
  }
  if (overflow || dur > max_) dur = max_;
  locked_until_ = now + dur;
}

void AuthThrottle::record_success() {
  std::lock_guard lk(mu_);
  locked_until_.reset();
  failures_ = 0;
  lockouts_ = 0;
}

std::optional<AuthThrottle::Clock::time_point> AuthThrottle::locked_until() const {
  std::lock_guard lk(mu_);
  return locked_until_;
}

// ---- guest policy

GuestPolicy::GuestPolicy(Check check)
    : secret_(std::make_shared<Secret>()), check_(std::make_shared<Check>(std::move(check))) {}

void GuestPolicy::set_secret(std::optional<std::string> secret) {
  std::lock_guard lk(secret_->mu);
  secret_->value = std::move(secret);
}

std::optional<std::string> GuestPolicy::secret() const {
  std::lock_guard lk(secret_->mu);
  return secret_->value;
}

// The loop has no early exit, so its time does not show where the first difference lies, and
// volatile keeps the compiler from cutting it short. A difference in length is returned at once
// and is not hidden.
bool constant_time_equal(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  volatile uint8_t diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff = diff | (static_cast<uint8_t>(a[i]) ^ static_cast<uint8_t>(b[i]));
  return diff == 0;
}

std::expected<std::optional<vurn_proto::GuestTicketClaims>, AuthRefusal> authenticate_token_at(
    std::string_view presented, std::string_view expected, std::string_view room,
    const std::optional<GuestPolicy>& guest, uint64_t now_unix) {
  if (vurn_proto::is_guest_ticket(presented)) {
    // A guest ticket is not compared with the host's key. With no policy or no secret it gets the
    // same refusal as a ticket that fails verification.
    if (!guest) return std::unexpected(AuthRefusal{2, true});
    auto secret = guest->secret();  // copied under the policy's lock
    if (!secret) return std::unexpected(AuthRefusal{2, true});
    auto claims = vurn_proto::verify_guest_ticket_at(*secret, presented, room, now_unix);
    if (!claims) {
      if (claims.error().is<vurn_proto::RelayTicketError::Expired>()) return std::unexpected(AuthRefusal{8, false});
      return std::unexpected(AuthRefusal{2, true});
    }
    // The check sees only claims that passed verification. The code it returns becomes the refusal
    // and does not count as a guess; no code lets the guest in.
    if (auto code = guest->check(*claims)) return std::unexpected(AuthRefusal{*code, false});
    return std::optional<vurn_proto::GuestTicketClaims>(std::move(*claims));
  }
  // Success with an empty optional means the host's key was presented, so there are no guest
  // claims.
  if (constant_time_equal(presented, expected)) return std::optional<vurn_proto::GuestTicketClaims>{};
  // No token at all is no guess at the key: a viewer without one learns that the host is
  // there and wants its key, and the lock-out, which stops guessing, does not count it.
  if (presented.empty()) return std::unexpected(AuthRefusal{2, false});
  return std::unexpected(AuthRefusal{2, true});
}

std::expected<std::optional<vurn_proto::GuestTicketClaims>, AuthRefusal> authenticate_token(
    std::string_view presented, std::string_view expected, std::string_view room,
    const std::optional<GuestPolicy>& guest) {
  return authenticate_token_at(presented, expected, room, guest, vurn_proto::unix_now());
}

// ---- allow-list

std::optional<AllowEntry> AllowEntry::parse(std::string_view text) {
  text = trim(text);
  if (text.empty()) return std::nullopt;
  auto slash = text.find('/');
  if (slash != std::string_view::npos) {
    auto addr = IpAddr::parse(trim(text.substr(0, slash)));
    if (!addr || addr->v6) return std::nullopt;
    auto pre = trim(text.substr(slash + 1));
    // from_chars takes no plus sign, so one is removed here and "/+24" reads as 24.
    if (!pre.empty() && pre.front() == '+') pre.remove_prefix(1);
    if (pre.empty()) return std::nullopt;
    uint32_t n = 0;
    auto [p, ec] = std::from_chars(pre.data(), pre.data() + pre.size(), n);
    if (ec != std::errc{} || p != pre.data() + pre.size() || n > 32) return std::nullopt;
    uint32_t mask = n == 0 ? 0 : (n == 32 ? 0xffffffffu : ~((1u << (32 - n)) - 1));
    return AllowEntry{Net{addr->v4_number() & mask, mask}};
  }
  auto addr = IpAddr::parse(text);
  if (!addr) return std::nullopt;
  return AllowEntry{Exact{*addr}};
}

// An empty list matches nobody, so a caller for whom it means no restriction must test for that
// first. Networks match IPv4 peers only.
bool allow_match(const std::vector<AllowEntry>& entries, const IpAddr& peer) {
  for (const auto& e : entries) {
    if (auto* ex = std::get_if<AllowEntry::Exact>(&e.value)) {
      if (ex->ip.v6 == peer.v6 && (peer.v6 ? ex->ip.bytes == peer.bytes
                                           : std::equal(peer.bytes.begin(), peer.bytes.begin() + 4, ex->ip.bytes.begin())))
        return true;
    } else if (auto* net = std::get_if<AllowEntry::Net>(&e.value)) {
      if (!peer.v6 && (peer.v4_number() & net->mask) == net->network) return true;
    }
  }
  return false;
}

}  // namespace vurn_net
