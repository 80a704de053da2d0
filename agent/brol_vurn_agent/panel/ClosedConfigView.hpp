#pragma once
// What the host panel shows while remote connections are off: the server-relay options,
// the network of the direct pairing, and the listen port and public address, which are
// saved 0.65 s after the last keystroke or at once on Return.
#include <QWidget>

#include "panel/PageSupport.hpp"

class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QTimer;
class SegmentedControl;
class SwitchToggle;
class SymbolView;
class ElidedLabel;

class ClosedConfigView : public PanelPart {
  Q_OBJECT
 public:
  static constexpr int kDebounceMs = 650;
  static constexpr int kPortFieldWidth = 78;

  ClosedConfigView(AgentState& state, const PanelServices& services, QWidget* parent = nullptr);

  // The panel's appear action: the relay disclosure follows what is configured, and the
  // fields show the saved settings.
  void panelAppeared() override;
  // Copies the saved port and address into the fields and clears both warnings.
  void syncInputs();
  // Whether the fields differ from the saved settings.
  bool inputsChanged() const;
  // Restarts the debounce.
  void scheduleApply();
  // Validates the fields and saves them.
  void apply();

  bool relayAllowed() const { return relayAllowed_; }
  bool portInvalid() const { return portInvalid_; }
  bool detecting() const { return detecting_; }
  bool detectFailed() const { return detectFailed_; }
  QLineEdit* portField() const { return port_; }
  QLineEdit* hostField() const { return host_; }

 protected:
  void hideEvent(QHideEvent*) override;

 private:
  void refresh();
  void detect();

  AgentState& state_;
  PanelServices services_;
  bool relayAllowed_ = false;
  bool portInvalid_ = false;
  bool detecting_ = false;
  bool detectFailed_ = false;

  SwitchToggle* relaySwitch_;
  QWidget* relayOptions_;
  SegmentedControl* relayMode_;
  SymbolView* relayIcon_;
  QLabel* relayText_;
  QPushButton* relayButton_;
  QComboBox* network_;
  QWidget* customHostRow_;
  ElidedLabel* customHost_;
  QLabel* allInterfaces_;
  QLineEdit* port_;
  QLabel* portWarning_;
  QLineEdit* host_;
  QPushButton* detectButton_;
  QLabel* detectWarning_;
  QTimer* debounce_;
};
