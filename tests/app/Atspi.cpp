/*
 * Finds and operates the widgets of running programs through the accessibility bus, using blocking
 * sd-bus calls. forSession asks the session bus for the address of the accessibility bus, connects
 * to it and notes the processes to end later. From there a search goes from the applications down
 * through their children, and the Node it returns, a bus name and an object path, is what the
 * queries and actions take. A Node is only an address: if its widget goes away, calls on it fail
 * and give empty or false results.
 */
#include "Atspi.hpp"

#include <signal.h>
#include <systemd/sd-bus.h>

#include <chrono>
#include <thread>

namespace app_test {

namespace {

constexpr const char* kAccessible = "org.a11y.atspi.Accessible";
constexpr const char* kRoot = "/org/a11y/atspi/accessible/root";

// State bits of org.a11y.atspi.Accessible.GetState.
constexpr int kStateChecked = 4;
constexpr int kStateEnabled = 8;
constexpr int kStateSensitive = 24;
constexpr int kStateShowing = 25;
constexpr int kStateVisible = 30;

// Frees the message and the error on each way out of a function. Strings read from m point into
// the message, so they must be copied before the Reply goes out of scope.
struct Reply {
  sd_bus_message* m = nullptr;
  sd_bus_error error = SD_BUS_ERROR_NULL;
  ~Reply() {
    sd_bus_message_unref(m);
    sd_bus_error_free(&error);
  }
};

}  // namespace

namespace {

sd_bus* openBus(const std::string& address) {
  sd_bus* bus = nullptr;
  if (sd_bus_new(&bus) < 0) return nullptr;
  // Marking the connection as a bus client makes sd-bus send the Hello call, without which a
  // message bus does not accept other messages.
  if (sd_bus_set_address(bus, address.c_str()) < 0 || sd_bus_set_bus_client(bus, 1) < 0 || sd_bus_start(bus) < 0) {
    sd_bus_unref(bus);
    return nullptr;
  }
  return bus;
}

pid_t ownerPid(sd_bus* bus, const char* name) {
  Reply r;
  if (sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                         "GetConnectionUnixProcessID", &r.error, &r.m, "s", name) < 0)
    return -1;
  uint32_t pid = 0;
  return sd_bus_message_read(r.m, "u", &pid) >= 0 ? pid_t(pid) : -1;
}

}  // namespace

std::unique_ptr<Atspi> Atspi::forSession(const std::string& sessionAddress, const std::string& runtimeDir) {
  sd_bus* session = openBus(sessionAddress);
  if (!session) return nullptr;
  std::string address;
  pid_t launcher = -1;
  {
    // Has to precede the GetAddress call, which may make the session bus start the service: a
    // service started that way gets the activation environment as it is at that moment.
    Reply env;
    sd_bus_message* call = nullptr;
    if (sd_bus_message_new_method_call(session, &call, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                       "org.freedesktop.DBus", "UpdateActivationEnvironment") >= 0 &&
        sd_bus_message_append(call, "a{ss}", 1, "XDG_RUNTIME_DIR", runtimeDir.c_str()) >= 0)
      sd_bus_call(session, call, 0, &env.error, &env.m);
    sd_bus_message_unref(call);
    Reply r;
    const char* text = nullptr;
    if (sd_bus_call_method(session, "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress", &r.error, &r.m,
                           "") >= 0 &&
        sd_bus_message_read(r.m, "s", &text) >= 0 && text)
      address = text;
    // Asked only after GetAddress, when the service has had its chance to start and own the name.
    launcher = ownerPid(session, "org.a11y.Bus");
  }
  sd_bus_flush_close_unref(session);
  if (address.empty()) return nullptr;
  // Returned even if connecting fails; bus_ is then null, which applications() treats as an empty
  // list.
  auto atspi = std::make_unique<Atspi>(address);
  if (launcher > 0) atspi->started_.push_back(launcher);
  if (atspi->bus_) {
    // The registry starts on the first application; it is ours to stop too.
    for (int i = 0; i < 50; ++i) {
      // The name may have no owner yet, which gives -1. Fifty tries with pauses of 100 ms allow it
      // about 5 seconds, and after that the object is returned without it.
      const pid_t registry = ownerPid(atspi->bus_, "org.a11y.atspi.Registry");
      if (registry > 0) {
        atspi->started_.push_back(registry);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  return atspi;
}

Atspi::Atspi(const std::string& address) {
  sd_bus* bus = nullptr;
  if (sd_bus_new(&bus) < 0) return;
  if (sd_bus_set_address(bus, address.c_str()) < 0 || sd_bus_set_bus_client(bus, 1) < 0 || sd_bus_start(bus) < 0) {
    sd_bus_unref(bus);
    return;
  }
  bus_ = bus;
}

Atspi::~Atspi() {
  // The connection is closed before the processes behind it are told to end.
  if (bus_) sd_bus_flush_close_unref(bus_);
  for (pid_t pid : started_) ::kill(pid, SIGTERM);
}

pid_t Atspi::busPid() { return bus_ ? ownerPid(bus_, "org.freedesktop.DBus") : -1; }

std::vector<Atspi::Node> Atspi::applications() {
  std::vector<Node> out;
  if (!bus_) return out;
  char** names = nullptr;
  if (sd_bus_list_names(bus_, &names, nullptr) < 0 || !names) return out;
  for (char** n = names; *n; ++n) {
    const std::string name = *n;
    free(*n);
    // Each connection has one unique name that starts with a colon. Well-known names are skipped,
    // as they would list the same connection twice.
    if (name.empty() || name[0] != ':') continue;
    Node root{name, kRoot};
    // An application root answers with its children (its windows).
    Reply r;
    // An empty list of children is still an answer, so a program without windows is included; a
    // connection that returns an error is not.
    if (sd_bus_call_method(bus_, name.c_str(), kRoot, kAccessible, "GetChildren", &r.error, &r.m, "") >= 0)
      out.push_back(root);
  }
  free(names);
  return out;
}

std::vector<Atspi::Node> Atspi::children(const Node& node) {
  std::vector<Node> out;
  Reply r;
  if (sd_bus_call_method(bus_, node.bus.c_str(), node.path.c_str(), kAccessible, "GetChildren", &r.error, &r.m, "") < 0)
    return out;
  if (sd_bus_message_enter_container(r.m, 'a', "(so)") < 0) return out;
  // Entering a struct returns 0 at the end of the array and a negative value on an error, and both
  // end the loop. Each struct has to be left again before the next can be entered.
  while (sd_bus_message_enter_container(r.m, 'r', "so") > 0) {
    const char* bus = nullptr;
    const char* path = nullptr;
    if (sd_bus_message_read(r.m, "so", &bus, &path) >= 0 && bus && path) out.push_back(Node{bus, path});
    sd_bus_message_exit_container(r.m);
  }
  return out;
}

std::string Atspi::name(const Node& node) {
  sd_bus_error error = SD_BUS_ERROR_NULL;
  char* value = nullptr;
  std::string out;
  if (sd_bus_get_property_string(bus_, node.bus.c_str(), node.path.c_str(), kAccessible, "Name", &error, &value) >= 0 &&
      value)
    out = value;
  free(value);
  sd_bus_error_free(&error);
  return out;
}

std::string Atspi::role(const Node& node) {
  Reply r;
  if (sd_bus_call_method(bus_, node.bus.c_str(), node.path.c_str(), kAccessible, "GetRoleName", &r.error, &r.m, "") < 0)
    return {};
  const char* role = nullptr;
  if (sd_bus_message_read(r.m, "s", &role) < 0 || !role) return {};
  return role;
}

// True only if each of the given states is set; a failed call counts as not set.
bool Atspi::hasStates(const Node& node, std::initializer_list<int> states) {
  Reply r;
  if (sd_bus_call_method(bus_, node.bus.c_str(), node.path.c_str(), kAccessible, "GetState", &r.error, &r.m, "") < 0)
    return false;
  const void* data = nullptr;
  size_t size = 0;
  if (sd_bus_message_read_array(r.m, 'u', &data, &size) < 0) return false;
  const auto* words = static_cast<const uint32_t*>(data);
  // The states come as an array of 32-bit words, lowest bits first: state 25 is bit 25 of word 0,
  // and a state 33 would be bit 1 of word 1. A bit beyond the words received counts as unset.
  auto bit = [&](int b) { return size_t(b / 32) < size / 4 && (words[b / 32] >> (b % 32)) & 1u; };
  for (int state : states)
    if (!bit(state)) return false;
  return true;
}

bool Atspi::showing(const Node& node) { return hasStates(node, {kStateShowing, kStateVisible}); }

bool Atspi::enabled(const Node& node) { return hasStates(node, {kStateEnabled, kStateSensitive}); }

bool Atspi::checked(const Node& node) { return hasStates(node, {kStateChecked}); }

std::optional<std::array<int, 4>> Atspi::extents(const Node& node) {
  Reply r;
  constexpr uint32_t kScreenCoordinates = 0;
  if (sd_bus_call_method(bus_, node.bus.c_str(), node.path.c_str(), "org.a11y.atspi.Component", "GetExtents", &r.error,
                         &r.m, "u", kScreenCoordinates) < 0)
    return std::nullopt;
  std::array<int, 4> box{};
  if (sd_bus_message_read(r.m, "(iiii)", &box[0], &box[1], &box[2], &box[3]) < 0) return std::nullopt;
  return box;
}

// Runs the action with index 0, the first one the widget offers. True means that the widget itself
// reported success, not merely that the call arrived.
bool Atspi::press(const Node& node) {
  Reply r;
  if (sd_bus_call_method(bus_, node.bus.c_str(), node.path.c_str(), "org.a11y.atspi.Action", "DoAction", &r.error, &r.m,
                         "i", 0) < 0)
    return false;
  // sd-bus stores a D-Bus boolean in an int, so a C++ bool would be too small here.
  int done = 0;
  return sd_bus_message_read(r.m, "b", &done) >= 0 && done;
}

bool Atspi::grabFocus(const Node& node) {
  Reply r;
  if (sd_bus_call_method(bus_, node.bus.c_str(), node.path.c_str(), "org.a11y.atspi.Component", "GrabFocus", &r.error,
                         &r.m, "") < 0)
    return false;
  int done = 0;
  return sd_bus_message_read(r.m, "b", &done) >= 0 && done;
}

bool Atspi::setText(const Node& node, const std::string& text) {
  Reply r;
  if (sd_bus_call_method(bus_, node.bus.c_str(), node.path.c_str(), "org.a11y.atspi.EditableText", "SetTextContents",
                         &r.error, &r.m, "s", text.c_str()) < 0)
    return false;
  int done = 0;
  return sd_bus_message_read(r.m, "b", &done) >= 0 && done;
}

void Atspi::walk(const Node& node, int depth, int maxDepth, const std::function<bool(Atspi&, const Node&)>& match,
                 std::vector<Node>& out) {
  if (depth > maxDepth) return;
  for (const Node& child : children(node)) {
    // A hidden child is dropped with everything below it, which also saves the calls for that
    // subtree.
    if (!showing(child)) continue;
    if (match(*this, child)) out.push_back(child);
    walk(child, depth + 1, maxDepth, match, out);
  }
}

// The application roots themselves are not tested, and maxDepth counts from their children: 0
// looks at the direct children only, 1 also at the level below.
std::vector<Atspi::Node> Atspi::findShowing(const std::function<bool(Atspi&, const Node&)>& match, int maxDepth) {
  std::vector<Node> out;
  for (const Node& app : applications()) walk(app, 0, maxDepth, match, out);
  return out;
}

std::optional<Atspi::Node> Atspi::waitForButton(const std::string& wanted, int limitMs) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
  do {
    // The role is compared first, so the name is requested only for buttons. The name must match
    // exactly, including case.
    auto found = findShowing([&](Atspi& a, const Node& n) { return a.role(n) == "push button" && a.name(n) == wanted; });
    if (!found.empty()) return found.front();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  } while (std::chrono::steady_clock::now() < end);
  return std::nullopt;
}

}  // namespace app_test
