#pragma once
// Viewer authentication shared by every transport of the host: the token and
// guest-ticket check, the host-wide lock-out, refusal codes and texts, the capability
// mask and the connection code.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "vurn_net/error.hpp"
#include "vurn_proto/tickets.hpp"

namespace vurn_net {

// Capability bits of a viewer's Hello.
inline constexpr uint64_t kCapClipboard = 1;
inline constexpr uint64_t kCapLoupe = 2;
inline constexpr uint64_t kCapDisplayList = 8;
inline constexpr uint64_t kCapStreamConfig = 16;
inline constexpr uint64_t kCapAudioOnRequest = 32;
inline constexpr uint64_t kCapMicrophone = 64;
inline constexpr uint64_t kCapQualityOptions = 128;
inline constexpr uint64_t kCapOpus = 256;
inline constexpr uint64_t kCapNumericRejections = 512;
// What the viewers of this system send, and what the host announces by default.
inline constexpr uint64_t kViewerCaps = 1983;
// Announced by a host only, in its HelloAck: its desktop can be watched but not controlled
// (the compositor casts the screen and takes no input), so the viewer's input is not
// applied. Viewers that do not know the bit ignore it.
inline constexpr uint64_t kCapDesktopViewOnly = 2048;
// The code of a Rejected that a host sends after the Hello, to viewers whose Hello has
// kCapNumericRejections: text of the viewer's that its desktop could not type, the
// characters in the reason. Viewers that do not know the code discard it, as they discard
// every Rejected after the Hello.
inline constexpr uint16_t kRejectTextNotTyped = 20;
inline constexpr uint16_t kProtocolVersion = 2;
inline constexpr char kAgentName[] = "brol-vurn-agent";

// Process-wide capability mask announced in HelloAck (initially 1983).
uint64_t advertised_caps() noexcept;
void set_advertised_caps(uint64_t mask) noexcept;
// Sets or clears the bits of `bits` in that mask, keeping the others.
void set_advertised_cap(uint64_t bits, bool on) noexcept;

// Six decimal digits, each uniform over 0-9 (leading zeros kept).
std::string gen_connection_code();

// "invalid token" (2 and any unknown code), "share link expired" (8), "share link
// revoked" (9), "too many active viewers for this share link" (10), "your account
// isn't allowed on this share link" (11).
std::string reject_reason(uint16_t code);
// "unsupported version {} (need ≥ 2)"
std::string unsupported_version_text(uint16_t version);

// What the host keeps of an accepted Hello.
struct ClientHello {
  std::string name;
  uint32_t width = 0;
  uint32_t height = 0;
  float scale = 0;
  uint64_t session_key = 0;
  uint64_t caps = 0;
  std::optional<vurn_proto::GuestTicketClaims> guest;
};

// One lock-out state per host, shared by every listener; thread-safe.
class AuthThrottle {
 public:
  using Clock = std::chrono::steady_clock;
  AuthThrottle(std::chrono::seconds base = std::chrono::seconds(30), std::chrono::seconds max = std::chrono::seconds(600),
               uint32_t limit = 5);

  // False while a lock-out runs.
  bool allow();
  void record_failure();
  void record_success();

  // For tests: the same operations at a given instant.
  bool allow_at(Clock::time_point now);
  void record_failure_at(Clock::time_point now);
  std::optional<Clock::time_point> locked_until() const;

 private:
  std::chrono::seconds base_, max_;
  uint32_t limit_;
  mutable std::mutex mu_;
  std::optional<Clock::time_point> locked_until_;
  uint32_t failures_ = 0;
  uint32_t lockouts_ = 0;
};

// The share-link ticket policy; copies share the same secret and check.
class GuestPolicy {
 public:
  // The link-state check: nullopt accepts, a code refuses.
  using Check = std::function<std::optional<uint16_t>(const vurn_proto::GuestTicketClaims&)>;
  explicit GuestPolicy(Check check);

  void set_secret(std::optional<std::string> secret);
  std::optional<std::string> secret() const;
  std::optional<uint16_t> check(const vurn_proto::GuestTicketClaims& claims) const { return (*check_)(claims); }

 private:
  struct Secret {
    mutable std::mutex mu;
    std::optional<std::string> value;
  };
  std::shared_ptr<Secret> secret_;
  std::shared_ptr<Check> check_;
};

struct AuthRefusal {
  uint16_t code = 2;
  bool counts_as_failure = true;
  bool operator==(const AuthRefusal&) const = default;
};

// Accepts the host token (compared in constant time) or a valid guest ticket for
// `room`; returns the ticket's claims for a guest. A wrong token counts as a failure of
// the lock-out; an empty one (no token given) is refused without counting.
std::expected<std::optional<vurn_proto::GuestTicketClaims>, AuthRefusal> authenticate_token(
    std::string_view presented, std::string_view expected, std::string_view room, const std::optional<GuestPolicy>& guest);
std::expected<std::optional<vurn_proto::GuestTicketClaims>, AuthRefusal> authenticate_token_at(
    std::string_view presented, std::string_view expected, std::string_view room, const std::optional<GuestPolicy>& guest,
    uint64_t now_unix);

// Equal length and bytes, without an early exit on the first difference.
bool constant_time_equal(std::string_view a, std::string_view b) noexcept;

// ---- allow-list ----

struct AllowEntry {
  struct Exact {
    IpAddr ip;
    bool operator==(const Exact&) const = default;
  };
  struct Net {
    uint32_t network = 0;  // already masked, host order
    uint32_t mask = 0;
    bool operator==(const Net&) const = default;
  };
  std::variant<Exact, Net> value;
  bool operator==(const AllowEntry&) const = default;

  // One entry text: an IPv4/IPv6 address, or IPv4 "a.b.c.d/N" (N ≤ 32).
  static std::optional<AllowEntry> parse(std::string_view text);
};

bool allow_match(const std::vector<AllowEntry>& entries, const IpAddr& peer);

}  // namespace vurn_net
