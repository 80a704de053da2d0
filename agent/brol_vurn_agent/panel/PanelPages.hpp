#pragma once
// What the host control panel's frame and its pages share: the two layouts, the pages
// that replace the landing content, the services every part is given, and the factory
// through which the frame builds a page or a landing section.
//
// A page (or a landing section that navigates) is a PanelPart: it asks the frame to
// close it (back, cancel, save) or to open another page in its place. The frame honours
// a request only from the part that is on screen, so a late reply (a save that finishes
// after the owner left the page) never closes another page.
#include <QWidget>
#include <functional>
#include <memory>

class Alerts;
class AgentState;
class Clipboard;
class Clock;
class OwnerCheck;
class QDialog;
class UrlOpener;
class UserDefaults;

// The two layouts of the host control panel.
enum class PanelVariant {
  menu,    // the compact single column, 320 px wide
  window,  // the host page of the main window, at most 640 px wide
};

// The sub-pages that replace the landing content, in the documents' order.
enum class PanelPage {
  relayConfig,
  cloudflareConfig,
  keyConfig,
  about,
  cloudAccount,
  selfProxy,
  accessControl,
  history,
};

// The services of the panel, injected so that every part runs offscreen with fakes.
struct PanelServices {
  std::shared_ptr<Clipboard> clipboard;
  std::shared_ptr<UrlOpener> urls;
  std::shared_ptr<Alerts> alerts;
  std::shared_ptr<const Clock> clock;
  std::shared_ptr<OwnerCheck> ownerCheck;
  // The defaults an UpdateChecker reads its feed address from (none: the standard ones).
  std::shared_ptr<UserDefaults> defaults;
  // Builds the share-management sheet; none: "管理分享…" is disabled.
  std::function<QDialog*(AgentState&, QWidget* parent)> shareManagerSheet;
  // Ends the application ("退出应用"); none: QCoreApplication::quit().
  std::function<void()> quit;
  // Whether the display can take a virtual monitor; none: asked of the X server.
  std::function<bool()> virtualDisplaySupported;
};

// A page or a landing section of the panel.
class PanelPart : public QWidget {
  Q_OBJECT
 public:
  using QWidget::QWidget;
  // The panel was shown (its appear action); parts refresh their copies here.
  virtual void panelAppeared() {}

 signals:
  // Back, cancel or save: the landing content comes back.
  void closeRequested();
  // Another page replaces this one.
  void openRequested(PanelPage page);
};

// Builds `which` for the panel (null for a page the frame builds itself: keyConfig and
// cloudAccount).
PanelPart* makePanelPage(PanelPage which, PanelVariant variant, AgentState& state, const PanelServices& services,
                         QWidget* parent);
// The service-off content of the landing ("closedConfig").
PanelPart* makeClosedConfig(PanelVariant variant, AgentState& state, const PanelServices& services, QWidget* parent);
// The compact layout's footer (version, update row, about, quit).
PanelPart* makePanelFooter(AgentState& state, const PanelServices& services, QWidget* parent);
