#pragma once
// A small assistive-technology client: it reads the accessibility tree that a Qt
// application publishes on an AT-SPI bus (the application run with AT_SPI_BUS_ADDRESS and
// QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1) and acts on it as a screen reader would: find a
// control by its role and name, press it, replace a field's text.
#include <sys/types.h>

#include <array>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct sd_bus;

namespace app_test {

class Atspi {
 public:
  struct Node {
    std::string bus;
    std::string path;
    bool operator==(const Node&) const = default;
  };

  // The AT-SPI bus of a session: the session bus starts the bus launcher (with its
  // runtime folder in `runtimeDir`) and names the bus's address. The processes this
  // started (launcher, registry) are stopped by the destructor.
  static std::unique_ptr<Atspi> forSession(const std::string& sessionAddress, const std::string& runtimeDir);

  explicit Atspi(const std::string& address);
  ~Atspi();
  Atspi(const Atspi&) = delete;
  Atspi& operator=(const Atspi&) = delete;
  bool ok() const { return bus_ != nullptr; }
  // The process of the bus daemon itself (-1 if the bus does not say).
  pid_t busPid();

  // The application roots published on the bus.
  std::vector<Node> applications();
  std::vector<Node> children(const Node& node);
  std::string name(const Node& node);
  std::string role(const Node& node);  // "push button", "label", "password text", ...
  // On screen: visible and showing.
  bool showing(const Node& node);
  // Takes input (enabled and sensitive): false for a control that is off limits.
  bool enabled(const Node& node);
  // A check box or switch that is on.
  bool checked(const Node& node);
  // Where the node is on the screen: x, y, width, height in root coordinates.
  std::optional<std::array<int, 4>> extents(const Node& node);
  // Presses a button (its first action). A checkable button's first action toggles its
  // state without a click: flip a switch with grabFocus() and the space bar instead.
  bool press(const Node& node);
  // Makes the control its window's focus (what the keyboard reaches once the window is).
  bool grabFocus(const Node& node);
  // Replaces the text of an editable field.
  bool setText(const Node& node, const std::string& text);

  // Every node on screen under the applications' roots for which `match` holds.
  std::vector<Node> findShowing(const std::function<bool(Atspi&, const Node&)>& match, int maxDepth = 40);
  // The first button on screen named `name`, waiting up to `limitMs`.
  std::optional<Node> waitForButton(const std::string& name, int limitMs);

 private:
  void walk(const Node& node, int depth, int maxDepth, const std::function<bool(Atspi&, const Node&)>& match,
            std::vector<Node>& out);
  // The node's state set holds every one of these AT-SPI state numbers.
  bool hasStates(const Node& node, std::initializer_list<int> states);
  sd_bus* bus_ = nullptr;
  std::vector<pid_t> started_;
};

}  // namespace app_test
