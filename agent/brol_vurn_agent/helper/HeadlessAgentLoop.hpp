#pragma once
// The headless host agent: serves the user's X session while "serve.flag" exists in the
// support folder, steered only through the files of that folder.
//
// Each pass looks at the flag and the request files, starts or drops the runtime, waits
// up to 250 ms for one event of a serving runtime and keeps the status file current. A
// pass returns how long to wait before the next (0.5 s while standing by). Everything
// runs on the caller's thread, one pass at a time; only the revoked-links request runs
// on a thread of its own.
#include <atomic>
#include <chrono>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "brolvane/common/http.hpp"
#include "helper/AgentConfig.hpp"
#include "runtime/AgentCore.hpp"
#include "media/SessionController.hpp"
#include "platform/logind/LogindClient.hpp"

class AccessPermissions;

class HeadlessAgentLoop {
 public:
  using Clock = std::chrono::steady_clock;

  struct Services {
    std::string supportFolder;
    std::string build;
    // One line of text, without the "[vurn-helper] " prefix and line feed.
    std::function<void(const std::string&)> log;
    std::shared_ptr<AccessPermissions> permissions;
    // The media side of each started runtime; none: a controller that captures nothing.
    std::function<SessionController::Services(const std::shared_ptr<AgentCore>&)> mediaServices;
    // The user's session is locked (for the status record).
    std::function<bool()> sessionLocked;
    // Takes the lock that keeps the machine awake with its lid closed.
    std::function<std::expected<InhibitorLock, std::string>()> lidInhibitor;
    // The virtual microphone is installed (asked at each start and every 3 s).
    std::function<bool()> micInstalled;
    // The revoked share links of a room (runs on a worker thread).
    std::function<std::expected<std::vector<uint64_t>, std::string>(
        const std::string& base, const std::string& token, const std::string& room,
        const brolvane::common::http::CancelToken& cancel)>
        fetchRevokedLinks;
    std::chrono::milliseconds revokePollInterval{60'000};
    std::function<Clock::time_point()> now;  // none: the steady clock
  };

  static constexpr std::chrono::milliseconds kStandByPass{500};
  static constexpr std::chrono::milliseconds kEventPoll{250};
  static constexpr std::chrono::milliseconds kHeartbeat{3000};
  static constexpr std::chrono::milliseconds kKickDeadline{3000};
  static constexpr std::chrono::milliseconds kAddressInUseRetry{400};
  // Attempts on a taken port before the status says so (the port is still tried after).
  static constexpr int kAddressInUseReported = 10;
  static constexpr std::chrono::milliseconds kStartFailureRetry{2000};
  static constexpr std::chrono::milliseconds kRevokeRequestTimeout{10'000};
  // Between looks at the display list while serving.
  static constexpr std::chrono::milliseconds kDisplayCheck{1000};

  HeadlessAgentLoop(AgentConfig config, std::string host, Services services);
  // Drops the runtime and cancels a revoked-links request under way.
  ~HeadlessAgentLoop();
  HeadlessAgentLoop(const HeadlessAgentLoop&) = delete;
  HeadlessAgentLoop& operator=(const HeadlessAgentLoop&) = delete;

  // One pass; the time to wait before the next.
  std::chrono::milliseconds pass();
  // The process ends (its service is stopped): the viewers are told that the sharing
  // ends and have up to `limit` to go; then the runtime goes.
  void endForTermination(std::chrono::milliseconds limit);

  const std::shared_ptr<AgentCore>& core() const { return core_; }
  bool lidHeld() const { return lidLock_.held(); }

 private:
  std::string path(const char* name) const { return services_.supportFolder + "/" + name; }
  Clock::time_point now() const { return services_.now ? services_.now() : Clock::now(); }
  void log(const std::string& line) const;
  void dropCore();
  // Capture stops, and every viewer is told that the sharing ends (once: true while that
  // kick is under way; its deadline runs from then); false when no viewer was there.
  bool tellViewersTheSharingEnds();
  void applyLid(bool on);
  bool startCore();
  void eventStep();
  void writeStatus();
  // Tells the runtime whether the virtual microphone is installed, when that changed.
  void reportMicrophone();
  void writeRecord(const std::string& record);
  void pollRevokedLinks();
  bool requestsTrusted();
  // A kick under way has not ended its session yet.
  bool kickPending() const;

  AgentConfig config_;
  std::string host_;
  Services services_;
  AgentStartOptions startOptions_;

  std::shared_ptr<AgentCore> core_;
  std::shared_ptr<SessionController> controller_;
  // Set (on the media pipeline) once the screen sharing was stopped on this computer: the
  // host serves no more until it is started again.
  std::shared_ptr<std::atomic<bool>> sharingStopped_ = std::make_shared<std::atomic<bool>>(false);
  bool sharingStopKicked_ = false;  // the viewers were told that the sharing ends (stopped, or the desktop gone)
  bool sharingStopWatched_ = false;  // ... and there were viewers to tell
  std::map<uint64_t, std::string> viewers_;
  std::set<uint64_t> appliedApprovals_;
  std::optional<bool> lastInject_;
  std::optional<bool> lastStream_;
  std::optional<bool> lastLid_;
  std::optional<Clock::time_point> kickAt_;
  std::set<uint64_t> kickedKeys_;  // the keys kicked since kickAt_
  Clock::time_point lastStatusWrite_;
  Clock::time_point lastRevokePoll_;
  Clock::time_point lastDisplayCheck_;
  Clock::time_point lastMicCheck_;
  std::optional<bool> lastMic_;  // last told to the runtime
  InhibitorLock lidLock_;
  std::optional<bool> trusted_;  // last verdict on the support folder, for its log line
  int addressInUseAttempts_ = 0;  // failed starts on a taken port in a row
  bool servedDesktop_ = false;    // served this desktop once: its going away is told as such
  // The desktop's compositor went away while it was served: the host serves no more (not
  // a compositor that comes again either) until it is started again.
  bool desktopGone_ = false;

  brolvane::common::http::CancelToken revokeCancel_;
  std::thread revokeThread_;
};
