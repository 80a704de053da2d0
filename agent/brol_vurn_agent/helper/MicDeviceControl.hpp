#pragma once
// The host's switch for the virtual microphone ("allow remote audio input"): its state
// (installed, busy, last error) and the installation and removal flows. Lives on the
// owner's thread (the application state owns one); the work runs in the background
// and its result comes back to the owner's thread. While the question is open or an
// installation or removal runs, both requests do nothing. Viewers connecting after a
// change are told whether this host takes their microphone (the runtime's capability,
// set while it runs).
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ui/TextKey.hpp"

class MicDeviceInstaller;

class MicDeviceControl {
 public:
  // The confirmation asked before installing; the keys of its texts (source texts).
  static constexpr std::string_view kConfirmTitle = textKey("开启「允许远程音频输入」");
  static constexpr std::string_view kConfirmText = textKey(
      "这会安装一个虚拟音频输入设备「Brolvane Mic」，让配对的 iPhone/iPad 的麦克风作为这台电脑的输入设备（可在 "
      "Zoom、录音程序等里选择）。\n\n设备只为当前用户安装，不需要管理员权限；录音程序和声音服务器（PulseAudio、"
      "PipeWire）都能选择它。关闭此开关即可随时移除。");
  static constexpr std::string_view kContinue = textKey("继续授权");
  static constexpr std::string_view kCancel = textKey("取消");
  // What the switch says when the device is in place (or gone) but the running sound
  // server did not take its source (or let go of it); the server's words follow.
  static constexpr std::string_view kSourceNotAdded =
      textKey("「Brolvane Mic」已安装，录音程序可以直接选择它，但声音服务器没有立即列出它；重新启动声音服务器后会出现。");
  static constexpr std::string_view kSourceNotRemoved =
      textKey("「Brolvane Mic」已移除，但声音服务器没有立即撤下它；重新启动声音服务器后它会消失。");

  struct Prompt {
    std::string message;
    std::string informative;
    std::vector<std::string> buttons;  // in the order shown
  };

  struct Services {
    std::function<std::optional<std::string>()> install;    // none: success
    std::function<std::optional<std::string>()> uninstall;  // none: success
    std::function<bool()> isInstalled;
    bool driverBundled = false;
    // Asks the question; the answer (true: the first button) comes later, on the
    // owner's thread.
    std::function<void(const Prompt&, std::function<void(bool)>)> confirm;
    // Runs work off the owner's thread (default: a detached thread).
    std::function<void(std::function<void()>)> runInBackground;
    // Runs work on the owner's thread.
    std::function<void(std::function<void()>)> postToOwner;
    // Whether the host agent runs now.
    std::function<bool()> agentRunning;
    // Sets the capability announced to viewers (default: vurn_agent_set_mic_available).
    std::function<void(bool)> setMicAvailable;
    // The UI text lookup (default: the key itself).
    std::function<std::string(std::string_view)> text;
    // Called on the owner's thread after any state change.
    std::function<void()> changed;
  };

  // The installer's operations as services.
  static Services servicesFor(std::shared_ptr<MicDeviceInstaller> installer);

  explicit MicDeviceControl(Services services);
  ~MicDeviceControl();

  bool micDeviceInstalled() const;
  bool micInstallBusy() const;
  std::optional<std::string> micInstallError() const;
  bool micDriverBundled() const { return services_.driverBundled; }

  // Asks first; installs when the first button was chosen.
  void installMicDevice();
  // No question.
  void uninstallMicDevice();

 private:
  struct State;
  void run(std::function<std::optional<std::string>()> work);
  Services services_;
  std::shared_ptr<State> state_;
};
