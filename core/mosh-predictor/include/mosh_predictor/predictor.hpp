#pragma once
// Local echo: which typed characters may be shown at once, before the server echoes them.
#include <cstdint>
#include <deque>
#include <span>
#include <utility>
#include <vector>

#include "mosh_predictor/vt.hpp"

namespace mosh_predictor::predictor {

enum class PredictionMode : uint8_t { Adaptive = 0, Always = 1, Never = 2 };

// What one block of keystrokes lets the client show ahead of the server.
struct Prediction {
  uint64_t tag = 0;           // the client state that carries the keystrokes
  std::vector<uint8_t> text;  // the printable ASCII among them, in order; empty when not predicting
  bool complete = false;      // every keystroke is in `text` (none was a control or other byte)
  bool operator==(const Prediction&) const = default;
};

class Predictor {
 public:
  Predictor(uint16_t rows, uint16_t cols);

  void resize(uint16_t rows, uint16_t cols);
  void set_mode(PredictionMode mode);
  PredictionMode mode() const { return mode_; }

  // The printable ASCII of `bytes` as a prediction tagged `tag` (queued as pending), or
  // an empty one when the mode (and, adaptive, the model) says not to predict.
  Prediction predict_text(uint64_t tag, std::span<const uint8_t> bytes);
  // Underlined overlay of the printable ASCII in `bytes`, or empty.
  std::vector<uint8_t> predict(uint64_t tag, std::span<const uint8_t> bytes);
  // The underlined overlay of a prediction's text: ESC [4m, the text, ESC [24m; empty
  // for an empty text.
  static std::vector<uint8_t> overlay(const Prediction& prediction);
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
using predictor::Prediction;
using predictor::PredictionMode;
using predictor::Predictor;
}
