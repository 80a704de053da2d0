/*
 * Waits for one viewer per call over WebRTC or a stream relay, and gives back either a
 * RelayDataAgent or an AcceptError. Both stream routes end in accept_stream and differ in where
 * the address and token come from: a ticket requested from the cloud API, or one signed locally.
 * What must outlive a call, the signalling connection and the ticket notes, belongs to the caller
 * and is passed by reference, so it has to stay alive until the coroutine ends.
 */
#include "cloudflare.hpp"

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <brolvane/common/log.hpp>
#include <nlohmann/json.hpp>

#include "brolvane/common/http_async.hpp"
#include "vurn_proto/tickets.hpp"
#include "vurn_webrtc/ice_fetch.hpp"

namespace vurn_agent_ffi::cloudflare {

namespace http = brolvane::common::http;
namespace log = brolvane::common::log;

namespace {

// Strips every trailing slash, so that appending a path that starts with one does not double it.
std::string trimmed(std::string base) {
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

// The texts are taken by value so that the coroutine owns them while it is suspended.
asio::awaitable<Accepted> accept_stream(std::string base, std::string room, std::string token,
                                        std::optional<std::string> secret, LetIn let_in) {
  auto agent = co_await vurn_webrtc::WebsocketAgent::accept(std::move(base), std::move(room), std::move(token),
                                                             std::move(secret), std::move(let_in));
  // The relay refuses or cannot be reached at the connection; once connected, a
  // connection that ends before a viewer comes is the only other end.
  if (!agent)
    co_return std::unexpected(
        AcceptError{agent.error().to_string(), agent.error().is<vurn_webrtc::WebrtcError::PeerClosed>()});
  co_return RelayDataAgent(std::move(*agent));
}

}  // namespace

asio::awaitable<std::expected<RelayTicketAnswer, std::string>> request_relay_ticket(const CloudCfg& cloud) {
  http::Request req;
  req.method = "POST";
  req.url = trimmed(cloud.api_base) + "/v1/vurn/relay-ticket";
  req.bearer = cloud.token;
  req.headers.emplace_back("Content-Type", "application/json");
  req.body = nlohmann::json{{"room", cloud.room}, {"role", "agent"}}.dump();
  req.timeout = kRequestLimit;
  auto reply = co_await http::async_perform(std::move(req), asio::use_awaitable);
  // Only a request that got no reply ends here; a reply of whatever status goes to the ticket
  // reader with its body.
  if (!reply) co_return std::unexpected(reply.error().display());
  co_return read_relay_ticket_reply(reply->status, reply->body);
}

asio::awaitable<Accepted> accept_cf(const CloudCfg& cloud, std::unique_ptr<vurn_webrtc::ws::WsSignaling>& signaling,
                                    LetIn let_in) {
  if (!signaling || signaling->is_closed()) {
    // The old connection goes before the new one is opened. If connecting fails, the caller is
    // left with null and the next round connects again.
    signaling.reset();
    auto opened = co_await vurn_webrtc::ws::WsSignaling::connect(cloud.api_base, cloud.room, false, cloud.token);
    if (!opened) co_return std::unexpected(AcceptError{opened.error().to_string()});
    signaling = std::move(*opened);
  }
  // Fetched anew each round, even over a kept connection. A failure here leaves the signalling
  // open for the next round and does not count as admitted.
  auto ice = co_await vurn_webrtc::fetch_ice_config(cloud.api_base, cloud.token, kRequestLimit);
  if (!ice) co_return std::unexpected(AcceptError{std::move(ice.error())});
  // The cloud has let the host in: from here on the wait for a viewer can end.
  if (let_in) let_in();
  auto agent = co_await vurn_webrtc::WebrtcAgent::serve_one(*signaling, cloud.room, std::move(*ice),
                                                            std::chrono::seconds(3600), std::chrono::seconds(20));
  if (!agent) co_return std::unexpected(AcceptError{agent.error().to_string(), true});
  co_return RelayDataAgent(std::move(*agent));
}

asio::awaitable<Accepted> accept_cloud_stream(const CloudCfg& cloud, TicketNotes& notes, LetIn let_in) {
  auto ticket = co_await request_relay_ticket(cloud);
  // A round that is dropped cancels the request: nothing to report then.
  if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none)
    co_return std::unexpected(AcceptError{"cancelled"});
  // The cloud API's own address and token are the default; they are replaced together, and only by
  // a managed ticket.
  std::string base = cloud.api_base;
  std::string token = cloud.token;
  if (!ticket) {
    // notes still holds the previous outcome here, so it must be updated after this test. With
    // outcomes fail, fail, success, fail, the first and the last are logged. A cancelled round
    // returned earlier and leaves the notes as they were.
    if (!notes.failing)
      log::warn("cloudflare", "managed relay ticket unavailable; falling back to cloud-api stream error={}",
                ticket.error());
  } else if (auto* managed = std::get_if<ManagedRelayTicket>(&*ticket)) {
    base = managed->relay_base;
    token = managed->relay_auth_token;
  }
  notes.failing = !ticket;
  std::optional<std::string> secret = cloud.agent_token;
  co_return co_await accept_stream(std::move(base), cloud.room, std::move(token), std::move(secret), std::move(let_in));
}

asio::awaitable<Accepted> accept_standalone_stream(const StandaloneWsCfg& ws, LetIn let_in) {
  auto ticket = vurn_proto::sign_standalone_relay_ticket(ws.secret, ws.room, vurn_proto::TicketRole::Agent, 90);
  // A signing failure ends the attempt before any connection is made.
  if (!ticket) co_return std::unexpected(AcceptError{ticket.error().to_string()});
  std::optional<std::string> secret = ws.agent_token;
  co_return co_await accept_stream(ws.url, ws.room, std::move(*ticket), std::move(secret), std::move(let_in));
}

}  // namespace vurn_agent_ffi::cloudflare
