/*
 * Runs a complete desktop host inside the test process and answers questions about it. start()
 * writes the settings into the rig's defaults, replaces some of the rig's services, builds the
 * AgentState from them and switches it on, then runs the event loop until the state reports that
 * it is listening. The queries read that state, the rig's alerts or the cloud model's document, so
 * start() has to come before them: until then the state and rig pointers are null. Log lines from
 * the state and its media go into one list guarded by a mutex.
 */
#include "PublishedHost.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QUuid>
#include <mutex>
#include <thread>
#include <vector>

#include "StateTestSupport.hpp"
#include "cloud_api_model.hpp"
#include "media/RuntimePublisher.hpp"
#include "platform/x11/X11MediaPlatform.hpp"
#include "platform/x11/XTestInputBackend.hpp"
#include "vurn_proto/pairing.hpp"

// A predicate that stays false turns this into a fixed pause during which events still run, which
// the tests' teardown uses.
bool waitWithEvents(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  return state_test::waitUntil(done, limit);
}

namespace {
using namespace std::chrono_literals;

// A UDP port on this machine that nothing uses now (the host's listen port; the tests of
// the suite run side by side).
int freeUdpPort() {
  // Binding to port 0 makes the kernel choose a free port, and getsockname reads back which one.
  // The result stays 0 if a step fails. The socket is closed before returning so that the host can
  // bind the port itself.
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  socklen_t len = sizeof addr;
  int port = 0;
  if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
    port = ntohs(addr.sin_port);
  if (fd >= 0) ::close(fd);
  return port;
}
}  // namespace

struct PublishedHost::Impl {
  Settings settings;
  std::unique_ptr<state_test::StateRig> rig;
  std::unique_ptr<AgentState> state;
  std::mutex logMutex;
  std::vector<std::string> log;
};

PublishedHost::PublishedHost(Settings settings) : impl_(std::make_unique<Impl>()) {
  impl_->settings = std::move(settings);
}

// The order matters: the log callbacks hold a raw pointer to Impl, and its log and mutex, declared
// last, would be destroyed before the state if this were left to the members' own destruction. The
// state is null when start() never built it.
PublishedHost::~PublishedHost() {
  if (impl_->state) impl_->state->setServiceEnabled(false);
  impl_->state.reset();
  impl_->rig.reset();
}

std::optional<std::string> PublishedHost::start() {
  const Settings& s = impl_->settings;
  const QString machineIdFile = QString::fromUtf8(qgetenv("HOME")) + QStringLiteral("/machine-id");
  state_test::writeFile(machineIdFile, QByteArray::fromStdString(s.machineId) + "\n");
  impl_->rig = std::make_unique<state_test::StateRig>();
  auto& d = *impl_->rig->defaults;
  d.set("cfBase", QString::fromStdString(s.cloudBase));
  d.set("cloudToken", QString::fromStdString(s.token));
  d.set("cloudUsername", QString::fromStdString(s.username));
  d.set("cfToken", QString::fromStdString(s.token));
  d.set("offerDirect", true);
  d.set("offerRelay", s.offerRelay);
  d.set("offerRelayUserSet", true);
  d.set("separateKey", s.separateKey);
  d.set("requireApproval", s.requireApproval);
  d.set("advertiseCustomHost", QString::fromStdString(s.advertiseHost));
  d.set("listenPort", freeUdpPort());
  if (s.relayURL) d.set("relayWebsocketURL", QString::fromStdString(*s.relayURL));
  if (s.relaySecret) d.set("relaySharedSecret", QString::fromStdString(*s.relaySecret));

  auto services = impl_->rig->services();
  // The cloud's part as the application has it (publication, the host's id); the helper
  // service and power management do nothing.
  services.integration = std::make_shared<AgentIntegration>();
  services.machineIdPath = machineIdFile;
  services.hostName = [name = QString::fromStdString(s.name)] { return name; };
  services.log = [impl = impl_.get()](const QString& line) {
    std::lock_guard lock(impl->logMutex);
    impl->log.push_back(line.toStdString());
  };
  // The application's media of a started agent, on the display served here.
  services.mediaServices = [display = s.display, impl = impl_.get()](const std::shared_ptr<AgentCore>& core) {
    SessionController::Services media;
    media.publisher = std::make_shared<RuntimePublisher>(core);
    // A display that cannot be opened does not fail start(): the platform stays unset, the host
    // can still listen, and only the log tells why no picture comes.
    if (auto platform = X11MediaPlatform::open(display)) {
      media.platform = *platform;
    } else {
      std::lock_guard lock(impl->logMutex);
      impl->log.push_back("no screen capture: " + platform.error());
    }
    media.input = std::make_shared<XTestInputBackend>(display);
    media.log = [impl](const std::string& line) {
      std::lock_guard lock(impl->logMutex);
      impl->log.push_back(line);
    };
    return media;
  };
  impl_->state = std::make_unique<AgentState>(services);
  impl_->state->setServiceEnabled(true);
  // A port taken meanwhile is tried again, 0.5 s apart.
  const auto* state = impl_->state.get();
  if (!waitWithEvents([state] { return std::holds_alternative<AgentStatus::Listening>(state->status()); }, 15s))
    return "the host is not listening\n" + log();
  return std::nullopt;
}

std::optional<nlohmann::json> PublishedHost::entry(const fake_cloud::CloudApiModel& model) const {
  auto doc = model.document("vurn_hosts");
  if (!doc) return std::nullopt;
  for (const auto& e : (*doc)["data"])
    if (e.is_object() && e["host"]["id"] == id()) return e;
  return std::nullopt;
}

// The case has to match the published entry, as entry() compares the ids as exact text:
// {6e2e0de5-…} becomes 6E2E0DE5-….
std::string PublishedHost::id() const {
  return impl_->state->cloudHostID().toString(QUuid::WithoutBraces).toUpper().toStdString();
}

std::optional<std::string> PublishedHost::connectionKey() const {
  const auto& key = impl_->state->connectionKey();
  if (!key) return std::nullopt;
  return key->toStdString();
}

std::string PublishedHost::room() const {
  // With no pairing an empty text is parsed; a text that does not parse gives an empty room.
  auto parsed = vurn_proto::Pairing::parse(impl_->state->pairing().value_or(QString()).toStdString());
  return parsed ? parsed->fingerprint : std::string();
}

bool PublishedHost::viewerConnected() const { return !impl_->state->connectedViewers().empty(); }

size_t PublishedHost::approvalQuestions() const { return impl_->rig->alerts->asked.size(); }

void PublishedHost::answerApproval(bool allow) {
  // The question's buttons: "允许", "拒绝".
  impl_->rig->alerts->answer(allow ? 0 : 1);
}

// The state object is kept, so id(), room() and log() can still be called afterwards.
void PublishedHost::stop() { impl_->state->setServiceEnabled(false); }

std::string PublishedHost::log() const {
  // The mutex is not recursive, so a caller must not already hold it.
  std::lock_guard lock(impl_->logMutex);
  std::string out;
  for (const auto& line : impl_->log) out += line + "\n";
  return out;
}
