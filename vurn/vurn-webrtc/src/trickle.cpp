/*
 * Runs one round of ICE candidate exchange: posts the local candidates gathered so far, then, if
 * asked, adds the remote ones past the cursor.
 */
#include "vurn_webrtc/peer.hpp"
#include "vurn_webrtc/signaling.hpp"

namespace vurn_webrtc {

boost::asio::awaitable<void> pump_trickle(Signaling& signaling, const std::string& room, const std::string& mine,
                                          const std::string& theirs, PeerConnection& pc, CandidateQueue& queue,
                                          size_t& cursor, bool fetch) {
  auto local = queue.drain();
  if (!local.empty()) (void)co_await signaling.post_candidates(room, mine, std::move(local));
  if (!fetch) co_return;
  auto r = co_await signaling.get_candidates(room, theirs, cursor);
  // The cursor stays put, so the next round asks for the same candidates again.
  if (!r) co_return;
  cursor = r->second;
  for (const auto& text : r->first) pc.add_remote_candidate_json(text);
}

}  // namespace vurn_webrtc
