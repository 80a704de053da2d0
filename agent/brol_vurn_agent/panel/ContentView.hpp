#pragma once
// The host control panel: the state of this machine's remote-access service and the way
// to all of its settings. Two layouts: `window` (the host page of the main window, at
// most 640 px wide) and `menu` (one compact 320 px column). A page (relay, TURN, key,
// about, account, proxy, access rules, history) replaces the landing content; closing
// it brings the landing back.
//
// Every part re-reads AgentState when it announces a change. While the panel is on
// screen a 1.5 s timer refreshes the permissions (and, in lock-screen mode, the headless
// agent's status). Hiding the panel masks the connection key again. A change of the UI
// language builds the landing and the open page again in the new language.
#include <QImage>
#include <QString>
#include <QWidget>
#include <memory>
#include <optional>
#include <vector>

#include "panel/PanelPages.hpp"

class AgentState;
class ConnectionStatusRow;
class ControlSection;
struct CloudFormState;
class InputWarningBox;
class QTimer;
class QVBoxLayout;
class ScanConnectBlock;
class ScreenWarningBox;
class ServiceHeroCard;
class ServiceSwitchRow;
class StatusDot;
class StatusPill;
class SystemSection;
class QPushButton;

class ContentView : public QWidget {
  Q_OBJECT
 public:
  using Variant = PanelVariant;
  using Page = PanelPage;
  static constexpr int kMenuWidth = 320;
  static constexpr int kWindowMaxWidth = 640;
  static constexpr int kRefreshMs = 1500;

  ContentView(Variant variant, AgentState& state, PanelServices services, QWidget* parent = nullptr);
  ~ContentView() override;

  Variant variant() const { return variant_; }
  const std::optional<Page>& page() const { return page_; }
  // Opens a page (or the landing for none).
  void setPage(std::optional<Page> page);
  // The page on screen, null on the landing.
  QWidget* currentPage() const { return pageWidget_; }
  QWidget* landing() const { return landing_; }
  QTimer* refreshTimer() const { return refreshTimer_; }
  ScanConnectBlock* scanConnectBlock() const { return scanBlock_; }
  ServiceHeroCard* heroCard() const { return hero_; }

  // The appear action: runs each time the panel is shown.
  void appear();

 protected:
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  void buildLanding();
  void buildWindowLanding();
  void buildCompactLanding();
  void refresh();
  void tick();
  void adoptPart(PanelPart* part);
  void showShareSheet();
  void showInStack(QWidget* widget);

  Variant variant_;
  AgentState& state_;
  PanelServices services_;
  QWidget* stack_;
  QVBoxLayout* stackLayout_;
  QWidget* landing_ = nullptr;
  QWidget* pageWidget_ = nullptr;
  std::optional<Page> page_;
  QTimer* refreshTimer_;
  std::vector<PanelPart*> parts_;
  // What the account page keeps between visits (the user name and e-mail typed).
  std::shared_ptr<CloudFormState> cloudForm_;

  // Landing parts (present in the variant that shows them).
  StatusPill* pill_ = nullptr;
  StatusDot* headerDot_ = nullptr;
  QPushButton* accountButton_ = nullptr;
  ServiceHeroCard* hero_ = nullptr;
  ServiceSwitchRow* switchRow_ = nullptr;
  ConnectionStatusRow* statusRow_ = nullptr;
  ScreenWarningBox* screenWarning_ = nullptr;
  InputWarningBox* inputWarning_ = nullptr;
  ScanConnectBlock* scanBlock_ = nullptr;
  QWidget* openContent_ = nullptr;
  PanelPart* closedConfig_ = nullptr;
  QWidget* shareRow_ = nullptr;
  QPushButton* shareButton_ = nullptr;
  QWidget* shareNote_ = nullptr;
  ControlSection* controlSection_ = nullptr;
  SystemSection* systemSection_ = nullptr;
};
