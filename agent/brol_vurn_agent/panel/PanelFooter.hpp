#pragma once
// The footer of the compact panel: the host settings as plain switches, the button to
// the main window, the update row and the bottom row (version, update check, the UI
// language, about, quit). The footer owns its own update checker.
#include "panel/PageSupport.hpp"

class QLabel;
class QPushButton;
class SegmentedControl;
class SwitchToggle;
class UpdateChecker;
class WrappingLabel;

class PanelFooter : public PanelPart {
  Q_OBJECT
 public:
  PanelFooter(PanelVariant variant, AgentState& state, const PanelServices& services, QWidget* parent = nullptr);

  UpdateChecker& updater() const { return *updater_; }
  // The update row's url is opened only when it is an https address.
  static bool downloadAllowed(const QString& url);

 private:
  void refresh();
  SwitchToggle* addSwitch(const QString& title, const QString& objectName, std::function<void(bool)> change);

  AgentState& state_;
  PanelServices services_;
  UpdateChecker* updater_;
  bool displaySupported_ = false;
  SegmentedControl* control_;
  QLabel* inputPrompt_;
  QLabel* allowlistWarning_;
  SwitchToggle* virtualDisplay_;
  WrappingLabel* virtualDisplayNote_;
  QWidget* micRow_;
  SwitchToggle* mic_;
  QLabel* micError_;
  SwitchToggle* launch_;
  SwitchToggle* keepAwake_;
  SwitchToggle* lid_;
  QLabel* lidWarning_;
  SwitchToggle* lock_;
  QLabel* lockScreenStatus_;
  QLabel* updateText_;
  QWidget* updateAvailable_;
  QLabel* availableText_;
  QPushButton* download_;
  QPushButton* check_;
};
