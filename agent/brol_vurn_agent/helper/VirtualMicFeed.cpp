/*
 * Turns queued packets into ring samples. start(), feed() and stop() only post work to the shared
 * queue and return, so State is touched on that queue alone and needs no lock. Failures inside
 * start() are therefore not reported to the caller.
 */
#include "helper/VirtualMicFeed.hpp"

#include <optional>

#include "helper/MicDecoder.hpp"
#include "helper/MicRing.hpp"
#include "runtime/SerialQueue.hpp"

namespace {
SerialQueue& feedQueue() {
  static SerialQueue queue("brol-vurn.micfeed");
  return queue;
}
}  // namespace

struct VirtualMicFeed::State {
  std::string ringName;
  std::optional<MicDecoder> decoder;
  std::unique_ptr<SharedMicRing> ring;

  bool started() const { return ring != nullptr; }
  void stop() {
    decoder.reset();
    ring.reset();
  }
};

std::shared_ptr<VirtualMicFeed> VirtualMicFeed::create(std::string ringName) {
  return std::shared_ptr<VirtualMicFeed>(new VirtualMicFeed(std::move(ringName)));
}

VirtualMicFeed::VirtualMicFeed(std::string ringName) : state_(std::make_shared<State>()) {
  state_->ringName = std::move(ringName);
}

VirtualMicFeed::~VirtualMicFeed() { stop(); }

void VirtualMicFeed::start(int sampleRate, int channels, std::vector<uint8_t> asc) {
  // The task holds the state, not the feed, so work still queued when the feed is destroyed, its
  // final stop() included, runs on valid data.
  feedQueue().post([state = state_, sampleRate, channels, asc = std::move(asc)] {
    if (state->started()) return;
    auto decoder = MicDecoder::open(sampleRate, channels, asc);
    if (!decoder) return;
    auto ring = SharedMicRing::create(state->ringName);
    if (!ring) return;
    // Stored only once both exist; a failure earlier leaves the state as stopped, and a later
    // start() can try again.
    state->decoder.emplace(std::move(*decoder));
    state->ring = std::move(*ring);
  });
}

void VirtualMicFeed::feed(std::vector<uint8_t> packet) {
  feedQueue().post([state = state_, packet = std::move(packet)] {
    if (!state->started() || !state->decoder || packet.empty()) return;
    state->ring->writer().write(state->decoder->decode(packet));
  });
}

void VirtualMicFeed::stop() {
  feedQueue().post([state = state_] { state->stop(); });
}

void VirtualMicFeed::drain() {
  // The queue is serial, so an empty item run synchronously returns after everything posted before
  // it.
  feedQueue().sync([] {});
}
