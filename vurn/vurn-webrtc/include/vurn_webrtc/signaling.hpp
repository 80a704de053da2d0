#pragma once
// The signalling channel between the two ends of a WebRTC connection, and its one
// implementation: a WebSocket to a room of the cloud signalling service.
// Its waits for offers, answers and candidates race a time limit inside: await them from
// a coroutine on a strand (or on an io_context run by one thread).
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "vurn_webrtc/error.hpp"

namespace vurn_webrtc {

// Shared by reference between tasks. Room and side are passed on every call; an
// implementation bound to one room and role may ignore them.
class Signaling {
 public:
  virtual ~Signaling() = default;
  virtual boost::asio::awaitable<Result<void>> post_offer(std::string room, std::string sdp) = 0;
  virtual boost::asio::awaitable<Result<std::optional<std::string>>> get_offer(std::string room) = 0;
  virtual boost::asio::awaitable<Result<void>> post_answer(std::string room, std::string sdp) = 0;
  virtual boost::asio::awaitable<Result<std::optional<std::string>>> get_answer(std::string room) = 0;
  virtual boost::asio::awaitable<Result<void>> post_candidates(std::string room, std::string side,
                                                               std::vector<std::string> candidates) = 0;
  virtual boost::asio::awaitable<Result<std::pair<std::vector<std::string>, size_t>>> get_candidates(
      std::string room, std::string side, size_t from) = 0;
  virtual bool supports_trickle() const = 0;
};

// Calls `fetch` until it yields a text (every 400 ms, the first call at once); an error
// of `fetch` is returned as it is; no text by the deadline is a Timeout with `what`.
boost::asio::awaitable<Result<std::string>> poll(
    std::string what, std::chrono::steady_clock::duration timeout,
    std::function<boost::asio::awaitable<Result<std::optional<std::string>>>()> fetch);

namespace ws {

// base without trailing "/", "https://" -> "wss://", "http://" -> "ws://", then
// "/v1/vurn/rooms/" + room (percent-encoded, room_path_segment) + "/ws?role=" +
// ("viewer" | "agent").
std::string ws_url(std::string_view base, std::string_view room, bool viewer);

namespace dispatch {
// One message received from the room.
struct In {
  std::string t;
  std::optional<std::string> sdp;
  std::optional<std::string> cand;
};
// Reads {"t": text, "sdp"?: text, "cand"?: text}; none for anything else (missing "t",
// wrong types, repeated keys, not an object).
std::optional<In> parse_in(std::string_view text);
}  // namespace dispatch

class WsSignaling final : public Signaling {
 public:
  // Opens the room's WebSocket with "Authorization: Bearer <token>".
  static boost::asio::awaitable<Result<std::unique_ptr<WsSignaling>>> connect(std::string base, std::string room,
                                                                              bool viewer, std::string token);
  ~WsSignaling() override;

  // Queues one JSON object for sending; never waits.
  Result<void> send_frame(const nlohmann::json& value);
  bool is_closed() const;
  bool is_disconnected() const;
  // Completes when the other side's presence changes to gone or the connection closes.
  boost::asio::awaitable<void> wait_gone();

  boost::asio::awaitable<Result<void>> post_offer(std::string room, std::string sdp) override;
  boost::asio::awaitable<Result<std::optional<std::string>>> get_offer(std::string room) override;
  boost::asio::awaitable<Result<void>> post_answer(std::string room, std::string sdp) override;
  boost::asio::awaitable<Result<std::optional<std::string>>> get_answer(std::string room) override;
  boost::asio::awaitable<Result<void>> post_candidates(std::string room, std::string side,
                                                       std::vector<std::string> candidates) override;
  boost::asio::awaitable<Result<std::pair<std::vector<std::string>, size_t>>> get_candidates(std::string room,
                                                                                             std::string side,
                                                                                             size_t from) override;
  bool supports_trickle() const override { return true; }

  struct Impl;
  explicit WsSignaling(std::shared_ptr<Impl> impl);

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace ws
}  // namespace vurn_webrtc
