// No fixed text of the host panel, the drop-down panel, the main window's panes or the
// sheets is cut, in any of the six UI languages, at the windows' default and minimum
// sizes: every label and button is measured against the room it has.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLayout>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "PanelShots.hpp"
#include "QtTestEnvironment.hpp"
#include "RemotesShots.hpp"
#include "ShareShots.hpp"
#include "TerminalShots.hpp"
#include "TextFit.hpp"
#include "ViewerShots.hpp"
#include "ui/Localization.hpp"
#include "ui/MainWindowController.hpp"
#include "ui/MainWindowView.hpp"

namespace {

struct Window {
  const char* name;
  std::function<QWidget*(std::optional<AgentLang>)> make;
  std::optional<QSize> minimum;  // none: the window's own minimum size hint
  // Shown in the main window's scroll area, which gives it at least the height its width
  // needs (its wrapping texts' height for width), never less.
  bool inScrollArea = false;
};

const std::vector<std::pair<const char*, std::optional<AgentLang>>> kLanguages = {
    {"zh", std::nullopt}, {"en", AgentLang::en}, {"fr", AgentLang::fr},
    {"es", AgentLang::es}, {"ja", AgentLang::ja}, {"de", AgentLang::de}};

std::vector<Window> windows() {
  std::vector<Window> out = {
      {"host page", makeHostPageShot, {}, true},
      {"host page, microphone not in the sound server", makeMicSourceShot, {}, true},
      {"drop-down panel", makeMenuBarShot, {}},
      {"custom key editor", makeKeyEditorShot, {}},
      {"owner's password question", makeOwnerPasswordShot, {}},
      {"main window, home", [](auto l) { return makeMainWindowShot(l, "home"); }, MainWindowView::kMinimumSize},
      {"main window, account", [](auto l) { return makeMainWindowShot(l, "account"); }, MainWindowView::kMinimumSize},
      {"main window, about", [](auto l) { return makeMainWindowShot(l, "about"); }, MainWindowView::kMinimumSize},
      {"remote desktops", [](auto l) { return makeRemotesShot(RemotesShot::list, l); }, {}},
      {"remote desktops, empty", [](auto l) { return makeRemotesShot(RemotesShot::empty, l); }, {}},
      {"remote desktops, signed out", [](auto l) { return makeRemotesShot(RemotesShot::signedOut, l); }, {}},
      {"new connection sheet", makeNewConnectionShot, {}},
      {"host editor", makeHostEditorShot, {}},
      {"script editor", makeScriptEditorShot, {}},
      {"forwarding rules", makeTunnelsShot, {}},
      {"share links", makeShareListShot, {}},
      {"new share link", makeShareFormShot, {}},
      {"created share link", makeShareCreatedShot, {}},
      {"bookings", makeBookingShot, {}},
      {"viewer window", [](auto l) { return makeViewerShot(l, ViewerShot::live); }, {}},
      {"viewer window, asking for the key", [](auto l) { return makeViewerShot(l, ViewerShot::keyPrompt); }, {}},
      {"viewer window, every route failed", [](auto l) { return makeViewerShot(l, ViewerShot::failed); }, {}},
      {"viewer window, every route failed, details", [](auto l) { return makeViewerShot(l, ViewerShot::failedDetails); }, {}},
      {"viewer window, a key not accepted", [](auto l) { return makeViewerShot(l, ViewerShot::keyRefused); }, {}},
      {"viewer window, the host asks its user", [](auto l) { return makeViewerShot(l, ViewerShot::approval); }, {}},
  };
  const std::pair<const char*, PanelPage> pages[] = {
      {"relay page", PanelPage::relayConfig},      {"TURN page", PanelPage::cloudflareConfig},
      {"key page", PanelPage::keyConfig},          {"about page", PanelPage::about},
      {"account page", PanelPage::cloudAccount},   {"proxy page", PanelPage::selfProxy},
      {"access page", PanelPage::accessControl},   {"history page", PanelPage::history}};
  for (const auto& [name, page] : pages)
    out.push_back({name, [page](auto l) { return makeHostSubPageShot(l, page); }, {}, true});
  return out;
}

QString report(const QStringList& clipped) { return QStringLiteral("\n  ") + clipped.join(QStringLiteral("\n  ")); }

TEST(TextFit, EveryTextHasItsRoomInEveryLanguageAtDefaultAndMinimumSize) {
  qtTestApp();
  for (const Window& window : windows()) {
    for (const auto& [tag, lang] : kLanguages) {
      SCOPED_TRACE(std::string(window.name) + ", " + tag);
      std::unique_ptr<QWidget> w(window.make(lang));
      ASSERT_TRUE(w);
      w->show();
      QApplication::processEvents();
      const QStringList atDefault = clippedTexts(*w);
      EXPECT_TRUE(atDefault.isEmpty()) << "at the default size " << w->width() << "x" << w->height()
                                       << qPrintable(report(atDefault));
      QSize minimum = window.minimum.value_or(w->minimumSizeHint().expandedTo(w->minimumSize()));
      if (window.inScrollArea && w->hasHeightForWidth())
        minimum.setHeight(std::max(minimum.height(), w->heightForWidth(minimum.width())));
      w->resize(minimum);
      QApplication::processEvents();
      if (w->layout()) w->layout()->activate();
      QApplication::processEvents();
      const QStringList atMinimum = clippedTexts(*w);
      EXPECT_TRUE(atMinimum.isEmpty()) << "at the minimum size " << w->width() << "x" << w->height()
                                       << qPrintable(report(atMinimum));
    }
  }
  setCurrentAgentLang(std::nullopt);
}

}  // namespace
