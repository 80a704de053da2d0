#pragma once
// The controller of the main window "Brolvane Vurn": builds the window at its first
// show() and keeps it for the life of the process; closing only hides it. Its size is
// saved in the user defaults under "BrolvaneVurnMain" whenever it changes and restored
// when the window is built, before the window is centred on the screen.
//
// The window's content comes from the main-window view's provider; without one the
// window shows its backdrop only.
#include <QObject>
#include <QPointer>
#include <QSize>
#include <QWidget>
#include <functional>
#include <memory>

class AgentState;
class QTimer;
class QWidget;
class UserDefaults;

class MainWindowController : public QObject {
  Q_OBJECT
 public:
  static constexpr const char* kTitle = "Brolvane Vurn";
  static constexpr const char* kFrameKey = "BrolvaneVurnMain";
  static constexpr QSize kDefaultSize{960, 640};

  // Builds the content of the main window for the state.
  using ViewProvider = std::function<QWidget*(AgentState&)>;
  static void setViewProvider(ViewProvider provider);

  // `defaults`: none gives the standard user defaults.
  explicit MainWindowController(AgentState& state, std::shared_ptr<UserDefaults> defaults = {},
                                QObject* parent = nullptr);
  ~MainWindowController() override;

  // Builds the window on the first call; shows it, raises it and gives it the focus.
  void show();
  // The window, null before the first show().
  QWidget* window() const { return window_; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  QSize savedSize() const;
  void saveSize();

  AgentState& state_;
  std::shared_ptr<UserDefaults> defaults_;
  QPointer<QWidget> window_;
  QTimer* saveTimer_;
};
