#pragma once
// The serve loop's listeners on the cloud: WebRTC signalled through the cloud room with
// ICE servers from the cloud API, the cloud stream relay (a managed relay when the cloud
// hands out a ticket, else the cloud API's own), and a self-hosted stream relay with
// signed tickets. Each waits for one viewer; its failure is a text.
#include <boost/asio/awaitable.hpp>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "agent.hpp"
#include "relay_data.hpp"
#include "relay_ticket.hpp"
#include "vurn_webrtc/signaling.hpp"

namespace vurn_agent_ffi::cloudflare {

// Every cloud API request of the serve loop may take this long (a hung cloud would park
// a listener for good).
inline constexpr std::chrono::seconds kRequestLimit{30};

// Why a listener's attempt ended without a viewer. `admitted`: the cloud or the relay had
// let the host in, and what ended was the wait for a viewer (a connection dropped, a
// viewer that went away half-way, an hour without one): no refusal.
struct AcceptError {
  std::string text;
  bool admitted = false;
};
using Accepted = std::expected<RelayDataAgent, AcceptError>;

// POST <base>/v1/vurn/relay-ticket {"room": room, "role": "agent"} with the cloud token.
boost::asio::awaitable<std::expected<RelayTicketAnswer, std::string>> request_relay_ticket(const CloudCfg& cloud);

// What each listener below runs once the cloud or the relay has let the host in, before
// the wait for a viewer.
using LetIn = std::function<void()>;

// Opens the signalling connection when `signaling` holds none or a closed one (keeping
// it there for later rounds), fetches the ICE servers and waits for one viewer (an offer
// within an hour, its channels within 20 s).
boost::asio::awaitable<Accepted> accept_cf(const CloudCfg& cloud,
                                           std::unique_ptr<vurn_webrtc::ws::WsSignaling>& signaling, LetIn let_in);

// What the cloud stream relay remembers between its attempts: whether the last managed
// relay ticket request failed (its warning is written once, until a request succeeds).
struct TicketNotes {
  bool failing = false;
};

// The cloud stream relay: the managed relay of a ticket, else (no managed relay, or the
// request failed, which is logged) the cloud API's own stream endpoint.
boost::asio::awaitable<Accepted> accept_cloud_stream(const CloudCfg& cloud, TicketNotes& notes, LetIn let_in);

// The self-hosted stream relay, with a ticket signed for this round (90 s).
boost::asio::awaitable<Accepted> accept_standalone_stream(const StandaloneWsCfg& ws, LetIn let_in);

}  // namespace vurn_agent_ffi::cloudflare
