// Mosh client session speed: host output ingest and keystroke-to-datagram latency.
#include <benchmark/benchmark.h>

#include <chrono>
#include <random>
#include <string>

#include "brolvane.h"
#include "server_peer.hpp"

namespace {

// Terminal output of the kind a build log or `ls -l` produces: words, numbers,
// colour changes and line ends.
std::string terminal_text(std::size_t size, unsigned seed) {
  static const char* words[] = {"drwxr-xr-x", "root",   "4096",    "main.cpp", "-rw-r--r--", "include",
                                "compiling", "warning:", "[ 42%]", "Building", "object",     "src/session.cpp.o",
                                "Dec",       "13",      "12:04",  "libvterm", "zlib",       "error"};
  // A fixed seed gives the same text on every run, so timings from different runs cover the same
  // input.
  std::mt19937 rng(seed);
  std::string out;
  // The last pass can overshoot `size` by up to 29 bytes (7 for the colour, 17 for the longest
  // word, 4 for the reset, 2 for the line end, starting from size - 1), so 64 spare bytes avoid a
  // reallocation.
  out.reserve(size + 64);
  while (out.size() < size) {
    const auto r = rng();
    // One draw decides colour, word and line end: r = 99 gives a green "Building" (99 % 18 = 9)
    // followed by "\r\n".
    if (r % 11 == 0) out += "\x1b[1;32m";
    out += words[r % std::size(words)];
    if (r % 11 == 0) out += "\x1b[0m";
    out += (r % 9 == 0) ? "\r\n" : " ";
  }
  // The cut to the exact size may fall inside a word or an escape sequence.
  out.resize(size);
  return out;
}

void BM_IngestHostOutput(benchmark::State& state) {
  const std::size_t chunk = static_cast<std::size_t>(state.range(0));
  constexpr int kInstructions = 64;
  mosh_test::ServerPeer server;
  std::vector<std::vector<uint8_t>> datagrams;
  std::size_t output_bytes = 0;
  for (int i = 0; i < kInstructions; ++i) {
    const auto text = terminal_text(chunk, static_cast<unsigned>(i));
    output_bytes += text.size();
    // The number pairs run (0, 1), (1, 2) and so on, and one call may yield several datagrams, so
    // their order is kept for the replay.
    for (auto& d : server.send_output(static_cast<uint64_t>(i), static_cast<uint64_t>(i + 1), text))
      datagrams.push_back(std::move(d));
  }
  const auto& key = mosh_test::test_key_bytes();
  for (auto _ : state) {
    state.PauseTiming();
    // Each iteration replays the same datagrams from the first one, so it needs a new session;
    // creating and freeing it stays off the clock.
    BrolvaneSessionHandle s = brolvane_session_new(key.data(), key.size(), 0);
    state.ResumeTiming();
    for (const auto& d : datagrams) {
      if (brolvane_session_ingest(s, d.data(), d.size()) != 0) state.SkipWithError("ingest failed");
      size_t n = 0;
      uint8_t* out = brolvane_session_drain_host_bytes(s, &n);
      benchmark::DoNotOptimize(out);
      brolvane_bytes_free(out, n);
    }
    state.PauseTiming();
    brolvane_session_free(s);
    state.ResumeTiming();
  }
  // Throughput counts terminal text, not datagram bytes: with an argument of 1024, one iteration
  // is 64 * 1024 = 65536 bytes.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * output_bytes));
  state.counters["datagrams"] = static_cast<double>(datagrams.size());
}
BENCHMARK(BM_IngestHostOutput)->Arg(1024)->Arg(16 * 1024)->Arg(256 * 1024)->Unit(benchmark::kMillisecond);

// One typed key: push, flush, take the sealed datagram. The server's acknowledgement
// of the previous state is ingested outside the measured time, as it arrives between keys.
void BM_KeystrokeToSealedDatagram(benchmark::State& state) {
  const auto& key = mosh_test::test_key_bytes();
  // This session lives through all iterations, so its state carries over from key to key.
  BrolvaneSessionHandle s = brolvane_session_new(key.data(), key.size(), 0);
  mosh_test::ServerPeer server;
  uint64_t typed = 0;
  const uint8_t k = 'a';
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    brolvane_session_push_keystroke(s, &k, 1);
    brolvane_session_flush_outgoing(s);
    size_t n = 0;
    uint8_t* d = brolvane_session_take_next_outgoing(s, &n);
    const auto end = std::chrono::steady_clock::now();
    state.SetIterationTime(std::chrono::duration<double>(end - start).count());
    brolvane_bytes_free(d, n);
    mosh_sync::Instruction ack;
    // Acknowledgement numbers rise by one per key, starting at 1.
    ack.ack_num = ++typed;
    for (const auto& a : server.send(ack)) brolvane_session_ingest(s, a.data(), a.size());
  }
  brolvane_session_free(s);
}
BENCHMARK(BM_KeystrokeToSealedDatagram)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
