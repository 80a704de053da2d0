/*
 * Wraps a libopus encoder handle and, on top of it, cuts a stream of samples into 20 ms frames.
 * Encoder passes one frame or one setting at a time to libopus and turns negative return codes
 * into Error values through err(). BufferedEncoder keeps samples that do not yet fill a frame
 * between calls to push and reuses one output buffer for its packets.
 */
#include "vurn_opus/encoder.hpp"

#include <opus/opus.h>

#include <algorithm>
#include <cstring>

namespace vurn_opus {

namespace {

// Copies the text and replaces each byte that does not begin a complete sequence with U+FFFD. For
// the bytes C3 28, C3 asks for two bytes but 28 is no continuation byte, so the result is U+FFFD
// followed by "(". Null gives an empty string.
std::string lossy_utf8(const char* text) {
  if (text == nullptr) return {};
  std::string out;
  const auto* p = reinterpret_cast<const unsigned char*>(text);
  std::size_t n = std::strlen(text);
  std::size_t i = 0;
  while (i < n) {
    unsigned char c = p[i];
    // The lead byte's high bits give the sequence length: 0xC3 >> 5 is 0x6, so 2. Zero marks a
    // byte that cannot start a sequence, such as a stray continuation byte.
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    // A sequence cut off by the end of the text is rejected here, which also keeps the loop below
    // within the text.
    bool ok = len != 0 && i + len <= n;
    for (std::size_t k = 1; ok && k < len; ++k) ok = (p[i + k] & 0xC0) == 0x80;
    if (ok) {
      out.append(text + i, len);
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      // Only one byte is skipped, so a valid character right after a broken lead byte is kept.
      ++i;
    }
  }
  return out;
}

}  // namespace

Error err(int code) { return Error{lossy_utf8(opus_strerror(code)), code}; }

int application_for_index(int index) {
  switch (index) {
    case 0: return OPUS_APPLICATION_VOIP;
    case 1: return OPUS_APPLICATION_AUDIO;
    // Takes index 2 and every other value, negative ones included, so an unknown index is not an
    // error.
    default: return OPUS_APPLICATION_RESTRICTED_LOWDELAY;
  }
}

std::expected<Encoder, Error> Encoder::create(std::uint32_t sample_rate, std::uint8_t channels,
                                              int application_index) {
  int error = OPUS_OK;
  // A rate above INT32_MAX turns negative in the cast, and libopus refuses it like any other
  // unsupported rate.
  OpusEncoder* enc = opus_encoder_create(static_cast<opus_int32>(sample_rate), channels,
                                         application_for_index(application_index), &error);
  if (enc == nullptr || error != OPUS_OK) {
    if (enc != nullptr) opus_encoder_destroy(enc);
    return std::unexpected(err(error != OPUS_OK ? error : OPUS_ALLOC_FAIL));
  }
  return Encoder(enc, channels);
}

Encoder::Encoder(Encoder&& other) noexcept : enc_(other.enc_), channels_(other.channels_) {
  // Ownership has moved; without this both destructors would destroy the same handle.
  other.enc_ = nullptr;
}

Encoder& Encoder::operator=(Encoder&& other) noexcept {
  if (this != &other) {
    if (enc_ != nullptr) opus_encoder_destroy(enc_);
    enc_ = other.enc_;
    channels_ = other.channels_;
    other.enc_ = nullptr;
  }
  return *this;
}

Encoder::~Encoder() {
  if (enc_ != nullptr) opus_encoder_destroy(enc_);
}

std::expected<std::size_t, Error> Encoder::encode_float(std::span<const float> samples,
                                                        std::span<std::uint8_t> output) {
  // The zero test comes first because the remainder would otherwise divide by zero.
  if (channels_ == 0 || samples.size() % channels_ != 0)
    return std::unexpected(Error{"pcm length not a multiple of channel count", -1});
  // libopus counts samples per channel, so 1920 stereo samples are passed as 960. The output size
  // is capped to fit opus_int32.
  int n = opus_encode_float(enc_, samples.data(), static_cast<int>(samples.size() / channels_),
                            output.data(),
                            static_cast<opus_int32>(std::min<std::size_t>(output.size(), 0x7fffffff)));
  if (n < 0) return std::unexpected(err(n));
  return static_cast<std::size_t>(n);
}

// Each OPUS_SET_ macro supplies both the request number and its checked argument, hence one case
// per request. A new setter needs its own case, or it fails with OPUS_UNIMPLEMENTED.
std::expected<void, Error> Encoder::ctl_int(int request, std::int32_t value) {
  int rc = OPUS_OK;
  switch (request) {
    case OPUS_SET_BITRATE_REQUEST: rc = opus_encoder_ctl(enc_, OPUS_SET_BITRATE(value)); break;
    case OPUS_SET_COMPLEXITY_REQUEST: rc = opus_encoder_ctl(enc_, OPUS_SET_COMPLEXITY(value)); break;
    case OPUS_SET_INBAND_FEC_REQUEST: rc = opus_encoder_ctl(enc_, OPUS_SET_INBAND_FEC(value)); break;
    case OPUS_SET_PACKET_LOSS_PERC_REQUEST:
      rc = opus_encoder_ctl(enc_, OPUS_SET_PACKET_LOSS_PERC(value));
      break;
    case OPUS_SET_DTX_REQUEST: rc = opus_encoder_ctl(enc_, OPUS_SET_DTX(value)); break;
    case OPUS_SET_SIGNAL_REQUEST: rc = opus_encoder_ctl(enc_, OPUS_SET_SIGNAL(value)); break;
    default: rc = OPUS_UNIMPLEMENTED; break;
  }
  if (rc < 0) return std::unexpected(err(rc));
  return {};
}

std::expected<void, Error> Encoder::set_bitrate(std::int32_t bps) {
  return ctl_int(OPUS_SET_BITRATE_REQUEST, bps);
}
std::expected<void, Error> Encoder::set_complexity(std::int32_t c) {
  return ctl_int(OPUS_SET_COMPLEXITY_REQUEST, std::clamp(c, 0, 10));
}
std::expected<void, Error> Encoder::set_inband_fec(bool on) {
  return ctl_int(OPUS_SET_INBAND_FEC_REQUEST, on ? 1 : 0);
}
std::expected<void, Error> Encoder::set_packet_loss_perc(std::int32_t p) {
  return ctl_int(OPUS_SET_PACKET_LOSS_PERC_REQUEST, std::clamp(p, 0, 100));
}
std::expected<void, Error> Encoder::set_dtx(bool on) { return ctl_int(OPUS_SET_DTX_REQUEST, on ? 1 : 0); }
std::expected<void, Error> Encoder::set_signal(std::int32_t s) { return ctl_int(OPUS_SET_SIGNAL_REQUEST, s); }

std::expected<BufferedEncoder, Error> BufferedEncoder::create(std::uint32_t sample_rate,
                                                              std::uint8_t channels,
                                                              int application_index) {
  auto enc = Encoder::create(sample_rate, channels, application_index);
  if (!enc) return std::unexpected(enc.error());
  std::size_t framing_channels = std::max<std::size_t>(channels, 1);
  // 20 ms is a fiftieth of a second, so 48000 Hz gives 960 samples per channel.
  return BufferedEncoder(std::move(*enc), framing_channels, sample_rate / 50);
}

std::expected<void, Error> BufferedEncoder::push(
    std::span<const float> samples, const std::function<void(std::span<const std::uint8_t>)>& on_packet) {
  buffer_.insert(buffer_.end(), samples.begin(), samples.end());
  const std::size_t frame = channels_ * frame_size_;
  std::size_t offset = 0;
  std::expected<void, Error> result;
  // A zero frame length would pass the size test forever without advancing offset. With 3850
  // samples buffered and a frame of 1920, the loop runs twice and leaves 10.
  while (frame != 0 && buffer_.size() - offset >= frame) {
    auto n = encoder_.encode_float(std::span<const float>(buffer_.data() + offset, frame), output_);
    offset += frame;
    if (!n) {
      // The failed frame is discarded together with those already encoded, so a later
      // push does not encode the same samples a second time.
      result = std::unexpected(n.error());
      break;
    }
    // The span views output_, which the next frame overwrites, so the callback must copy whatever
    // it wants to keep.
    on_packet(std::span<const std::uint8_t>(output_.data(), *n));
  }
  // Consumed samples are removed once after the loop, so the remainder is shifted once per push
  // and not once per frame.
  buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(offset));
  return result;
}

}  // namespace vurn_opus
