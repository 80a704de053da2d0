/*
 * Feeds AAC packets to libavcodec and turns the decoded frames into 48 kHz mono float through
 * libswresample. open builds the codec context from a given or generated AudioSpecificConfig and
 * hands it over inside an Impl, which owns the FFmpeg objects. decode clears the output buffer,
 * sends one packet and has convert append each frame that comes out; convert first lets
 * ensureResampler match the resampler to that frame. The returned span points into this buffer.
 */
#include "helper/MicDecoder.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

#include <cstring>

#include "media/AudioSpecificConfig.hpp"

namespace {
std::string avText(int err) {
  char buf[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(err, buf, sizeof(buf));
  return buf;
}
}  // namespace

struct MicDecoder::Impl {
  AVCodecContext* codec = nullptr;
  AVPacket* packet = nullptr;
  AVFrame* frame = nullptr;
  SwrContext* swr = nullptr;
  // The input format the resampler was built for.
  AVChannelLayout swrLayout{};
  int swrFormat = -1;
  int swrRate = 0;
  std::vector<float> out;

  // Also runs when open gives up half way: the free functions accept null, so members not yet
  // allocated are no problem. Freeing the codec context frees its extradata too.
  ~Impl() {
    swr_free(&swr);
    av_channel_layout_uninit(&swrLayout);
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&codec);
  }

  bool ensureResampler(const AVFrame& f) {
    AVChannelLayout layout{};
    // A frame may carry a channel count without an order; the library's default layout for that
    // count stands in, so 2 channels are taken as stereo.
    if (f.ch_layout.order == AV_CHANNEL_ORDER_UNSPEC || f.ch_layout.nb_channels <= 0) {
      if (f.ch_layout.nb_channels <= 0) return false;
      av_channel_layout_default(&layout, f.ch_layout.nb_channels);
    } else if (av_channel_layout_copy(&layout, &f.ch_layout) < 0) {
      return false;
    }
    // An unchanged input format keeps the resampler and the samples it still holds, so consecutive
    // frames join without a break.
    if (swr && swrFormat == f.format && swrRate == f.sample_rate && av_channel_layout_compare(&swrLayout, &layout) == 0) {
      av_channel_layout_uninit(&layout);
      return true;
    }
    swr_free(&swr);
    av_channel_layout_uninit(&swrLayout);
    swrFormat = -1;
    AVChannelLayout mono = AV_CHANNEL_LAYOUT_MONO;
    if (f.sample_rate <= 0 ||
        swr_alloc_set_opts2(&swr, &mono, AV_SAMPLE_FMT_FLT, kOutputRate, &layout, static_cast<AVSampleFormat>(f.format),
                            f.sample_rate, 0, nullptr) < 0 ||
        swr_init(swr) < 0) {
      swr_free(&swr);
      av_channel_layout_uninit(&layout);
      return false;
    }
    // The member takes over the layout by plain struct copy, so this path must not uninit the
    // local one.
    swrLayout = layout;
    swrFormat = f.format;
    swrRate = f.sample_rate;
    return true;
  }

  void convert(const AVFrame& f) {
    if (f.nb_samples <= 0 || !ensureResampler(f)) return;
    // An upper bound that counts samples held back earlier: 1024 samples at 44100 Hz make about
    // 1115 at 48000 Hz. The buffer is cut to the real number afterwards.
    const int room = swr_get_out_samples(swr, f.nb_samples);
    if (room <= 0) return;
    const size_t at = out.size();
    out.resize(at + static_cast<size_t>(room));
    auto* dst = reinterpret_cast<uint8_t*>(out.data() + at);
    const int made = swr_convert(swr, &dst, room, const_cast<const uint8_t**>(f.extended_data), f.nb_samples);
    out.resize(at + static_cast<size_t>(made > 0 ? made : 0));
  }
};

MicDecoder::MicDecoder(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
MicDecoder::MicDecoder(MicDecoder&&) noexcept = default;
MicDecoder& MicDecoder::operator=(MicDecoder&&) noexcept = default;
MicDecoder::~MicDecoder() = default;

std::expected<MicDecoder, std::string> MicDecoder::open(int sampleRate, int channels, std::span<const uint8_t> asc) {
  std::vector<uint8_t> config(asc.begin(), asc.end());
  if (config.empty()) {
    auto made = aacAudioSpecificConfig(sampleRate, channels);
    config.assign(made.begin(), made.end());
  } else if (channels < 1 || channels > 8) {
    return std::unexpected("unsupported channel count " + std::to_string(channels));
  }
  const AVCodec* aac = avcodec_find_decoder(AV_CODEC_ID_AAC);
  if (!aac) return std::unexpected(std::string("no AAC decoder"));
  auto impl = std::make_unique<Impl>();
  impl->codec = avcodec_alloc_context3(aac);
  impl->packet = av_packet_alloc();
  impl->frame = av_frame_alloc();
  if (!impl->codec || !impl->packet || !impl->frame) return std::unexpected(std::string("out of memory"));
  // The context frees this memory, so it must come from FFmpeg's allocator; the zeroed padding is
  // there because its parsers may read past the end.
  impl->codec->extradata = static_cast<uint8_t*>(av_mallocz(config.size() + AV_INPUT_BUFFER_PADDING_SIZE));
  if (!impl->codec->extradata) return std::unexpected(std::string("out of memory"));
  std::memcpy(impl->codec->extradata, config.data(), config.size());
  impl->codec->extradata_size = static_cast<int>(config.size());
  if (int err = avcodec_open2(impl->codec, aac, nullptr); err < 0)
    return std::unexpected("AAC configuration refused: " + avText(err));
  return MicDecoder(std::move(impl));
}

std::span<const float> MicDecoder::decode(std::span<const uint8_t> packet) {
  Impl& d = *impl_;
  d.out.clear();
  if (packet.empty() || packet.size() > static_cast<size_t>(INT32_MAX - AV_INPUT_BUFFER_PADDING_SIZE)) return {};
  // av_new_packet overwrites the packet's fields without freeing them, so the previous buffer has
  // to be released first.
  av_packet_unref(d.packet);
  if (av_new_packet(d.packet, static_cast<int>(packet.size())) < 0) return {};
  std::memcpy(d.packet->data, packet.data(), packet.size());
  if (avcodec_send_packet(d.codec, d.packet) < 0) return {};
  // One packet may give no frame or several; reading until none is left makes the decoder ready
  // for the next packet.
  while (avcodec_receive_frame(d.codec, d.frame) >= 0) {
    d.convert(*d.frame);
    av_frame_unref(d.frame);
  }
  return d.out;
}
