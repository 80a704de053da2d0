#pragma once
// The viewer window's controller: its window (the quality controls and the capture hint
// in a row under the title, the picture below), the connection worker that tries the
// desktop's pairings one after the other, the frame and event threads, and what the
// window tells over the picture (connecting, failure, missing key frames, the end). A
// change of the UI language builds the row again and looks the shown notices up anew.
#include <QPointer>
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "viewer/ViewerConnection.hpp"
#include "viewer/VurnModifiers.hpp"
#include "viewer/VurnViewerWindow.hpp"

class Clipboard;
class QCheckBox;
class QLabel;
class QWidget;
class SegmentedControl;
class UserDefaults;
class VurnRenderer;
class VurnViewerView;

class VurnViewerController final : public VurnViewerWindow {
  Q_OBJECT
 public:
  struct Services {
    ViewerOpener open;                       // one attempt (worker thread)
    std::shared_ptr<UserDefaults> defaults;  // quality settings
    std::shared_ptr<Clipboard> clipboard;    // receives the host's clipboard text
    KeysymLookup keysyms;                    // X key code → keysym
    std::string clientName;                  // the name the host shows
    bool allowHardwareDecoding = true;
  };
  // The services of the running application.
  static Services standardServices();

  static constexpr int kWidth = 1280, kHeight = 800;
  static constexpr int64_t kLastAttemptSeconds = 30, kEarlierAttemptSeconds = 6;

  VurnViewerController(CloudAPI::VurnHostEntry host, std::optional<std::string> cloudBase,
                       std::optional<std::string> cloudToken, std::optional<std::string> connectionKey,
                       Services services);
  ~VurnViewerController() override;

  const CloudAPI::VurnHostEntry& host() const override { return host_; }
  void show() override;
  void focus() override;
  void close() override;
  bool isClosed() const override { return closed_; }

  // The open request of each candidate in order, as the worker makes them.
  static std::vector<ViewerOpenRequest> attemptsFor(const CloudAPI::VurnHostEntry& host,
                                                    const std::optional<std::string>& cloudBase,
                                                    const std::optional<std::string>& cloudToken,
                                                    const std::optional<std::string>& connectionKey,
                                                    const std::string& name, int64_t width, int64_t height,
                                                    double scale);

  // For tests: the widgets and the state.
  QWidget* window() const { return window_.get(); }
  VurnViewerView* view() const { return view_; }
  QLabel* statusLabel() const { return statusLabel_; }
  QLabel* captureLabel() const { return captureLabel_; }
  SegmentedControl* qualityControl() const { return quality_; }
  QCheckBox* autoDowngradeBox() const { return autoBox_; }
  QWidget* endedOverlay() const { return endedOverlay_; }
  QLabel* endedLabel() const { return endedLabel_; }
  int qualityLevel() const { return qualityLevel_; }
  bool autoDowngrade() const { return autoDowngrade_; }
  const std::shared_ptr<VurnRenderer>& renderer() const { return renderer_; }
  bool attached() const { return viewer_ != nullptr; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void installQualityControls(QWidget* row);
  void updateCaptureHint(bool captured);
  void connectCandidates();
  void attach(std::shared_ptr<ViewerConnection> viewer);
  void failed(const std::string& message);
  void startLoops(const std::shared_ptr<ViewerConnection>& viewer);
  void qualityChanged(int segment);
  void autoToggled(bool on);
  // Each notice is kept as the way to make its text, so that a change of the UI language
  // shows it in the new language.
  void showStatus(std::function<QString()> text);
  void showEnded(std::function<QString()> text);
  void showNoKeyframeNotice(int64_t frames);
  void retranslate();
  void copyHostClipboard(const QString& text);
  void teardown();
  void layoutOverlays();

  const CloudAPI::VurnHostEntry host_;
  const std::optional<std::string> cloudBase_, cloudToken_, connectionKey_;
  Services services_;
  std::shared_ptr<VurnRenderer> renderer_;
  std::shared_ptr<ViewerConnection> viewer_;
  int qualityLevel_ = 0;
  bool autoDowngrade_ = true;

  std::unique_ptr<QWidget> window_;
  VurnViewerView* view_ = nullptr;
  QLabel* statusLabel_ = nullptr;
  QLabel* captureLabel_ = nullptr;
  SegmentedControl* quality_ = nullptr;
  QCheckBox* autoBox_ = nullptr;
  QWidget* endedOverlay_ = nullptr;
  QLabel* endedLabel_ = nullptr;
  QWidget* accessory_ = nullptr;
  std::function<QString()> statusText_;
  std::function<QString()> endedText_;

  bool shown_ = false;
  bool closed_ = false;
  bool endedByHost_ = false;
  std::shared_ptr<std::atomic<bool>> cancelled_ = std::make_shared<std::atomic<bool>>(false);
  std::thread frameThread_, eventThread_;
};
