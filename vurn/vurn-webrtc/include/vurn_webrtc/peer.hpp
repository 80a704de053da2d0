#pragma once
// Peer connections and data channels on GStreamer's webrtcbin (data channels only).
//
// GStreamer runs on a GLib main context of its own thread; every call into it is made
// there, and its results come back to the calling coroutine's executor, so no Asio
// runtime thread ever waits for GStreamer. Handlers registered here run on GStreamer's
// threads and must not block.
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "vurn_webrtc/chunk.hpp"
#include "vurn_webrtc/error.hpp"
#include "vurn_webrtc/ice_config.hpp"

namespace vurn_webrtc {

class Signaling;

enum class PcState { New = 0, Connecting, Connected, Disconnected, Failed, Closed };

// Process-wide ICE settings for every peer connection built afterwards. Tests pin ICE to
// loopback with them and force relay-only candidates.
struct IceOptions {
  std::vector<std::string> local_addresses;  // empty: every interface
  bool relay_only = false;
  // How long the STUN servers of a configuration that names several get to answer before
  // the first of them is taken (the first to answer is taken at once).
  std::chrono::milliseconds stun_probe_limit{1000};
};
void set_ice_options(IceOptions options);
IceOptions ice_options();

class DataChannel {
 public:
  ~DataChannel();
  DataChannel(const DataChannel&) = delete;
  DataChannel& operator=(const DataChannel&) = delete;

  const std::string& label() const noexcept;
  bool is_open() const;

  // Handlers run on GStreamer's threads. A message handler receives each binary message.
  void on_message(std::function<void(std::span<const uint8_t>)> handler);
  void on_open(std::function<void()> handler);  // called at once when already open
  void on_close(std::function<void()> handler);

  // Sends each buffer as one binary message, in order, once the stack has taken them;
  // the first failure ends the call and the rest are not sent.
  boost::asio::awaitable<Result<void>> send(std::vector<Chunk> messages);
  boost::asio::awaitable<Result<void>> send(Chunk message);
  // Bytes queued in the stack and not yet handed to the transport.
  uint64_t buffered_amount() const;
  void close();

  struct Impl;
  explicit DataChannel(std::unique_ptr<Impl> impl);

 private:
  std::unique_ptr<Impl> impl_;
};

struct DataChannelInit {
  bool ordered = true;
  std::optional<int> max_packet_lifetime_ms;
};

class PeerConnection {
 public:
  ~PeerConnection();
  PeerConnection(const PeerConnection&) = delete;
  PeerConnection& operator=(const PeerConnection&) = delete;

  void on_state(std::function<void(PcState)> handler);
  void on_data_channel(std::function<void(std::shared_ptr<DataChannel>)> handler);
  // (m-line index, candidate line "candidate:...") for every local candidate.
  void on_local_candidate(std::function<void(unsigned, std::string)> handler);

  boost::asio::awaitable<Result<std::shared_ptr<DataChannel>>> create_data_channel(std::string label,
                                                                                   DataChannelInit init);
  boost::asio::awaitable<Result<std::string>> create_offer();   // SDP text, not yet applied
  boost::asio::awaitable<Result<std::string>> create_answer();  // SDP text, not yet applied
  boost::asio::awaitable<Result<void>> set_local_description(bool offer, std::string sdp);
  boost::asio::awaitable<Result<void>> set_remote_description(bool offer, std::string sdp);
  boost::asio::awaitable<std::optional<std::string>> local_sdp();
  // Completes once ICE gathering has completed (at once when it already has).
  boost::asio::awaitable<void> gathering_complete();
  // Adds a remote candidate from its RTCIceCandidateInit JSON text; false when it is
  // not such a text.
  bool add_remote_candidate_json(const std::string& json);
  PcState state() const;
  // Closes the connection; every handler stays quiet afterwards.
  boost::asio::awaitable<void> close();

  struct Impl;
  explicit PeerConnection(std::shared_ptr<Impl> impl);
  Impl& impl() { return *impl_; }

 private:
  std::shared_ptr<Impl> impl_;
};

// A new peer connection with the given ICE servers (no TCP candidates).
boost::asio::awaitable<Result<std::shared_ptr<PeerConnection>>> build_pc(const IceConfig& ice);

// Sets `description` (the offer or answer just created) as the local description and
// returns the local SDP once gathering has completed, with every candidate in it.
boost::asio::awaitable<Result<std::string>> local_sdp_after_gathering(PeerConnection& pc, bool offer,
                                                                      std::string description);

// Thread-safe bounded queue of local candidate JSON texts; a full queue drops.
class CandidateQueue {
 public:
  explicit CandidateQueue(size_t capacity = 64) : cap_(capacity) {}
  bool try_push(std::string text);
  std::vector<std::string> drain();
  void close();

 private:
  std::mutex m_;
  std::deque<std::string> q_;
  size_t cap_;
  bool closed_ = false;
};

// Feeds every local candidate as {"candidate","sdpMid","sdpMLineIndex","usernameFragment"}.
void forward_local_candidates(PeerConnection& pc, std::shared_ptr<CandidateQueue> queue);

// One round of trickle exchange; never fails.
boost::asio::awaitable<void> pump_trickle(Signaling& signaling, const std::string& room, const std::string& mine,
                                          const std::string& theirs, PeerConnection& pc, CandidateQueue& queue,
                                          size_t& cursor, bool fetch);

// Obtains the local SDP as an end does: with trickle at once, else after gathering.
boost::asio::awaitable<Result<std::string>> local_sdp_for(PeerConnection& pc, bool offer, std::string description,
                                                          bool trickle);

}  // namespace vurn_webrtc
