// Program output of any kind into the terminal engine, mixed with resizes, reads of the
// scroll-back, selections, searches, links, pastes, keys and mouse reports.
//
// Input: two bytes for the first size, then operations: an opcode byte and its operands.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "terminal/TerminalEmulator.hpp"

namespace {

struct Sink final : TerminalEmulator::Client {
  size_t bytes = 0;
  void output(std::string_view b) override { bytes += b.size(); }
  void titleChanged(const std::string& t) override { bytes += t.size(); }
  void currentDirectoryChanged(const std::string& u) override { bytes += u.size(); }
  void clipboardCopy(std::string_view text) override {
    if (text.size() > (1u << 20)) std::abort();
  }
};

class Reader {
 public:
  Reader(const uint8_t* d, size_t n) : d_(d), n_(n) {}
  bool more() const { return pos_ < n_; }
  uint8_t byte() { return pos_ < n_ ? d_[pos_++] : 0; }
  std::string_view bytes(size_t len) {
    len = std::min(len, n_ - pos_);
    std::string_view s(reinterpret_cast<const char*>(d_ + pos_), len);
    pos_ += len;
    return s;
  }

 private:
  const uint8_t* d_;
  size_t n_;
  size_t pos_ = 0;
};

void checkInvariants(const TerminalEmulator& emu) {
  const auto cur = emu.cursor();
  if (cur.row < 0 || cur.row >= emu.rows() || cur.col < 0 || cur.col >= emu.cols()) std::abort();
  for (int r = 0; r < emu.rows(); ++r)
    if (static_cast<int>(emu.screenLine(r).cells.size()) != emu.cols()) std::abort();
  if (emu.scrollbackLines() > 64) std::abort();
  if (emu.endLine() - emu.screenTop() != emu.rows()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Reader in(data, size);
  Sink sink;
  TerminalEmulator emu(1 + in.byte() % 40, 1 + in.byte() % 100, &sink, 64);
  TerminalLine line;
  while (in.more()) {
    const uint8_t op = in.byte();
    switch (op % 8) {
      case 0:
      case 1:
      case 2:
      case 3: {
        const size_t len = in.byte();
        emu.write(in.bytes(len == 0 ? 256 : len));
        break;
      }
      case 4:
        emu.resize(1 + in.byte() % 60, 1 + in.byte() % 120);
        break;
      case 5: {
        const int64_t span = emu.endLine() - emu.firstLine() + 4;
        const int64_t l = emu.firstLine() - 2 + in.byte() % span;
        emu.readLine(l, line);
        if (static_cast<int>(line.cells.size()) != emu.cols()) std::abort();
        (void)emu.lineText(l, in.byte() % 130 - 5, in.byte() % 130 - 5);
        (void)emu.linkAt({l, in.byte() % 130 - 5});
        break;
      }
      case 6: {
        const int64_t span = emu.endLine() - emu.firstLine() + 4;
        const auto mode = static_cast<TerminalEmulator::SelectionMode>(in.byte() % 3);
        emu.startSelection({emu.firstLine() - 2 + in.byte() % span, in.byte() % 130 - 5}, mode);
        emu.extendSelection({emu.firstLine() - 2 + in.byte() % span, in.byte() % 130 - 5});
        (void)emu.selectedText();
        (void)emu.isSelected(emu.screenTop(), 0);
        if (in.byte() % 4 == 0) emu.selectAll();
        break;
      }
      default: {
        const uint8_t what = in.byte();
        const std::string_view arg = in.bytes(in.byte() % 16);
        switch (what % 6) {
          case 0:
            (void)emu.find(arg, std::nullopt, what & 8, what & 16);
            break;
          case 1:
            emu.paste(arg);
            break;
          case 2:
            (void)emu.keySequence(static_cast<VTermKey>(what % 15), static_cast<VTermModifier>(what % 8));
            emu.key(static_cast<VTermKey>(VTERM_KEY_FUNCTION(what % 13)), VTERM_MOD_NONE);
            break;
          case 3:
            emu.character(static_cast<char32_t>(what) << 4, static_cast<VTermModifier>(what % 8));
            (void)emu.applicationCursorKeys();
            break;
          case 4:
            emu.mouseMove(what % 50, what % 130, VTERM_MOD_NONE);
            emu.mouseButton(1 + what % 5, what & 1, VTERM_MOD_NONE);
            break;
          default:
            (void)emu.takeDamage();
            emu.focusChanged(what & 1);
            break;
        }
        break;
      }
    }
    checkInvariants(emu);
  }
  return 0;
}
