#pragma once
// The buttons held down on a desktop, kept the same way wherever a viewer's input passes on
// its way there (its session in the host runtime, the input injector, every input backend),
// and what lets them go at the end. A button is held once however often it is pressed
// (two viewers share the desktop's one button): its release lets it go, and a release of a
// button not held (let go already) lets nothing go. Where a backend presses its buttons
// through something of its own (a virtual pointer, a session of the compositor), each held
// button keeps what its latest press went through (`Via`), which lets it go at the end.
#include <map>
#include <utility>
#include <variant>
#include <vector>

namespace brolvane::common {

template <typename Button, typename Via = std::monostate>
class HeldButtons {
 public:
  struct Held {
    Button button;
    Via via;
    bool operator==(const Held&) const = default;
  };

  void press(const Button& button, Via via = {}) { held_.insert_or_assign(button, std::move(via)); }
  // Whether the button was held; it is not any more.
  bool release(const Button& button) { return held_.erase(button) > 0; }
  bool held(const Button& button) const { return held_.contains(button); }
  bool empty() const { return held_.empty(); }

  // Every button held, each once, in the order of the buttons; nothing is held afterwards.
  std::vector<Held> release_all() {
    std::vector<Held> all;
    all.reserve(held_.size());
    for (auto& [button, via] : held_) all.push_back({button, std::move(via)});
    held_.clear();
    return all;
  }

 private:
  std::map<Button, Via> held_;
};

}  // namespace brolvane::common
