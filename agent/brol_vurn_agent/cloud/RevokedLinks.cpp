/*
 * Asks the service which share links of a room have been revoked. revocationRoom derives the room
 * from the pairing strings, and fetch takes that room, builds the address with requestURL, sends
 * it with the bearer token and passes the body to parseReply. No state is kept between calls.
 * Transport failures and statuses other than 200 come back as error text, while elements that are
 * no valid id are skipped.
 */
#include "cloud/RevokedLinks.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <nlohmann/json.hpp>

#include "vurn_proto/pairing.hpp"

namespace revoked_links {
namespace {
// Keeps empty pieces, so positions stay fixed: "a::b" gives "a", "", "b". The views point into the
// caller's text, which must outlive them.
std::vector<std::string_view> splitColons(std::string_view text) {
  std::vector<std::string_view> pieces;
  for (;;) {
    const size_t c = text.find(':');
    pieces.push_back(text.substr(0, c));
    if (c == std::string_view::npos) break;
    text.remove_prefix(c + 1);
  }
  return pieces;
}

}  // namespace

std::optional<std::string> revocationRoom(const std::string& pairing, const std::optional<std::string>& cloudflarePairing,
                                          const std::optional<std::string>& websocketPairing) {
  // The cloudflare pairing takes precedence; the websocket one is looked at only when it is
  // absent.
  const std::optional<std::string>& roomPairing = cloudflarePairing ? cloudflarePairing : websocketPairing;
  if (roomPairing) {
    const auto pieces = splitColons(*roomPairing);
    // The room is the fourth of at least five pieces: "a:b:c:r1:e" gives "r1". Otherwise the main
    // pairing is tried.
    if (pieces.size() > 4 && !pieces[3].empty()) return std::string(pieces[3]);
  }
  // A direct pairing's room is its certificate fingerprint, never its token.
  auto parsed = vurn_proto::Pairing::parse(pairing);
  // Any of these marks a pairing that is not direct, so its fingerprint is not used as a room.
  if (!parsed || parsed->room || parsed->cloudflare || parsed->websocket || parsed->unified) return std::nullopt;
  if (parsed->fingerprint.empty()) return std::nullopt;
  return parsed->fingerprint;
}

std::optional<std::string> requestURL(std::string_view base, std::string_view room) {
  const std::string text = std::string(base) + "/v1/vurn/agent/revoked-links";
  auto parsed = boost::urls::parse_absolute_uri(text);  // a view of `text`
  if (!parsed) return std::nullopt;
  // Copies the view into a url that owns its text and can be changed; append then encodes the room
  // as needed.
  boost::urls::url url = *parsed;
  url.params().append({"room", room});
  return std::string(url.buffer());
}

std::vector<uint64_t> parseReply(std::string_view body) {
  std::vector<uint64_t> ids;
  // Without exceptions, bad JSON yields a discarded value, which is no object and so gives an
  // empty list.
  const nlohmann::json o = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (!o.is_object()) return ids;
  auto list = o.find("revoked_link_ids");
  if (list == o.end() || !list->is_array()) return ids;
  for (const auto& e : *list) {
    // Unsigned is tested first, because ids above the int64_t maximum fit only there. Negative
    // numbers, fractions and strings are skipped.
    if (e.is_number_unsigned()) ids.push_back(e.get<uint64_t>());
    else if (e.is_number_integer() && e.get<int64_t>() >= 0) ids.push_back(static_cast<uint64_t>(e.get<int64_t>()));
  }
  return ids;
}

std::expected<std::vector<uint64_t>, std::string> fetch(const std::string& base, const std::string& token,
                                                       const std::string& room, std::chrono::milliseconds timeout,
                                                       const brolvane::common::http::CancelToken* cancel) {
  namespace http = brolvane::common::http;
  auto url = requestURL(base, room);
  if (!url) return std::unexpected("not a valid address: " + base);
  http::Request request;
  request.url = *url;
  request.bearer = token;
  request.timeout = timeout;
  auto reply = http::perform(request, cancel);
  if (!reply) return std::unexpected(reply.error().display());
  if (reply->status != 200) return std::unexpected("HTTP " + std::to_string(reply->status));
  return parseReply(reply->body);
}

}  // namespace revoked_links
