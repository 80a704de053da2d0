#pragma once
// The client of the cloud API server: a plain value {base, token} whose operations each
// send one request and read one JSON reply.
//
// Every operation blocks its thread (up to 15 s per request) and returns
// std::expected<T, CloudError>: the server's refusal (APIError), a transport failure or
// a malformed reply. Run them on a worker, never on the GUI thread.
//
// - The base must be https, or http to a loopback host; anything else (or an address
//   that does not parse) fails with "bad cloud-api base URL" and nothing is sent.
// - Replies are outside input: a body over 4 MiB ends the call, JSON nested deeper than
//   256 levels is malformed, and a malformed body gives a JSON error that says what and
//   where.
// - Secrets (token, passwords, codes) never appear in error texts or logs.
#include <QTimeZone>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "brolvane/common/http.hpp"

// The error of a cloud call.
struct CloudError {
  // The server refused or answered without what was asked: its "error" text, "HTTP "
  // and the status, or one of the fixed texts of the client.
  struct API {
    std::string description;
  };
  // The reply was not JSON (or nested too deeply).
  struct JSON {
    std::string description;
  };
  std::variant<API, brolvane::common::http::Error, JSON> error;

  // The text every user shows: for a cloud that could not be reached at all (no
  // connection, or its name not found) unreachableText(), not the transport's own words.
  std::string description() const;
  // That the cloud could not be reached, in the UI language.
  static QString unreachableText();
  bool isAPI() const { return std::holds_alternative<API>(error); }
  bool isTransport() const { return std::holds_alternative<brolvane::common::http::Error>(error); }
  bool isJSON() const { return std::holds_alternative<JSON>(error); }
  // A transport failure that surely never reached the server.
  bool neverSent() const;
};

template <class T>
using CloudResult = std::expected<T, CloudError>;

class CloudAPI {
 public:
  using Time = std::chrono::system_clock::time_point;
  using Json = nlohmann::json;

  std::string base;
  std::optional<std::string> token;
  // Cancels a call under way (from another thread); optional.
  const brolvane::common::http::CancelToken* cancel = nullptr;

  static constexpr std::string_view kBadBaseURL = "bad cloud-api base URL";
  static constexpr std::string_view kBadLoginResponse = "bad login response";
  static constexpr std::string_view kConfigVersionConflict = "config version conflict";
  // The origin of the web share pages.
  static constexpr std::string_view kSharePageOrigin = "https://share.brolvane.com";
  static constexpr size_t kMaxReplyBytes = 4u << 20;
  static constexpr int kMaxJSONDepth = 256;

  // ---- records ----
  struct VurnShareTag {
    std::string key;
    std::optional<std::string> text;
    std::optional<double> num;
    static std::optional<VurnShareTag> parse(const Json& object);
    // The value as shown: the text, or the number without a needless fraction.
    std::string display() const;
    bool operator==(const VurnShareTag&) const = default;
  };
  struct VurnShareInfo {
    std::string code;
    std::string tessikshare;
    std::string room;
    std::optional<Time> expiresAt;
    std::optional<int64_t> allowedAccountCount;
    std::optional<int64_t> maxUses;
    int64_t useCount = 0;
    int64_t maxConcurrent = 1;
    bool viewOnly = false;
    bool revoked = false;
    std::optional<int64_t> hourlyPriceCents;
    int64_t maxHours = 8;
    std::vector<VurnShareTag> tags;
    static std::optional<VurnShareInfo> parse(const Json& object);
  };
  // One tag of a share-creation request: a text, a whole number or a number.
  struct ShareRequestTag {
    std::string key;
    std::variant<std::string, int64_t, double> value;
    bool operator==(const ShareRequestTag&) const = default;
  };
  // The booking terms of a share rented by the hour.
  struct ShareBookingTerms {
    int64_t hourlyPriceCents = 0;
    int64_t maxHours = 8;
  };
  struct VurnBooking {
    int64_t id = 0;
    Time startAt;
    Time endAt;
    int64_t hours = 1;
    int64_t priceCents = 0;
    std::string status = "confirmed";
    bool mine = true;
    std::optional<std::string> code;
    std::optional<std::string> tessikshare;
    bool viewOnly = false;
    static std::optional<VurnBooking> parse(const Json& object);
  };
  struct VurnBookingAvailability {
    std::optional<int64_t> hourlyPriceCents;
    int64_t minHours = 1;
    int64_t maxHours = 8;
    std::vector<VurnShareTag> tags;
    std::vector<VurnBooking> busy;
    static VurnBookingAvailability parse(const Json& object);
    // The zone named by the first "timezone" tag; none when absent or unknown.
    std::optional<QTimeZone> hostTimeZone() const;
  };
  struct VurnHostEntry {
    std::string id;
    std::string name;
    std::string endpoint;
    std::string pairing;
    std::optional<std::string> unifiedPairing;
    std::optional<std::string> directPairing;
    std::optional<std::string> relayPairing;
    std::optional<std::string> websocketPairing;
    // One entry of the "vurn_hosts" document; none when it is skipped.
    static std::optional<VurnHostEntry> parse(const Json& object);
    // The pairing strings in the order a viewer tries them.
    std::vector<std::string> connectionPairings() const;
    // The same, each with the field it comes from (`plain` for `pairing` alone).
    enum class Route { unified, direct, relay, websocket, plain };
    struct Candidate {
      Route route = Route::plain;
      std::string pairing;
      bool operator==(const Candidate&) const = default;
    };
    std::vector<Candidate> connectionCandidates() const;
    bool operator==(const VurnHostEntry&) const = default;
  };
  struct ConfigDoc {
    int64_t version = 0;
    std::string data;  // compact JSON text
  };
  struct LoginResult {
    std::string token;
    std::string username;
    std::optional<std::string> plan;
  };
  struct AccountInfo {
    std::optional<std::string> email;
    bool emailVerified = false;
  };
  struct TurnKeyInfo {
    bool configured = false;
    std::optional<std::string> keyID;
  };

  // ---- request primitive ----
  struct Reply {
    std::string body;
    long status = 0;
  };
  // Sends METHOD base+path (the body, when given, as JSON). Never judges the status.
  CloudResult<Reply> send(std::string_view method, std::string_view path,
                          const std::optional<std::string>& body = std::nullopt) const;
  // Fails unless the status is 200 to 299.
  static CloudResult<void> expectOK(const Reply& reply);
  // Whether an address may carry requests: https, or http to a loopback host.
  static bool acceptableAddress(std::string_view url);
  // The server's "error" text, when the body is a JSON object that carries one.
  static std::optional<std::string> errorMessage(std::string_view body);

  // ---- text helpers (pure) ----
  static std::optional<std::string> shareCode(std::string_view from);
  static std::string httpsShareLink(std::string_view linkOrCode, std::string_view name);
  static std::optional<Time> parseRFC3339(std::string_view text);
  // Percent-encoding of a display name (blanks and line breaks trimmed first).
  static std::string encodeNameSuffix(std::string_view name);
  // Percent-encoding of one query value (everything but A-Z a-z 0-9 - . _ ~).
  static std::string encodeQueryValue(std::string_view value);

  // ---- account and TURN key ----
  CloudResult<LoginResult> login(const std::string& username, const std::string& password) const;
  CloudResult<void> registerAccount(const std::string& username, const std::string& password,
                                    const std::optional<std::string>& email) const;
  CloudResult<AccountInfo> me() const;
  CloudResult<TurnKeyInfo> getTurnKey() const;
  CloudResult<void> putTurnKey(const std::string& keyID, const std::string& apiToken) const;
  CloudResult<void> changePassword(const std::string& current, const std::string& newPassword) const;
  CloudResult<void> setEmail(const std::string& email) const;
  CloudResult<void> verifyEmail(const std::string& code) const;
  CloudResult<void> forgotPassword(const std::string& email) const;
  CloudResult<void> resetPassword(const std::string& code, const std::string& newPassword) const;

  // ---- share links, bookings, revocations, usage ----
  CloudResult<std::string> createVurnLink(const std::string& room, const std::optional<std::string>& token,
                                          const std::string& name, const std::optional<std::string>& relayBase,
                                          const std::optional<std::string>& relayAuthToken,
                                          const std::optional<std::string>& transport,
                                          const std::optional<std::string>& shareSecret) const;
  CloudResult<std::vector<VurnShareInfo>> listVurnShares() const;
  CloudResult<void> revokeVurnShare(const std::string& code) const;
  // The body of a new share link (compact JSON); fails before anything is sent when a
  // tag number is not finite.
  static CloudResult<std::string> shareCreationBody(const std::string& room, int64_t maxConcurrent, bool viewOnly,
                                                    std::optional<int64_t> expiresInSecs,
                                                    const std::vector<std::string>& allowedAccounts,
                                                    std::optional<ShareBookingTerms> booking,
                                                    const std::vector<ShareRequestTag>& tags);
  CloudResult<VurnShareInfo> createVurnShare(const std::string& room, int64_t maxConcurrent, bool viewOnly,
                                             std::optional<int64_t> expiresInSecs,
                                             const std::vector<std::string>& allowedAccounts,
                                             std::optional<ShareBookingTerms> booking,
                                             const std::vector<ShareRequestTag>& tags) const;
  static CloudResult<VurnShareInfo> readCreatedShare(const Reply& reply);
  CloudResult<std::vector<VurnBooking>> listVurnBookings() const;
  CloudResult<VurnBookingAvailability> vurnBookingAvailability(const std::string& code) const;
  CloudResult<VurnBooking> createVurnBooking(const std::string& code, Time startAt, int64_t hours) const;
  CloudResult<void> cancelVurnBooking(int64_t id) const;
  CloudResult<std::vector<uint64_t>> revokedShareLinkIDs(const std::string& room) const;
  CloudResult<void> reportVurnShareUsage(const std::string& room, uint64_t linkID, Time startedAt,
                                         Time endedAt) const;

  // ---- configuration documents and the desktop list ----
  CloudResult<std::optional<ConfigDoc>> getConfig(const std::string& name) const;
  // true: saved; false: the server holds a newer version.
  CloudResult<bool> putConfig(const std::string& name, const Json& entries, int64_t baseVersion) const;
  // Read-modify-write of "vurn_hosts" with one retry after a version conflict. The
  // mutation sees every element; one that is not an object has no identifier, so it
  // never matches and is written back where it was.
  CloudResult<void> editVurnHosts(const std::function<void(std::vector<Json>&)>& mutation) const;
  static std::optional<std::string> entryID(const Json& entry);
  struct HostPublication {
    std::string id;  // upper-case UUID text
    std::string name;
    std::string endpoint;
    std::string pairing;
    std::optional<std::string> unifiedPairing, directPairing, relayPairing, websocketPairing;
    std::optional<std::string> wolMAC, lanIP, wakeService;
  };
  // The entry object that publication writes.
  static Json hostEntry(const HostPublication& host);
  CloudResult<void> upsertVurnHost(const HostPublication& host) const;
  CloudResult<void> removeVurnHost(const std::string& id) const;
  CloudResult<std::vector<VurnHostEntry>> listVurnHosts() const;

  // ---- reply reading (shared by the operations, public for the fuzzers) ----
  // Parses a reply body: JSON whose top level is an object or an array.
  static CloudResult<Json> parseBody(std::string_view body);
  // The error of a status outside an operation's rule.
  static CloudError statusError(const Reply& reply);
  // The body of a successful reply as an object (otherwise as for a bad status).
  static CloudResult<Json> readObject(const Reply& reply);
  static CloudResult<LoginResult> readLogin(const Reply& reply, const std::string& username);
  static CloudResult<AccountInfo> readMe(const Reply& reply);
  static CloudResult<TurnKeyInfo> readTurnKey(const Reply& reply);
  static CloudResult<std::string> readVurnLink(const Reply& reply, const std::string& name);
  static CloudResult<std::vector<VurnShareInfo>> readShares(const Reply& reply);
  static CloudResult<std::vector<VurnBooking>> readBookings(const Reply& reply);
  static CloudResult<VurnBookingAvailability> readAvailability(const Reply& reply);
  static CloudResult<VurnBooking> readBooking(const Reply& reply);
  static CloudResult<std::vector<uint64_t>> readRevokedIDs(const Reply& reply);
  static CloudResult<std::optional<ConfigDoc>> readConfig(const Reply& reply);
  // The document's elements: none when the data is not a JSON array.
  static std::optional<std::vector<Json>> documentElements(std::string_view data);
  static std::vector<VurnHostEntry> readHostList(std::string_view data);
};
