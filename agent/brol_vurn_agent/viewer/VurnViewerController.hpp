#pragma once
// The viewer window's controller: its window (the quality controls and the capture hint
// in a row under the title, the picture below), the connection worker that tries the
// desktop's pairings one after the other, the frame and event threads, and what the
// window tells over the picture (connecting, the host asking its user to allow the
// session, missing key frames, a decoder that cannot open, the end), the connection key it
// asks for once a route has reached a host that wants one, and, when no route worked, one
// sentence with each route's failure behind it. A change of the UI language builds the
// row again and looks the shown texts up anew.
//
// The worker and both loops run on the viewer threads (ViewerWorkers): closing the
// window asks them to end and lets them go, so that neither a poll nor the session's
// close ever holds the GUI thread.
#include <QPointer>
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "viewer/ViewerConnection.hpp"
#include "viewer/VurnModifiers.hpp"
#include "viewer/VurnViewerWindow.hpp"
#include "viewer/WaylandShortcutsInhibitor.hpp"

class Clipboard;
class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QWidget;
class ViewerWorkers;
class SegmentedControl;
class UserDefaults;
class VurnRenderer;
class VurnViewerView;
class WrappingLabel;

class VurnViewerController final : public VurnViewerWindow {
  Q_OBJECT
 public:
  struct Services {
    ViewerOpener open;                       // one attempt (worker thread)
    std::shared_ptr<UserDefaults> defaults;  // quality settings
    std::shared_ptr<Clipboard> clipboard;    // receives the host's clipboard text
    KeyLookups keys;                         // the window system's keys: places, keymap
    std::string clientName;                  // the name the host shows
    bool allowHardwareDecoding = true;
    // Ends the attempts in progress at once (the application is quitting).
    std::function<void()> cancelOpens;
    ViewerWorkers* workers = nullptr;  // none: ViewerWorkers::shared()
    // The renderer's hardware seam (tests); none: VAAPI.
    std::function<bool(struct AVCodecContext*)> attachHardwareDecoder;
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

  // The open request of each candidate in order, as the worker makes them. The account's
  // cloud values go only to the pairings resolved through the cloud (its room pairings,
  // share links and links). Without a connection key each attempt carries an empty one:
  // a host that wants a key refuses it, which tells that a route has reached it.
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
  // The card the status notices sit on over the picture.
  QWidget* statusNotice() const { return statusCard_; }
  QLabel* captureLabel() const { return captureLabel_; }
  SegmentedControl* qualityControl() const { return quality_; }
  QCheckBox* autoDowngradeBox() const { return autoBox_; }
  QWidget* endedOverlay() const { return endedOverlay_; }
  QLabel* endedLabel() const { return endedLabel_; }
  // The connection key prompt: shown when the host wants a key; its detail says that a
  // key given was not accepted, or that no answer came with the key typed (over a sealed
  // relay a wrong key goes unanswered).
  QWidget* keyPrompt() const { return keyPrompt_; }
  QLabel* keyPromptDetail() const { return keyDetail_; }
  QLineEdit* keyField() const { return keyField_; }
  QPushButton* keyButton() const { return keyButton_; }
  // When every route has failed: one sentence, and each route's failure behind the
  // details button.
  QWidget* failurePanel() const { return failurePanel_; }
  QLabel* failureSummary() const;
  QPushButton* detailsButton() const { return detailsButton_; }
  QLabel* failureDetails() const;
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
  // Every route failed; `reachedHost`: one of them reached the host, which refused.
  void failedOnRoutes(std::vector<std::pair<CloudAPI::VurnHostEntry::Route, std::string>> failures, bool reachedHost);
  void showFailure();
  // What the key prompt says of the key given before.
  enum class KeyTrouble { none, refused, unanswered };
  void askForKey(KeyTrouble trouble);
  QString keyTroubleText() const;
  void submitKey();
  void showDecoderError(const std::string& reason);
  // Lets go of a session on a viewer thread (its close may take a while).
  void release(std::shared_ptr<ViewerConnection> viewer);
  // The window's session, if any, is stopped and let go (it closes once its loops have
  // ended); the window stays as it is.
  void letSessionGo();
  ViewerWorkers& workers() const;
  void startLoops(const std::shared_ptr<ViewerConnection>& viewer);
  void qualityChanged(int segment);
  void autoToggled(bool on);
  // Each notice is kept as the way to make its text, so that a change of the UI language
  // shows it in the new language. A notice of the picture (that it does not come, or
  // cannot be shown) goes when a key frame comes.
  void showStatus(std::function<QString()> text, bool ofThePicture = true);
  void hideStatus();
  void showEnded(std::function<QString()> text);
  void showNoKeyframeNotice(int64_t frames);
  // That the host's desktop could not type these characters, for a few seconds.
  void showTextNotTyped(const QString& characters);
  void retranslate();
  void copyHostClipboard(const QString& text);
  void teardown();
  void layoutOverlays();

  const CloudAPI::VurnHostEntry host_;
  const std::optional<std::string> cloudBase_, cloudToken_;
  std::optional<std::string> connectionKey_;  // the creator's, or the one typed (never stored)
  Services services_;
  std::shared_ptr<VurnRenderer> renderer_;
  std::shared_ptr<ViewerConnection> viewer_;
  int qualityLevel_ = 0;
  bool autoDowngrade_ = true;

  std::unique_ptr<QWidget> window_;
  // On a Wayland compositor: the desktop's shortcuts held for the window while captured
  // (gone before the window).
  std::unique_ptr<WaylandShortcutsInhibitor> shortcuts_;
  VurnViewerView* view_ = nullptr;
  QLabel* statusLabel_ = nullptr;
  QWidget* statusCard_ = nullptr;  // holds statusLabel_
  QLabel* captureLabel_ = nullptr;
  SegmentedControl* quality_ = nullptr;
  QCheckBox* autoBox_ = nullptr;
  QWidget* endedOverlay_ = nullptr;
  QLabel* endedLabel_ = nullptr;
  QWidget* keyPrompt_ = nullptr;
  QLabel* keyDetail_ = nullptr;
  KeyTrouble keyTrouble_ = KeyTrouble::none;
  // A route has reached the host, which wanted a key; the key tried now was typed here.
  bool hostWantsKey_ = false;
  bool keyTyped_ = false;
  QLineEdit* keyField_ = nullptr;
  QPushButton* keyButton_ = nullptr;
  QWidget* failurePanel_ = nullptr;
  WrappingLabel* failureSummary_ = nullptr;
  QPushButton* detailsButton_ = nullptr;
  WrappingLabel* failureDetails_ = nullptr;
  std::vector<std::pair<CloudAPI::VurnHostEntry::Route, std::string>> failures_;
  bool failureReachedHost_ = false;
  bool detailsShown_ = false;
  QWidget* accessory_ = nullptr;
  std::function<QString()> statusText_;
  // Bumped at every status shown: a notice that goes by itself goes only while it is shown.
  uint64_t statusShown_ = 0;
  bool statusOfPicture_ = true;
  std::function<QString()> endedText_;

  bool shown_ = false;
  bool closed_ = false;
  bool endedByHost_ = false;
  // The host asks its user to allow the session: until a key frame comes, that is what
  // the window says rather than that no frames arrive.
  bool awaitingApproval_ = false;
  // Why the host's picture does not come, as the host said it (empty: it said nothing).
  QString hostTrouble_;
  std::shared_ptr<std::atomic<bool>> cancelled_ = std::make_shared<std::atomic<bool>>(false);
};

// The details of a run of failed attempts: the one message, or each route's name and
// message, in order, one per line.
QString connectionFailureText(const std::vector<std::pair<CloudAPI::VurnHostEntry::Route, std::string>>& failures);
