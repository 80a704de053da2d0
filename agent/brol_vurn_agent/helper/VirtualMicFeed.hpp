#pragma once
// The viewer's microphone as the virtual microphone's input: AAC packets decoded to
// 48 kHz mono and written into the shared-memory ring that the device reads.
//
// All feeds do their work, one item at a time, on one serial queue
// "brol-vurn.micfeed": a feed that is stopped (or dropped) and a feed started after it
// remove and create the ring in that order, so the new ring keeps its name.
#include <memory>
#include <string>

#include "brolvane_mic/ring.h"
#include "media/AudioTypes.hpp"

class VirtualMicFeed final : public MicFeed {
 public:
  static std::shared_ptr<VirtualMicFeed> create(std::string ringName = BVM_RING_NAME);
  // Stops the feed (queued like everything else).
  ~VirtualMicFeed() override;

  // Opens the decoder and creates the ring; ignored while the feed runs. A refused
  // configuration or a ring that cannot be made leaves the feed stopped.
  void start(int sampleRate, int channels, std::vector<uint8_t> asc) override;
  // Decodes one packet and writes its samples; ignored while stopped. A packet that
  // cannot be decoded is skipped.
  void feed(std::vector<uint8_t> packet) override;
  // Unmaps the ring and removes its name.
  void stop() override;

  // Waits until the work queued by every feed so far has run.
  static void drain();

 private:
  struct State;
  explicit VirtualMicFeed(std::string ringName);
  std::shared_ptr<State> state_;
};
