// CloudAPI operations: account, TURN key, share links, bookings, revocations, usage,
// configuration documents and the desktop list ("vurn_hosts").
#include <fmt/format.h>

#include <cmath>

#include "cloud/CloudAPI.hpp"
#include "cloud/CloudJSON.hpp"

using namespace cloud_json;

namespace {

using Reply = CloudAPI::Reply;

// Which HTTP statuses count as success for a call. Plain reads use only200, login and registration
// use ok200or201, and the writes that go through judged take any 2xx, so an empty 204 is a success
// for a deletion but an error for a list.
enum class Rule { any2xx, only200, ok200or201 };

bool accepts(Rule rule, long status) {
  switch (rule) {
    case Rule::any2xx: return status >= 200 && status <= 299;
    case Rule::only200: return status == 200;
    case Rule::ok200or201: return status == 200 || status == 201;
  }
  // Reached only with a value outside the enum; such a rule accepts nothing.
  return false;
}

// Turns a refused status into an error, so that a caller holding a value knows both that the
// request got through and that its status was accepted. An error from send passes through
// unchanged. The readers after it look only at the body.
CloudResult<Reply> judged(CloudResult<Reply> reply, Rule rule) {
  if (!reply) return reply;
  if (!accepts(rule, reply->status)) return std::unexpected(CloudAPI::statusError(*reply));
  return reply;
}

// For operations whose reply body carries nothing the caller needs: keeps the error, drops the
// reply.
CloudResult<void> done(CloudResult<Reply> reply) {
  if (!reply) return std::unexpected(std::move(reply.error()));
  return {};
}

// duration_cast cuts toward zero, so 10.9 s after the epoch becomes 10. The service is sent whole
// Unix seconds.
int64_t epochSeconds(CloudAPI::Time t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// Sets key to the value when it is present and not empty.
void putWhenSet(CloudAPI::Json& body, const char* key, const std::optional<std::string>& value) {
  if (value && !value->empty()) body[key] = *value;
}

// Gives desktop ids one spelling, so that "ab-1" and "AB-1" compare equal. The cast to unsigned
// char is needed because std::toupper is undefined for negative char values.
std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

// ---- readers ----

CloudResult<CloudAPI::LoginResult> CloudAPI::readLogin(const Reply& reply, const std::string& username) {
  auto doc = parseBody(reply.body);
  if (!doc) return std::unexpected(std::move(doc.error()));
  auto token = text(*doc, "token");
  // A body that parses but is not an object with a token text is reported with the fixed login
  // message, not through statusError, because the status itself was accepted by then.
  if (!doc->is_object() || !token) return std::unexpected(CloudError{CloudError::API{std::string(kBadLoginResponse)}});
  // The name the user typed stands until the account object supplies its own; plan stays empty
  // when the reply has none.
  LoginResult r{std::move(*token), username, std::nullopt};
  if (const Json* account = member(*doc, "account"); account && account->is_object()) {
    if (auto name = text(*account, "username")) r.username = std::move(*name);
    r.plan = text(*account, "plan");
  }
  return r;
}

// Only a body that cannot be read as an object is an error. A missing account leaves the email
// empty, and a missing "email_verified" counts as not verified.
CloudResult<CloudAPI::AccountInfo> CloudAPI::readMe(const Reply& reply) {
  auto doc = readObject(reply);
  if (!doc) return std::unexpected(std::move(doc.error()));
  AccountInfo info;
  if (const Json* account = member(*doc, "account"); account && account->is_object()) info.email = text(*account, "email");
  info.emailVerified = flag(*doc, "email_verified").value_or(false);
  return info;
}

// A missing "configured" reads as false, while a missing key id stays empty, so the caller can
// tell it from a key id that was sent.
CloudResult<CloudAPI::TurnKeyInfo> CloudAPI::readTurnKey(const Reply& reply) {
  auto doc = readObject(reply);
  if (!doc) return std::unexpected(std::move(doc.error()));
  return TurnKeyInfo{flag(*doc, "configured").value_or(false), text(*doc, "key_id")};
}

// The service returns the bare link and never learns the name: createVurnLink does not send it,
// and it is added here as a "#n=" fragment, the part of a URL that HTTP clients keep to
// themselves. An empty suffix leaves the link unchanged. A reply without a link is an error even
// though its status was a success.
CloudResult<std::string> CloudAPI::readVurnLink(const Reply& reply, const std::string& name) {
  auto doc = readObject(reply);
  if (!doc) return std::unexpected(std::move(doc.error()));
  auto link = text(*doc, "tessiklink");
  if (!link) return std::unexpected(statusError(reply));
  const std::string suffix = encodeNameSuffix(name);
  if (!suffix.empty()) *link += "#n=" + suffix;
  return *link;
}

// Strict about the list, lenient about its records: without a "shares" list the whole read fails,
// but a record that VurnShareInfo::parse refuses is left out. The result can therefore be shorter
// than what the service sent.
CloudResult<std::vector<CloudAPI::VurnShareInfo>> CloudAPI::readShares(const Reply& reply) {
  auto doc = readObject(reply);
  if (!doc) return std::unexpected(std::move(doc.error()));
  auto list = objectList(*doc, "shares");
  if (!list) return std::unexpected(statusError(reply));
  std::vector<VurnShareInfo> out;
  for (const auto& s : *list)
    if (auto share = VurnShareInfo::parse(s)) out.push_back(std::move(*share));
  return out;
}

// Follows the same policy as readShares: no list is an error, a record without id, start or end is
// skipped.
CloudResult<std::vector<CloudAPI::VurnBooking>> CloudAPI::readBookings(const Reply& reply) {
  auto doc = readObject(reply);
  if (!doc) return std::unexpected(std::move(doc.error()));
  auto list = objectList(*doc, "bookings");
  if (!list) return std::unexpected(statusError(reply));
  std::vector<VurnBooking> out;
  for (const auto& b : *list)
    if (auto booking = VurnBooking::parse(b)) out.push_back(std::move(*booking));
  return out;
}

// Any object gives a result, since the parser has a fallback for each field.
CloudResult<CloudAPI::VurnBookingAvailability> CloudAPI::readAvailability(const Reply& reply) {
  auto doc = readObject(reply);
  if (!doc) return std::unexpected(std::move(doc.error()));
  return VurnBookingAvailability::parse(*doc);
}

// With a single record there is nothing to skip to, so one that cannot be parsed is an error here,
// unlike in readBookings.
CloudResult<CloudAPI::VurnBooking> CloudAPI::readBooking(const Reply& reply) {
  auto doc = readObject(reply);
  if (!doc) return std::unexpected(std::move(doc.error()));
  auto booking = VurnBooking::parse(*doc);
  if (!booking) return std::unexpected(statusError(reply));
  return *booking;
}

// Elements that linkID does not accept are skipped, and the other ids still count.
CloudResult<std::vector<uint64_t>> CloudAPI::readRevokedIDs(const Reply& reply) {
  auto doc = readObject(reply);
  if (!doc) return std::unexpected(std::move(doc.error()));
  const Json* ids = member(*doc, "revoked_link_ids");
  if (!ids || !ids->is_array()) return std::unexpected(statusError(reply));
  std::vector<uint64_t> out;
  for (const auto& v : *ids)
    if (auto id = linkID(v)) out.push_back(*id);
  return out;
}

CloudResult<std::optional<CloudAPI::ConfigDoc>> CloudAPI::readConfig(const Reply& reply) {
  // 404 is a normal answer, meaning that nothing has been stored under this name yet. It becomes a
  // success holding an empty optional, which editVurnHosts treats as an empty list at version 0.
  if (reply.status == 404) return std::optional<ConfigDoc>();
  if (reply.status != 200) return std::unexpected(statusError(reply));
  auto doc = readObject(reply);
  if (!doc) return std::unexpected(std::move(doc.error()));
  ConfigDoc config;
  config.version = amount(*doc, "version").value_or(0);
  const Json* data = member(*doc, "data");
  // The data is kept as JSON text and parsed again by documentElements. Anything but an array or
  // object becomes an empty array: {"version":3,"data":null} gives version 3 and "[]".
  config.data = data && (data->is_array() || data->is_object()) ? data->dump() : "[]";
  return std::optional<ConfigDoc>(std::move(config));
}

// Hands out the elements as raw JSON and not as VurnHostEntry, so that an edit writes back the
// entries and fields this code does not know. Empty when the text is not a JSON array.
std::optional<std::vector<CloudAPI::Json>> CloudAPI::documentElements(std::string_view data) {
  auto doc = parseBody(data);
  if (!doc || !doc->is_array()) return std::nullopt;
  return doc->get<std::vector<Json>>();
}

// For display and connecting only: entries that cannot be parsed disappear from this list, so it
// must not be used as the base for writing the document back.
std::vector<CloudAPI::VurnHostEntry> CloudAPI::readHostList(std::string_view data) {
  std::vector<VurnHostEntry> out;
  if (auto elements = documentElements(data))
    for (const auto& e : *elements)
      if (auto entry = VurnHostEntry::parse(e)) out.push_back(std::move(*entry));
  return out;
}

// ---- account and TURN key ----

CloudResult<CloudAPI::LoginResult> CloudAPI::login(const std::string& username, const std::string& password) const {
  Json body{{"username", username}, {"password", password}};
  auto reply = judged(send("POST", "/v1/login", body.dump()), Rule::ok200or201);
  if (!reply) return std::unexpected(std::move(reply.error()));
  // The typed name goes along as the fallback for a reply that does not name the account.
  return readLogin(*reply, username);
}

CloudResult<void> CloudAPI::registerAccount(const std::string& username, const std::string& password,
                                            const std::optional<std::string>& email) const {
  Json body{{"username", username}, {"password", password}};
  // Without an address the key is left out altogether; it is not sent as null or as an empty
  // string.
  putWhenSet(body, "email", email);
  return done(judged(send("POST", "/v1/accounts", body.dump()), Rule::ok200or201));
}

CloudResult<CloudAPI::AccountInfo> CloudAPI::me() const {
  auto reply = judged(send("GET", "/v1/me"), Rule::only200);
  if (!reply) return std::unexpected(std::move(reply.error()));
  return readMe(*reply);
}

CloudResult<CloudAPI::TurnKeyInfo> CloudAPI::getTurnKey() const {
  auto reply = judged(send("GET", "/v1/turn-key"), Rule::only200);
  if (!reply) return std::unexpected(std::move(reply.error()));
  return readTurnKey(*reply);
}

CloudResult<void> CloudAPI::putTurnKey(const std::string& keyID, const std::string& apiToken) const {
  Json body{{"key_id", keyID}, {"api_token", apiToken}};
  return done(judged(send("PUT", "/v1/turn-key", body.dump()), Rule::any2xx));
}

CloudResult<void> CloudAPI::changePassword(const std::string& current, const std::string& newPassword) const {
  Json body{{"current_password", current}, {"new_password", newPassword}};
  return done(judged(send("POST", "/v1/password", body.dump()), Rule::any2xx));
}

CloudResult<void> CloudAPI::setEmail(const std::string& email) const {
  return done(judged(send("PUT", "/v1/email", Json{{"email", email}}.dump()), Rule::any2xx));
}

CloudResult<void> CloudAPI::verifyEmail(const std::string& code) const {
  // The code sits in a query string, where a raw "&" or "#" would end the value early, hence the
  // encoding.
  return done(judged(send("GET", "/v1/verify-email?token=" + encodeQueryValue(code)), Rule::any2xx));
}

CloudResult<void> CloudAPI::forgotPassword(const std::string& email) const {
  return done(judged(send("POST", "/v1/password/forgot", Json{{"email", email}}.dump()), Rule::any2xx));
}

CloudResult<void> CloudAPI::resetPassword(const std::string& code, const std::string& newPassword) const {
  Json body{{"token", code}, {"new_password", newPassword}};
  return done(judged(send("POST", "/v1/password/reset", body.dump()), Rule::any2xx));
}

// ---- share links, bookings, revocations, usage ----

CloudResult<std::string> CloudAPI::createVurnLink(const std::string& room, const std::optional<std::string>& token,
                                                  const std::string& name, const std::optional<std::string>& relayBase,
                                                  const std::optional<std::string>& relayAuthToken,
                                                  const std::optional<std::string>& transport,
                                                  const std::optional<std::string>& shareSecret) const {
  // Only the room is certain to be in the body. The optional fields appear when they hold text,
  // and the name is left for readVurnLink to attach.
  Json body{{"room", room}};
  putWhenSet(body, "token", token);
  putWhenSet(body, "relay_base", relayBase);
  putWhenSet(body, "relay_auth_token", relayAuthToken);
  putWhenSet(body, "transport", transport);
  putWhenSet(body, "share_secret", shareSecret);
  auto reply = judged(send("POST", "/v1/vurn/links", body.dump()), Rule::any2xx);
  if (!reply) return std::unexpected(std::move(reply.error()));
  return readVurnLink(*reply, name);
}

CloudResult<std::vector<CloudAPI::VurnShareInfo>> CloudAPI::listVurnShares() const {
  auto reply = judged(send("GET", "/v1/vurn/shares"), Rule::only200);
  if (!reply) return std::unexpected(std::move(reply.error()));
  return readShares(*reply);
}

CloudResult<void> CloudAPI::revokeVurnShare(const std::string& code) const {
  return done(judged(send("DELETE", "/v1/vurn/shares/" + code), Rule::any2xx));
}

// Builds the request text apart from sending it. It returns a result and not a plain string
// because a tag value can be refused, in which case no request is made.
CloudResult<std::string> CloudAPI::shareCreationBody(const std::string& room, int64_t maxConcurrent, bool viewOnly,
                                                    std::optional<int64_t> expiresInSecs,
                                                    const std::vector<std::string>& allowedAccounts,
                                                    std::optional<ShareBookingTerms> booking,
                                                    const std::vector<ShareRequestTag>& tags) {
  Json body{{"room", room}, {"max_concurrent", maxConcurrent}, {"view_only", viewOnly}};
  // Tests for presence, not for a positive number: a given 0 is sent as 0, and only an absent
  // value leaves the key out.
  if (expiresInSecs) body["expires_in_secs"] = *expiresInSecs;
  // An empty list is not sent, so the service sees no "allowed_accounts" key at all in that case.
  if (!allowedAccounts.empty()) body["allowed_accounts"] = allowedAccounts;
  // Price and longest booking travel together: either both keys are in the body or neither is.
  if (booking) {
    body["hourly_price_cents"] = booking->hourlyPriceCents;
    body["max_hours"] = booking->maxHours;
  }
  if (!tags.empty()) {
    Json list = Json::array();
    for (const auto& tag : tags) {
      Json value;
      if (const auto* d = std::get_if<double>(&tag.value)) {
        // The JSON writer would write null for these without a word.
        if (!std::isfinite(*d))
          return std::unexpected(CloudError{CloudError::JSON{"JSON writer: the value of tag \"" + tag.key +
                                                             "\" is not a finite number"}});
        // A whole number is written without a fraction (4090, not 4090.0).
        if (std::trunc(*d) == *d && std::fabs(*d) < 9007199254740992.0) value = static_cast<int64_t>(*d);
        else value = *d;
      } else if (const auto* i = std::get_if<int64_t>(&tag.value)) {
        value = *i;
      } else {
        // Double and int64_t were ruled out above, so the variant must hold a string here;
        // std::get would throw for any other alternative.
        value = std::get<std::string>(tag.value);
      }
      list.push_back(Json{{"key", tag.key}, {"value", std::move(value)}});
    }
    body["tags"] = std::move(list);
  }
  // Compact output. With the default handler dump throws on text that is not valid UTF-8, for
  // instance in a tag typed on the desktop; replace writes U+FFFD in its place.
  return body.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// The service answers a creation with the new share itself, read by the same parser as the list. A
// body without code, link or room is an error although the status was a success.
CloudResult<CloudAPI::VurnShareInfo> CloudAPI::readCreatedShare(const Reply& reply) {
  auto doc = parseBody(reply.body);
  if (!doc) return std::unexpected(std::move(doc.error()));
  if (!doc->is_object()) return std::unexpected(statusError(reply));
  auto share = VurnShareInfo::parse(*doc);
  if (!share) return std::unexpected(statusError(reply));
  return *share;
}

CloudResult<CloudAPI::VurnShareInfo> CloudAPI::createVurnShare(const std::string& room, int64_t maxConcurrent,
                                                               bool viewOnly, std::optional<int64_t> expiresInSecs,
                                                               const std::vector<std::string>& allowedAccounts,
                                                               std::optional<ShareBookingTerms> booking,
                                                               const std::vector<ShareRequestTag>& tags) const {
  // Comes before send so that a tag that cannot be written fails locally and leaves no share
  // behind.
  auto body = shareCreationBody(room, maxConcurrent, viewOnly, expiresInSecs, allowedAccounts, booking, tags);
  if (!body) return std::unexpected(std::move(body.error()));
  auto reply = judged(send("POST", "/v1/vurn/shares", *body), Rule::any2xx);
  if (!reply) return std::unexpected(std::move(reply.error()));
  return readCreatedShare(*reply);
}

CloudResult<std::vector<CloudAPI::VurnBooking>> CloudAPI::listVurnBookings() const {
  auto reply = judged(send("GET", "/v1/vurn/bookings"), Rule::only200);
  if (!reply) return std::unexpected(std::move(reply.error()));
  return readBookings(*reply);
}

CloudResult<CloudAPI::VurnBookingAvailability> CloudAPI::vurnBookingAvailability(const std::string& code) const {
  auto reply = judged(send("GET", "/v1/vurn/shares/" + code + "/bookings"), Rule::only200);
  if (!reply) return std::unexpected(std::move(reply.error()));
  return readAvailability(*reply);
}

CloudResult<CloudAPI::VurnBooking> CloudAPI::createVurnBooking(const std::string& code, Time startAt,
                                                               int64_t hours) const {
  // The start loses any fraction of a second; the length is given in whole hours.
  Json body{{"start_at", epochSeconds(startAt)}, {"hours", hours}};
  auto reply = judged(send("POST", "/v1/vurn/shares/" + code + "/bookings", body.dump()), Rule::any2xx);
  if (!reply) return std::unexpected(std::move(reply.error()));
  return readBooking(*reply);
}

CloudResult<void> CloudAPI::cancelVurnBooking(int64_t id) const {
  return done(judged(send("DELETE", fmt::format("/v1/vurn/bookings/{}", id)), Rule::any2xx));
}

CloudResult<std::vector<uint64_t>> CloudAPI::revokedShareLinkIDs(const std::string& room) const {
  // The room goes through encodeQueryValue because it is part of the query string.
  auto reply = judged(send("GET", "/v1/vurn/agent/revoked-links?room=" + encodeQueryValue(room)), Rule::only200);
  if (!reply) return std::unexpected(std::move(reply.error()));
  return readRevokedIDs(*reply);
}

// Both times are cut to whole seconds separately, so a session from 10.2 s to 10.9 s is reported
// with equal start and end.
CloudResult<void> CloudAPI::reportVurnShareUsage(const std::string& room, uint64_t linkID, Time startedAt,
                                                 Time endedAt) const {
  Json body{{"room", room}, {"link_id", linkID}, {"started_at", epochSeconds(startedAt)},
            {"ended_at", epochSeconds(endedAt)}};
  return done(judged(send("POST", "/v1/vurn/usage-events", body.dump()), Rule::any2xx));
}

// ---- configuration documents ----

CloudResult<std::optional<CloudAPI::ConfigDoc>> CloudAPI::getConfig(const std::string& name) const {
  // The status is not judged here, because readConfig has to see a 404 to tell a document that
  // does not exist from a failure.
  auto reply = send("GET", "/v1/config/" + name);
  if (!reply) return std::unexpected(std::move(reply.error()));
  return readConfig(*reply);
}

// Saves under optimistic locking. baseVersion is the version the entries were derived from. True
// means stored; false means a version conflict (409), after which the caller should read again and
// redo its change. Any other status, even another 2xx, is an error.
CloudResult<bool> CloudAPI::putConfig(const std::string& name, const Json& entries, int64_t baseVersion) const {
  Json body{{"data", entries}, {"base_version", baseVersion}};
  auto reply = send("PUT", "/v1/config/" + name, body.dump());
  if (!reply) return std::unexpected(std::move(reply.error()));
  if (reply->status == 200) return true;
  if (reply->status == 409) return false;
  return std::unexpected(statusError(*reply));
}

// Read, change, write back, with one retry on a conflict. The mutation can run twice, each time on
// freshly read entries, so it must work only from the vector it is given and must not use up what
// it captures.
CloudResult<void> CloudAPI::editVurnHosts(const std::function<void(std::vector<Json>&)>& mutation) const {
  auto doc = getConfig("vurn_hosts");
  if (!doc) return std::unexpected(std::move(doc.error()));
  for (int attempt = 1;; ++attempt) {
    // A document that does not exist, or whose data is not an array, starts as an empty list.
    std::vector<Json> entries = *doc ? documentElements((*doc)->data).value_or(std::vector<Json>{})
                                     : std::vector<Json>{};
    mutation(entries);
    // The version must come from the same read as the entries. Pairing newer entries or an older
    // version with the other would break the conflict check. 0 stands for a document not stored
    // yet.
    auto saved = putConfig("vurn_hosts", Json(entries), *doc ? (*doc)->version : 0);
    if (!saved) return std::unexpected(std::move(saved.error()));
    if (*saved) return {};
    // Two attempts in all. Say version 5 was read and another device saved 6: the first save
    // conflicts, version 6 is read and edited, and the second save is based on 6. If that
    // conflicts too, the caller gets the error.
    if (attempt == 2) return std::unexpected(CloudError{CloudError::API{std::string(kConfigVersionConflict)}});
    // Repeating the save with the old entries would conflict again, so the retry starts from the
    // state the other writer left.
    doc = getConfig("vurn_hosts");
    if (!doc) return std::unexpected(std::move(doc.error()));
  }
}

// The key by which upsert and remove find an entry. An entry without a host object or id has no
// key; an empty optional never equals a string, so both operations leave such entries alone.
std::optional<std::string> CloudAPI::entryID(const Json& entry) {
  const Json* host = member(entry, "host");
  if (!host || !host->is_object()) return std::nullopt;
  auto id = text(*host, "id");
  if (!id) return std::nullopt;
  return upper(std::move(*id));
}

// Builds the shape that VurnHostEntry::parse reads back: a "host" object, the plain "pairing" and,
// where known, one pairing per route. Optional values that are not set get no key.
CloudAPI::Json CloudAPI::hostEntry(const HostPublication& h) {
  Json host{{"id", upper(h.id)}, {"name", h.name}, {"endpoint", h.endpoint}};
  if (h.wolMAC) host["wolMAC"] = *h.wolMAC;
  if (h.lanIP) host["lanIP"] = *h.lanIP;
  if (h.wakeService) host["wakeService"] = *h.wakeService;
  Json entry{{"host", std::move(host)}, {"pairing", h.pairing}};
  Json pairings = Json::object();
  if (h.unifiedPairing) pairings["unified"] = *h.unifiedPairing;
  if (h.directPairing) pairings["direct"] = *h.directPairing;
  if (h.relayPairing) pairings["relay"] = *h.relayPairing;
  if (h.websocketPairing) pairings["websocket"] = *h.websocketPairing;
  // "pairings" is written only with at least one route in it; a reader then falls back on the
  // plain "pairing".
  if (!pairings.empty()) entry["pairings"] = std::move(pairings);
  return entry;
}

CloudResult<void> CloudAPI::upsertVurnHost(const HostPublication& host) const {
  const Json entry = hostEntry(host);
  const std::string id = upper(host.id);
  return editVurnHosts([&](std::vector<Json>& entries) {
    for (auto& e : entries)
      if (entryID(e) == id) {
        // The new entry replaces the old one whole, so fields that hostEntry does not write are
        // gone afterwards. It is copied, not moved, because a conflict runs this lambda again. Its
        // position in the list stays the same, and the search ends at the first match.
        e = entry;
        return;
      }
    // No entry has this id yet, so the desktop goes to the end of the list.
    entries.push_back(entry);
  });
}

CloudResult<void> CloudAPI::removeVurnHost(const std::string& id) const {
  const std::string wanted = upper(id);
  return editVurnHosts([&](std::vector<Json>& entries) {
    // Removes each match, not just the first. When none matches, the unchanged list is still saved
    // and the call succeeds, so removing an unknown id is not an error.
    std::erase_if(entries, [&](const Json& e) { return entryID(e) == wanted; });
  });
}

CloudResult<std::vector<CloudAPI::VurnHostEntry>> CloudAPI::listVurnHosts() const {
  auto doc = getConfig("vurn_hosts");
  if (!doc) return std::unexpected(std::move(doc.error()));
  // An account that has never stored the document has an empty list, not an error.
  return readHostList(*doc ? (*doc)->data : std::string("[]"));
}
