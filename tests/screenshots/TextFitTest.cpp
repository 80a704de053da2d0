// No fixed text of the host panel, the drop-down panel, the main window's panes or the
// sheets is cut, in any of the six UI languages, at the windows' default and minimum
// sizes: every label and button is measured against the room it has. And nothing of the
// main window lies past its edges on a narrow screen.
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
#include "mainwindow/MainWindowController.hpp"
#include "mainwindow/MainWindowView.hpp"
#include "panel/ContentView.hpp"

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
      {"host page, every relay connection refused", makeRelayDownHostPageShot, {}, true},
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
      {"viewer window, text not typed", [](auto l) { return makeViewerShot(l, ViewerShot::textNotTyped); }, {}},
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

// Where a widget of `window` lies outside its left and right edges: "name (class) at
// left..right". The host page scrolls up and down, never sideways.
QStringList pastTheEdges(QWidget& window) {
  QStringList out;
  for (QWidget* w : window.findChildren<QWidget*>()) {
    if (!w->isVisibleTo(&window)) continue;
    const QRect at(w->mapTo(&window, QPoint(0, 0)), w->size());
    if (at.left() >= 0 && at.right() < window.width()) continue;
    QStringList path;
    for (const QWidget* p = w; p && p != &window; p = p->parentWidget())
      path.prepend(p->objectName().isEmpty() ? QString::fromLatin1(p->metaObject()->className()) : p->objectName());
    out << QStringLiteral("%1 at %3..%4")
               .arg(path.join(u'/'))
               .arg(at.left())
               .arg(at.right());
  }
  return out;
}

// The main window on a narrow screen (its minimum width, and the 768 of a 1024x768 screen
// turned upright), in every UI language, on home and each page of the host page, on the
// account pane (signed out and in) and the about pane: the window is that wide, nothing
// lies past its edges, and the host page's switch is in view.
TEST(TextFit, NothingLiesPastTheMainWindowsEdgesOnANarrowScreen) {
  qtTestApp();
  const PanelPage pages[] = {PanelPage::relayConfig, PanelPage::cloudflareConfig, PanelPage::keyConfig,
                             PanelPage::about,       PanelPage::cloudAccount,     PanelPage::selfProxy,
                             PanelPage::accessControl, PanelPage::history};
  for (const int width : {MainWindowView::kMinimumSize.width(), 768}) {
    for (const auto& [tag, lang] : kLanguages) {
      auto check = [&, tag = tag](QWidget& window, const QString& where) {
        SCOPED_TRACE(std::string(tag) + ", " + std::to_string(width) + " wide, " + where.toStdString());
        window.resize(width, MainWindowView::kMinimumSize.height());
        QApplication::processEvents();
        EXPECT_EQ(window.width(), width);
        const QStringList outside = pastTheEdges(window);
        EXPECT_TRUE(outside.isEmpty()) << qPrintable(report(outside));
      };
      for (const char* where : {"home", "account", "about"}) {
        std::unique_ptr<QWidget> window(makeMainWindowShot(lang, where));
        check(*window, QString::fromLatin1(where));
        if (QByteArray(where) != "home") continue;
        // The switch at the top of the host page, whole.
        QWidget* toggle = window->findChild<QWidget*>(QStringLiteral("serviceSwitch"));
        ASSERT_NE(toggle, nullptr);
        const QRect at(toggle->mapTo(window.get(), QPoint(0, 0)), toggle->size());
        EXPECT_TRUE(window->rect().contains(at)) << tag << ": the switch at " << at.x() << "," << at.y();
        auto* host = window->findChild<ContentView*>();
        ASSERT_NE(host, nullptr);
        for (const PanelPage page : pages) {
          host->setPage(page);
          check(*window, QStringLiteral("host page %1").arg(int(page)));
        }
      }
    }
  }
  // Last: it signs the demo state in.
  for (const auto& [tag, lang] : kLanguages) {
    std::unique_ptr<QWidget> window(makeSignedInAccountShot(lang));
    SCOPED_TRACE(std::string(tag) + ", signed in");
    window->resize(MainWindowView::kMinimumSize);
    QApplication::processEvents();
    EXPECT_EQ(window->width(), MainWindowView::kMinimumSize.width());
    const QStringList outside = pastTheEdges(*window);
    EXPECT_TRUE(outside.isEmpty()) << qPrintable(report(outside));
  }
  setCurrentAgentLang(std::nullopt);
}

}  // namespace
