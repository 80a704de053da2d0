#include "helper/VurnAgentRunner.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <thread>

#include "cloud/RevokedLinks.hpp"
#include "helper/BuildInfo.hpp"
#include "helper/ControlFiles.hpp"
#include "helper/HeadlessAgentLoop.hpp"
#include "helper/MicDeviceInstaller.hpp"
#include "platform/NetInterfaces.hpp"
#include "helper/HostMediaServices.hpp"
#include "platform/keychain/KeychainToken.hpp"
#include "platform/keychain/QtKeychainSecretStore.hpp"
#include "platform/logind/LogindClient.hpp"
#include "platform/DesktopSession.hpp"

namespace {
// Set by SIGTERM or SIGINT (the service stopped): the loop ends at its next pass.
std::atomic<bool> ending{false};
void endSoon(int) { ending.store(true); }
// How long the viewers told that the sharing ends have to go before the process ends.
constexpr std::chrono::milliseconds kViewersLeaveAtEnd{2000};

constexpr const char* kInhibitWho = "Brolvane Vurn";
constexpr const char* kInhibitWhy = "Brolvane Vurn keeps this computer reachable for remote access";

std::string hostName() {
  char name[HOST_NAME_MAX + 1] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return "localhost";
  return name;
}
}  // namespace

void VurnAgentRunner::log(const std::string& text) {
  const std::string line = "[vurn-helper] " + text + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

AgentConfig VurnAgentRunner::loadConfig(const std::vector<std::string>& arguments,
                                        const std::function<void(const std::string&)>& log) {
  for (size_t i = 0; i < arguments.size(); ++i) {
    if (arguments[i] != "--config") continue;
    if (i + 1 < arguments.size())
      if (auto config = AgentConfig::load(arguments[i + 1])) return *config;
    break;
  }
  log("no/invalid --config; using defaults");
  return AgentConfig{};
}

void VurnAgentRunner::runForever(const std::vector<std::string>& arguments) {
  log(std::string("build ") + build_info::identifier() + " (v" + build_info::version() +
      ") starting, uid=" + std::to_string(::getuid()));
  const AgentConfig config = loadConfig(arguments);
  const std::string support = control_files::supportFolderPath();
  const std::string identity = support + "/" + control_files::kIdentity;
  std::error_code ec;
  std::filesystem::create_directories(identity, ec);
  ::chmod(support.c_str(), 0700);
  ::chmod(identity.c_str(), 0700);

  std::string host;
  if (config.advertiseHost) host = *config.advertiseHost;
  else if (auto primary = primaryIPv4()) host = *primary;
  else host = hostName();

  auto logind = std::make_shared<LogindClient>();
  HeadlessAgentLoop::Services services;
  services.supportFolder = support;
  services.build = build_info::identifier();
  services.log = [](const std::string& line) { log(line); };
  services.permissions = desktopAccessPermissions();
  // The desktop portal's restore token of this host, kept in the keychain under an account
  // apart from the application's, so that a restarted host is not asked again at a lock
  // screen. A keychain call gives up after a few seconds: a locked keyring's unlock prompt
  // has nobody to answer it there, and an unlocked one answers well within that. Without
  // a usable keychain the token is known to this run only.
  auto portalToken = std::make_shared<KeychainToken>(std::make_shared<QtKeychainSecretStore>(std::chrono::seconds(5)),
                                                     QString::fromLatin1(portal_keychain::kService),
                                                     QString::fromLatin1(portal_keychain::kLockScreenAccount));
  services.mediaServices = [portalToken](const std::shared_ptr<AgentCore>& core) {
    PortalTokenStore tokens;
    tokens.load = [portalToken] { return portalToken->load(); };
    tokens.save = [portalToken](const std::string& token) { portalToken->save(token); };
    // The session controller's own lines go to standard output, as in the application.
    return hostMediaServices(core, {}, {}, std::move(tokens));
  };
  // The virtual microphone as the application's switch installs it for this user.
  auto mic = std::make_shared<MicDeviceInstaller>(MicDeviceInstaller::systemEnvironment());
  services.micInstalled = [mic] { return mic->installed(); };
  services.sessionLocked = [logind] { return logind->sessionLocked(); };
  services.lidInhibitor = [logind] { return logind->inhibit("handle-lid-switch", kInhibitWho, kInhibitWhy, "block"); };
  services.fetchRevokedLinks = [](const std::string& base, const std::string& token, const std::string& room,
                                  const brolvane::common::http::CancelToken& cancel) {
    return revoked_links::fetch(base, token, room, HeadlessAgentLoop::kRevokeRequestTimeout, &cancel);
  };

  HeadlessAgentLoop loop(config, host, std::move(services));
  std::signal(SIGTERM, endSoon);
  std::signal(SIGINT, endSoon);
  while (!ending.load()) {
    const auto wait = loop.pass();
    if (wait.count() > 0) std::this_thread::sleep_for(wait);
  }
  // Stopped: the viewers are told that the sharing ends rather than finding the host gone,
  // then the process ends at once (the media's threads are not unwound).
  loop.endForTermination(kViewersLeaveAtEnd);
  log("stopped");
  std::_Exit(0);
}
