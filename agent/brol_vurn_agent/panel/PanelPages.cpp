// The factory of the panel's pages and landing sections.
#include "panel/PanelPages.hpp"

#include "panel/AboutPage.hpp"
#include "panel/AccessControlPage.hpp"
#include "panel/ClosedConfigView.hpp"
#include "panel/CloudflareConfigPage.hpp"
#include "panel/HistoryPage.hpp"
#include "panel/PanelFooter.hpp"
#include "panel/RelayConfigPage.hpp"
#include "panel/SelfProxyPage.hpp"

// Returns a newly built page, owned by parent when one is given, or null for the two pages the
// caller has to build itself, so the result must be checked before use. The variant is ignored:
// both layouts get the same pages.
PanelPart* makePanelPage(PanelPage which, PanelVariant, AgentState& state, const PanelServices& services,
                         QWidget* parent) {
  switch (which) {
    case PanelPage::relayConfig: return new RelayConfigPage(state, services, parent);
    case PanelPage::cloudflareConfig: return new CloudflareConfigPage(state, services, parent);
    case PanelPage::keyConfig: return nullptr;  // the frame's own
    case PanelPage::about: return new AboutPage(state, services, parent);
    case PanelPage::cloudAccount: return nullptr;  // the frame's own: it keeps what was typed
    case PanelPage::selfProxy: return new SelfProxyPage(state, services, parent);
    case PanelPage::accessControl: return new AccessControlPage(state, services, parent);
    case PanelPage::history: return new HistoryPage(state, services, parent);
  }
  // The switch has no default, so a compiler that warns about unhandled enumerators points here
  // when a page is added. This return covers a value outside the enum.
  return nullptr;
}

PanelPart* makeClosedConfig(PanelVariant, AgentState& state, const PanelServices& services, QWidget* parent) {
  return new ClosedConfigView(state, services, parent);
}

// Passes the menu variant, which makes the footer include its button to the main window.
PanelPart* makePanelFooter(AgentState& state, const PanelServices& services, QWidget* parent) {
  return new PanelFooter(PanelVariant::menu, state, services, parent);
}
