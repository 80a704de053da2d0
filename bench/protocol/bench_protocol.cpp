// Codec speed: a 256 KiB video frame against plain memcpy of the same size, and the
// smallest hot message (a mouse move) encoded and decoded per item.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "vurn_proto/frame.hpp"
#include "vurn_proto/messages.hpp"

namespace {

// The 256K benchmarks use this both as buffer size and as bytes counted per iteration, so 1,000
// iterations report 262,144,000 bytes; change it and the rates stay right, but the names do not.
constexpr size_t kPayload = 256 * 1024;

vurn_proto::VideoFrame big_frame() {
  vurn_proto::VideoFrame f;
  f.pts = 123456789;
  f.keyframe = true;
  f.data.assign(kPayload, 0x5A);
  f.display = 1;
  return f;
}

void BM_Memcpy256K(benchmark::State& state) {
  std::vector<uint8_t> src(kPayload, 0x5A);
  std::vector<uint8_t> dst(kPayload);
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), kPayload);
    // Nothing reads dst, so without this pair the compiler could drop the copy as dead work.
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * kPayload);
}
BENCHMARK(BM_Memcpy256K);

// Reference for the codec paths, which also allocate their result.
void BM_AllocAndMemcpy256K(benchmark::State& state) {
  std::vector<uint8_t> src(kPayload, 0x5A);
  for (auto _ : state) {
    // Built and freed inside the loop, so each pass pays for allocation, copy and release.
    std::vector<uint8_t> dst(src.begin(), src.end());
    benchmark::DoNotOptimize(dst.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * kPayload);
}
BENCHMARK(BM_AllocAndMemcpy256K);

void BM_VideoFrameEncodeFrame256K(benchmark::State& state) {
  const auto frame = big_frame();
  for (auto _ : state) {
    auto bytes = vurn_proto::encode_frame(frame);
    benchmark::DoNotOptimize(bytes->data());
  }
  // Only the payload is counted, not what the encoding adds, which keeps the rate comparable with
  // the memcpy figures.
  state.SetBytesProcessed(int64_t(state.iterations()) * kPayload);
}
BENCHMARK(BM_VideoFrameEncodeFrame256K);

void BM_VideoFrameDecode256K(benchmark::State& state) {
  // Encoded once before the loop, so that only decoding is timed.
  const auto body = vurn_proto::encode(big_frame());
  for (auto _ : state) {
    auto frame = vurn_proto::decode_body<vurn_proto::VideoFrame>(body);
    benchmark::DoNotOptimize(frame->data.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * kPayload);
}
BENCHMARK(BM_VideoFrameDecode256K);

void BM_MouseMoveEncodeDecode(benchmark::State& state) {
  const vurn_proto::ClientMsg msg = vurn_proto::ClientMsg::Input{vurn_proto::InputEvent::MouseMove{0.25, 0.75}};
  std::vector<uint8_t> buf;
  // clear() keeps the capacity, so later passes reuse this storage as long as the message fits.
  buf.reserve(64);
  for (auto _ : state) {
    buf.clear();
    vurn_proto::encode_into(msg, buf);
    auto back = vurn_proto::decode_body<vurn_proto::ClientMsg>(buf);
    benchmark::DoNotOptimize(back);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MouseMoveEncodeDecode);

void BM_MouseMoveFrameEncodeDecode(benchmark::State& state) {
  const vurn_proto::ClientMsg msg = vurn_proto::ClientMsg::Input{vurn_proto::InputEvent::MouseMove{0.25, 0.75}};
  for (auto _ : state) {
    // Unlike BM_MouseMoveEncodeDecode, this makes a new frame each pass instead of reusing a
    // buffer, and splits it before decoding; the gap between the two figures is the price of both.
    auto frame = vurn_proto::encode_frame(msg);
    auto split = vurn_proto::split_frame(*frame);
    auto back = vurn_proto::decode_body<vurn_proto::ClientMsg>((*split)->body);
    benchmark::DoNotOptimize(back);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MouseMoveFrameEncodeDecode);

}  // namespace

BENCHMARK_MAIN();
