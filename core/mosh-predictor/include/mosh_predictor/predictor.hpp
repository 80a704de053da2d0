#pragma once
// Local echo: shows typed printable text at once as an underlined overlay.
#include <cstdint>
#include <deque>
#include <span>
#include <utility>
#include <vector>

#include "mosh_predictor/vt.hpp"

namespace mosh_predictor::predictor {

enum class PredictionMode : uint8_t { Adaptive = 0, Always = 1, Never = 2 };

class Predictor {
 public:
  Predictor(uint16_t rows, uint16_t cols);

  void resize(uint16_t rows, uint16_t cols);
  void set_mode(PredictionMode mode);
  PredictionMode mode() const { return mode_; }

  // Underlined overlay of the printable ASCII in `bytes`, or empty.
  std::vector<uint8_t> predict(uint64_t tag, std::span<const uint8_t> bytes);
  void on_echo_ack(uint64_t n);
  void observe_host_bytes(std::span<const uint8_t> bytes);

  const std::deque<std::pair<uint64_t, uint8_t>>& pending() const { return pending_; }
  const vt::MiniVt& model() const { return vt_; }

 private:
  std::deque<std::pair<uint64_t, uint8_t>> pending_;
  vt::MiniVt vt_;
  PredictionMode mode_ = PredictionMode::Adaptive;
};

}  // namespace mosh_predictor::predictor

namespace mosh_predictor {
using predictor::PredictionMode;
using predictor::Predictor;
}
