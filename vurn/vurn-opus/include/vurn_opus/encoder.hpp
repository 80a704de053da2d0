#pragma once
// Opus encoding of interleaved float PCM over libopus.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <vector>

struct OpusEncoder;

namespace vurn_opus {

// The library's error: libopus' text for a code, or our own framing error (code -1).
struct Error {
  std::string message;
  std::int32_t code = 0;
};

// Error value of a libopus error code (opus_strerror's text).
Error err(int code);

// Application profiles, chosen by index: 0 VOIP, 1 AUDIO, 2 RESTRICTED_LOWDELAY.
int application_for_index(int index);

// One libopus encoder.
class Encoder {
 public:
  static std::expected<Encoder, Error> create(std::uint32_t sample_rate, std::uint8_t channels,
                                              int application_index);
  Encoder(Encoder&& other) noexcept;
  Encoder& operator=(Encoder&& other) noexcept;
  Encoder(const Encoder&) = delete;
  Encoder& operator=(const Encoder&) = delete;
  ~Encoder();

  // Encodes exactly one frame (samples.size() / channels samples per channel).
  std::expected<std::size_t, Error> encode_float(std::span<const float> samples,
                                                 std::span<std::uint8_t> output);

  std::expected<void, Error> set_bitrate(std::int32_t bits_per_second);
  std::expected<void, Error> set_complexity(std::int32_t complexity);  // clamped to 0..10
  std::expected<void, Error> set_inband_fec(bool on);
  std::expected<void, Error> set_packet_loss_perc(std::int32_t percent);  // clamped to 0..100
  std::expected<void, Error> set_dtx(bool on);
  std::expected<void, Error> set_signal(std::int32_t signal);

  // Raw access for tests and callers that need a libopus getter.
  OpusEncoder* raw() const { return enc_; }
  std::uint8_t channels() const { return channels_; }

 private:
  Encoder(OpusEncoder* enc, std::uint8_t channels) : enc_(enc), channels_(channels) {}
  std::expected<void, Error> ctl_int(int request, std::int32_t value);
  OpusEncoder* enc_ = nullptr;
  std::uint8_t channels_ = 0;
};

// Accepts interleaved samples in any amounts and cuts them into 20 ms frames.
class BufferedEncoder {
 public:
  static constexpr std::size_t kOutputSize = 4000;

  static std::expected<BufferedEncoder, Error> create(std::uint32_t sample_rate,
                                                      std::uint8_t channels,
                                                      int application_index);

  // Appends the samples and encodes every complete frame, handing each packet to
  // on_packet in order. Returns the first encoding error.
  std::expected<void, Error> push(std::span<const float> samples,
                                  const std::function<void(std::span<const std::uint8_t>)>& on_packet);

  Encoder& encoder() { return encoder_; }
  std::size_t frame_size() const { return frame_size_; }
  std::size_t buffered() const { return buffer_.size(); }

 private:
  BufferedEncoder(Encoder enc, std::size_t channels, std::size_t frame_size)
      : encoder_(std::move(enc)), channels_(channels), frame_size_(frame_size),
        output_(kOutputSize, 0) {}
  Encoder encoder_;
  std::size_t channels_;
  std::size_t frame_size_;
  std::vector<float> buffer_;
  std::vector<std::uint8_t> output_;
};

}  // namespace vurn_opus
