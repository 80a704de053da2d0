/*
 * Turns interleaved float PCM into timed AAC or Opus packets. The first chunk fixes the input rate
 * and channel count; later chunks in another format are dropped until reset(). The AAC path
 * gathers samples per channel until a codec frame is full, while the Opus path converts to 48 kHz
 * stereo where needed, pushes the chunk and drains whatever packets are finished. Both deliver
 * from inside encode(), so one chunk may yield no packet or several.
 */
#include "media/AudioEncoder.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libswresample/swresample.h>
}
#include <vurn_agent.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <vector>

#include "media/AudioSpecificConfig.hpp"

namespace {
constexpr int kAacFrame = 1024;
constexpr int kOpusRate = 48000;
constexpr int kOpusChannels = 2;
// 48000 / 50 = 960 frames for each packet.
constexpr uint64_t kOpusPacketFrames = kOpusRate / 50;  // 20 ms
constexpr size_t kOpusScratch = 4000;
}  // namespace

// The pointers start as null so that the destructor can also clean up an object that open()
// abandons halfway.
struct AudioEncoder::Aac {
  AVCodecContext* codec = nullptr;
  AVFrame* frame = nullptr;
  AVPacket* packet = nullptr;
  int rate = 0;
  int channels = 0;
  int64_t nextPts = 0;
  std::vector<std::vector<float>> pending;  // per channel, not yet a whole frame

  ~Aac() {
    av_packet_free(&packet);
    av_frame_free(&frame);
    avcodec_free_context(&codec);
  }

  static std::unique_ptr<Aac> open(int rate, int channels) {
    const AVCodec* encoder = avcodec_find_encoder_by_name("aac");
    if (!encoder || rate <= 0 || channels < 1 || channels > 8) return nullptr;
    auto a = std::make_unique<Aac>();
    a->codec = avcodec_alloc_context3(encoder);
    a->frame = av_frame_alloc();
    a->packet = av_packet_alloc();
    if (!a->codec || !a->frame || !a->packet) return nullptr;
    a->codec->sample_fmt = AV_SAMPLE_FMT_FLTP;
    a->codec->sample_rate = rate;
    av_channel_layout_default(&a->codec->ch_layout, channels);
    // With a time base of one sample, pts counts samples, which is why nextPts grows by 1024 for
    // each frame.
    a->codec->time_base = AVRational{1, rate};
    if (avcodec_open2(a->codec, encoder, nullptr) < 0) return nullptr;
    a->frame->format = AV_SAMPLE_FMT_FLTP;
    a->frame->nb_samples = kAacFrame;
    if (av_channel_layout_copy(&a->frame->ch_layout, &a->codec->ch_layout) < 0) return nullptr;
    a->frame->sample_rate = rate;
    // The format, sample count and channel layout must be set by now, because the buffer's size is
    // worked out from them.
    if (av_frame_get_buffer(a->frame, 0) < 0) return nullptr;
    a->rate = rate;
    a->channels = channels;
    a->pending.resize(static_cast<size_t>(channels));
    return a;
  }
};

struct AudioEncoder::Opus {
  VurnOpusEncoder* encoder = nullptr;
  SwrContext* swr = nullptr;  // only when the input is not 48 kHz stereo
  int inRate = 0;
  int inChannels = 0;
  std::vector<float> converted;
  std::vector<uint8_t> scratch = std::vector<uint8_t>(kOpusScratch);
  // The runtime's encoder stamps its packets 20 ms apart from the first chunk's time. When
  // that chunk came late (a busy machine hands a backlog over at once), the stamps would
  // run ahead of the sound; a later chunk's time shows how far, and the stamps are moved
  // back by it, holding still until they are in step again.
  uint64_t framesPushed = 0;    // at 48 kHz
  uint64_t packetsMade = 0;
  int64_t correctionMs = 0;     // never positive
  std::optional<uint64_t> lastPts;

  ~Opus() {
    swr_free(&swr);
    vurn_agent_opus_encoder_free(encoder);
  }

  static std::unique_ptr<Opus> open(int rate, int channels) {
    if (rate <= 0 || channels < 1 || channels > 8) return nullptr;
    auto o = std::make_unique<Opus>();
    o->inRate = rate;
    o->inChannels = channels;
    // Input that is already 48 kHz stereo leaves swr null, which encodeOpus() takes to mean that
    // no conversion is needed.
    if (rate != kOpusRate || channels != kOpusChannels) {
      AVChannelLayout in{}, out = AV_CHANNEL_LAYOUT_STEREO;
      av_channel_layout_default(&in, channels);
      const int err = swr_alloc_set_opts2(&o->swr, &out, AV_SAMPLE_FMT_FLT, kOpusRate, &in, AV_SAMPLE_FMT_FLT, rate, 0,
                                          nullptr);
      av_channel_layout_uninit(&in);
      if (err < 0 || swr_init(o->swr) < 0) return nullptr;
    }
    o->encoder = vurn_agent_opus_encoder_new(kOpusRate, kOpusChannels, 0);
    if (!o->encoder) return nullptr;
    return o;
  }
};

AudioEncoder::AudioEncoder(bool useOpus, SystemAudioCapture::ConfigCallback onConfig,
                           SystemAudioCapture::EncodedCallback onEncoded)
    : useOpus_(useOpus), onConfig_(std::move(onConfig)), onEncoded_(std::move(onEncoded)) {}

AudioEncoder::~AudioEncoder() = default;

// Dropping the codec objects also discards samples still short of a whole frame, as well as the
// running pts and the Opus time correction.
void AudioEncoder::reset() {
  aac_.reset();
  opus_.reset();
  announced_ = false;
}

void AudioEncoder::encode(const PcmChunk& chunk) {
  // Demands at least one whole frame, and a positive channel count for the divisions that follow.
  if (chunk.channels < 1 || chunk.samples.size() < static_cast<size_t>(chunk.channels)) return;
  // A negative time becomes 0 before the cast, which would otherwise turn it into a huge unsigned
  // number.
  const uint64_t t = chunk.captureMs > 0 ? static_cast<uint64_t>(chunk.captureMs) : 0;
  if (useOpus_)
    encodeOpus(chunk, t);
  else
    encodeAac(chunk, t);
}

void AudioEncoder::encodeAac(const PcmChunk& chunk, uint64_t t) {
  if (!aac_) {
    aac_ = Aac::open(chunk.sampleRate, chunk.channels);
    if (!aac_) return;
  }
  Aac& a = *aac_;
  if (chunk.sampleRate != a.rate || chunk.channels != a.channels) return;
  if (!announced_) {
    announced_ = true;
    const auto asc = aacAudioSpecificConfig(a.rate, a.channels);
    if (onConfig_) onConfig_(0, a.rate, a.channels, asc);
  }
  // The division drops an incomplete last frame: 5 stereo samples give 2 frames.
  const size_t frames = chunk.samples.size() / static_cast<size_t>(a.channels);
  for (int ch = 0; ch < a.channels; ++ch) {
    auto& lane = a.pending[static_cast<size_t>(ch)];
    for (size_t i = 0; i < frames; ++i) lane.push_back(chunk.samples[i * static_cast<size_t>(a.channels) + ch]);
  }
  int index = 0;
  // The lanes grow and shrink together, so the first one speaks for all channels.
  while (a.pending[0].size() >= kAacFrame) {
    // The codec may still hold a reference to the buffer of the frame sent before; this gives the
    // frame a buffer of its own before it is overwritten.
    if (av_frame_make_writable(a.frame) < 0) return;
    for (int ch = 0; ch < a.channels; ++ch) {
      auto& lane = a.pending[static_cast<size_t>(ch)];
      std::copy_n(lane.begin(), kAacFrame, reinterpret_cast<float*>(a.frame->extended_data[ch]));
      lane.erase(lane.begin(), lane.begin() + kAacFrame);
    }
    a.frame->pts = a.nextPts;
    a.nextPts += kAacFrame;
    // A frame that is refused is lost: its samples have already left the lanes and pts has moved
    // on, so the loop goes to the next one.
    if (avcodec_send_frame(a.codec, a.frame) < 0) continue;
    while (avcodec_receive_packet(a.codec, a.packet) >= 0) {
      // At 48000 Hz the second packet of a chunk has index 1 and an offset of 21.33 ms, cut to 21.
      const auto offset = static_cast<uint64_t>(static_cast<double>(index) * kAacFrame / a.rate * 1000.0);
      if (onEncoded_) onEncoded_(std::span<const uint8_t>(a.packet->data, static_cast<size_t>(a.packet->size)), t + offset);
      ++index;
      // Releases the packet's data, so the span passed to the callback is valid only during that
      // call.
      av_packet_unref(a.packet);
    }
  }
}

void AudioEncoder::encodeOpus(const PcmChunk& chunk, uint64_t t) {
  if (!opus_) {
    opus_ = Opus::open(chunk.sampleRate, chunk.channels);
    if (!opus_) return;
  }
  Opus& o = *opus_;
  if (chunk.sampleRate != o.inRate || chunk.channels != o.inChannels) return;
  if (!announced_) {
    announced_ = true;
    if (onConfig_) onConfig_(1, kOpusRate, kOpusChannels, {});
  }
  const size_t inFrames = chunk.samples.size() / static_cast<size_t>(o.inChannels);
  std::span<const float> pcm = chunk.samples.first(inFrames * kOpusChannels);
  if (o.swr) {
    // The expected output plus room for samples the resampler held back earlier: 480 frames at
    // 24000 Hz give 960 + 1024 = 1984.
    const int capacity = static_cast<int>(static_cast<double>(kOpusRate) / o.inRate * static_cast<double>(inFrames)) + 1024;
    o.converted.resize(static_cast<size_t>(capacity) * kOpusChannels);
    auto* out = reinterpret_cast<uint8_t*>(o.converted.data());
    const auto* in = reinterpret_cast<const uint8_t*>(chunk.samples.data());
    const int made = swr_convert(o.swr, &out, capacity, &in, static_cast<int>(inFrames));
    // Zero is no error: the resampler has kept the input and has nothing ready yet.
    if (made <= 0) return;
    pcm = std::span<const float>(o.converted.data(), static_cast<size_t>(made) * kOpusChannels);
  }
  if (pcm.empty()) return;
  const uint64_t frames = pcm.size() / kOpusChannels;
  vurn_agent_opus_encode_push(o.encoder, pcm.data(), pcm.size(), t);
  o.framesPushed += frames;
  for (;;) {
    uint64_t pts = 0;
    const int64_t n = vurn_agent_opus_encode_next(o.encoder, o.scratch.data(), o.scratch.size(), &pts);
    if (n < 1) break;
    // The latest this packet's first frame can have been captured: this chunk's time, less
    // the frames from the packet's start to the chunk's start.
    const auto framesBefore = static_cast<int64_t>(o.packetsMade * kOpusPacketFrames) -
                              static_cast<int64_t>(o.framesPushed - frames);
    // Rounds down because framesBefore is negative when the packet began in an earlier chunk. With
    // 480-frame chunks, the first packet is finished by the second chunk: framesBefore is -480, or
    // -10 ms, so t = 1060 gives 1050. If the encoder stamped it 1100, the correction becomes -50
    // and 1050 is sent.
    const auto latest = static_cast<int64_t>(t) +
                        static_cast<int64_t>(std::floor(static_cast<double>(framesBefore) * 1000.0 / kOpusRate));
    // The correction is replaced only when the corrected stamp is still ahead, so it starts at 0
    // and can only fall.
    const int64_t stamped = static_cast<int64_t>(pts) + o.correctionMs;
    // Whole milliseconds on both sides: a millisecond ahead is rounding.
    if (stamped > latest + 1) o.correctionMs = latest - static_cast<int64_t>(pts);
    uint64_t out = static_cast<uint64_t>(std::max<int64_t>(0, static_cast<int64_t>(pts) + o.correctionMs));
    // After a correction the next time may lie before the last one sent: with 1120 sent and 1090
    // computed, 1120 is repeated until the computed times catch up.
    if (o.lastPts) out = std::max(out, *o.lastPts);
    o.lastPts = out;
    // Counted only after the stamp is worked out, because framesBefore needs the number of packets
    // before this one.
    ++o.packetsMade;
    if (onEncoded_) onEncoded_(std::span<const uint8_t>(o.scratch.data(), static_cast<size_t>(n)), out);
  }
}
