/*
 * Decides which typed bytes may be drawn early and keeps them queued until the server confirms
 * them or its output makes them doubtful. Host output feeds the terminal model, which the adaptive
 * mode consults on the next keystrokes; echo acknowledgements remove queue entries by tag.
 */
#include "mosh_predictor/predictor.hpp"

namespace mosh_predictor::predictor {

Predictor::Predictor(uint16_t rows, uint16_t cols) : vt_(rows, cols) {}

void Predictor::resize(uint16_t rows, uint16_t cols) { vt_.resize(rows, cols); }

void Predictor::set_mode(PredictionMode mode) {
  mode_ = mode;
  if (mode == PredictionMode::Never) pending_.clear();
}

Prediction Predictor::predict_text(uint64_t tag, std::span<const uint8_t> bytes) {
  bool on = false;
  switch (mode_) {
    case PredictionMode::Never: on = false; break;
    case PredictionMode::Always: on = true; break;
    case PredictionMode::Adaptive: on = !vt_.alternate_screen() && vt_.cursor_visible(); break;
  }
  Prediction out;
  out.tag = tag;
  if (!on) return out;
  for (uint8_t b : bytes) {
    if (b >= 0x20 && b <= 0x7E) {
      out.text.push_back(b);
      pending_.emplace_back(tag, b);
    }
  }
  out.complete = out.text.size() == bytes.size();
  return out;
}

std::vector<uint8_t> Predictor::predict(uint64_t tag, std::span<const uint8_t> bytes) {
  return overlay(predict_text(tag, bytes));
}

std::vector<uint8_t> Predictor::overlay(const Prediction& prediction) {
  if (prediction.text.empty()) return {};
  std::vector<uint8_t> out{0x1B, '[', '4', 'm'};
  out.insert(out.end(), prediction.text.begin(), prediction.text.end());
  out.insert(out.end(), {0x1B, '[', '2', '4', 'm'});
  return out;
}

// Stops at the first newer tag, so tags must be queued in ascending order. With tags 1, 1, 2,
// acknowledging 1 leaves only 2.
void Predictor::on_echo_ack(uint64_t n) {
  while (!pending_.empty() && pending_.front().first <= n) pending_.pop_front();
}

void Predictor::observe_host_bytes(std::span<const uint8_t> bytes) {
  for (uint8_t b : bytes) {
    // One such byte drops the whole queue; the model still receives the full input.
    if (b < 0x20 || b > 0x7E) {
      pending_.clear();
      break;
    }
  }
  vt_.feed(bytes);
}

}  // namespace mosh_predictor::predictor
