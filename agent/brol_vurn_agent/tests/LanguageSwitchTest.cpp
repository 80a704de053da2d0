// A change of the UI language shows at once: with the main window (its host page on the
// account page, where the language menu is), the drop-down panel and the tray menu open,
// the language menu switches English → French → Chinese, and after each switch every
// text on screen is in the new language. A text counts as another language's when the
// string table has it (or a prefix or format of it) in that language and not in the new
// one; texts the table does not hold (names, addresses, the texts that stay Chinese in
// every language) are not judged.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QRegularExpression>
#include <QTextDocument>

#include <map>
#include <set>

#include "PanelTestSupport.hpp"
#include "app/MenuBarIcon.hpp"
#include "panel/ContentView.hpp"
#include "panel/LanguageMenu.hpp"
#include "panel/MenuBarView.hpp"
#include "ui/Localization.hpp"
#include "mainwindow/MainWindowController.hpp"
#include "mainwindow/MainWindowView.hpp"
#include "mainwindow/Sidebar.hpp"
#include "ui/kit/KitLabels.hpp"
#include "ui/strings/BundledStrings.hpp"

namespace {

using state_test::StateRig;
using state_test::TempHome;

// Index of the Chinese source texts beside the five translation languages.
constexpr int kChinese = 5;

// Which languages each text of the string table belongs to, and the prefixes and formats
// among them.
class LanguageOfTexts {
 public:
  LanguageOfTexts() {
    const BundledStringTable& table = bundledStringTable();
    for (auto it = table.cbegin(); it != table.cend(); ++it) {
      add(it.key(), kChinese);
      for (int i = 0; i < int(it.value().size()); ++i)
        if (!it.value()[i].isEmpty()) add(it.value()[i], i);
    }
  }

  // Why `text`, shown while `lang` is in use, is another language's; empty when it is not.
  QString foreign(const QString& text, int lang) const {
    if (text.trimmed().isEmpty()) return {};
    if (const auto whole = whole_.find(text); whole != whole_.end())
      return whole->second.count(lang) ? QString() : QStringLiteral("a text of another language");
    if (validHere(text, lang)) return {};
    for (const auto& [prefix, langs] : prefixes_)
      if (text.startsWith(prefix)) return QStringLiteral("begins with the prefix \"%1\" of another language").arg(prefix);
    for (const auto& [format, f] : formats_)
      if (f.pattern.match(text).hasMatch())
        return QStringLiteral("fits the format \"%1\" of another language").arg(format);
    return {};
  }

 private:
  struct Format {
    QRegularExpression pattern;
    std::set<int> langs;
  };

  void add(const QString& text, int lang) {
    whole_[text].insert(lang);
    static const QRegularExpression placeholder(QStringLiteral("%(\\d+\\$)?(@|d|ld|lld|u|s)"));
    if (text.contains(placeholder)) {
      QString pattern;
      qsizetype at = 0, literal = 0;
      for (auto m = placeholder.globalMatch(text); m.hasNext();) {
        const auto match = m.next();
        pattern += QRegularExpression::escape(text.mid(at, match.capturedStart() - at)) + QStringLiteral(".+");
        literal += match.capturedStart() - at;
        at = match.capturedEnd();
      }
      pattern += QRegularExpression::escape(text.mid(at));
      literal += text.size() - at;
      // A format with little text of its own would fit anything.
      if (literal < 6) return;
      Format& f = formats_[text];
      f.pattern = QRegularExpression(QStringLiteral("^") + pattern + QStringLiteral("$"));
      f.langs.insert(lang);
      return;
    }
    // The prefixes a detail is appended to ("登录失败：" and its translations).
    if ((text.endsWith(QStringLiteral(": ")) || text.endsWith(QStringLiteral("："))) && text.size() >= 4)
      prefixes_[text].insert(lang);
  }
  bool validHere(const QString& text, int lang) const {
    for (const auto& [prefix, langs] : prefixes_)
      if (langs.count(lang) && text.startsWith(prefix)) return true;
    for (const auto& [format, f] : formats_)
      if (f.langs.count(lang) && f.pattern.match(text).hasMatch()) return true;
    return false;
  }

  std::map<QString, std::set<int>> whole_;
  std::map<QString, std::set<int>> prefixes_;
  std::map<QString, Format> formats_;
};

QString plain(const QString& text, Qt::TextFormat format) {
  if (format == Qt::RichText || (format == Qt::AutoText && Qt::mightBeRichText(text))) {
    QTextDocument doc;
    doc.setHtml(text);
    return doc.toPlainText();
  }
  return text;
}

// The texts a user sees in `root` (labels, buttons, placeholders of empty fields, combo
// boxes, the kit's painted labels) and the accessible names of what is on screen, each
// with where it is.
std::vector<std::pair<QString, QString>> shownTexts(QWidget& root) {
  std::vector<std::pair<QString, QString>> out;
  QList<QWidget*> widgets = root.findChildren<QWidget*>();
  widgets.prepend(&root);
  for (QWidget* w : widgets) {
    if (!w->isVisible()) continue;
    const QString where = w->objectName().isEmpty() ? QString::fromLatin1(w->metaObject()->className()) : w->objectName();
    auto take = [&](const QString& text) {
      for (const QString& line : text.split(QLatin1Char('\n'))) out.emplace_back(line, where);
    };
    if (auto* l = qobject_cast<QLabel*>(w)) take(plain(l->text(), l->textFormat()));
    if (auto* e = qobject_cast<ElidedLabel*>(w)) take(e->text());
    if (auto* b = qobject_cast<QAbstractButton*>(w)) take(QString(b->text()).remove(QRegularExpression(QStringLiteral("&(?!&)"))));
    if (auto* f = qobject_cast<QLineEdit*>(w); f && f->text().isEmpty()) take(f->placeholderText());
    if (auto* c = qobject_cast<QComboBox*>(w)) take(c->currentText());
    take(w->accessibleName());
  }
  return out;
}

void menuTexts(QMenu& menu, std::vector<std::pair<QString, QString>>& out) {
  for (QAction* a : menu.actions()) {
    if (a->isSeparator()) continue;
    out.emplace_back(QString(a->text()).remove(QLatin1Char('&')), QStringLiteral("menu"));
    if (a->menu()) menuTexts(*a->menu(), out);
  }
}

class LanguageSwitch : public ::testing::Test {
 protected:
  void SetUp() override {
    qtTestApp();
    setCurrentAgentLang(std::nullopt);
  }
  void TearDown() override {
    MainWindowController::setViewProvider({});
    setCurrentAgentLang(std::nullopt);
  }
  TempHome home;
  StateRig rig;
  panel_test::PanelRig panel;
};

TEST_F(LanguageSwitch, EveryOpenWindowTheDropDownPanelAndTheTrayMenuFollowAtOnce) {
  const LanguageOfTexts languages;
  AgentState state(rig.services());
  state.setUiLanguage(QStringLiteral("en"));
  // Serving (in lock-screen mode, as the headless agent reports it): the drop-down shows
  // its pairing and key sections.
  state.setLockScreenEnabled(true);
  state.setServiceEnabled(true);
  AgentState::HelperReport report;
  report.pairing = QStringLiteral("brolvurn://pair?v=1&h=192.168.1.20:4859&fp=0f1e2d3c4b5a69788796a5b4c3d2e1f0");
  report.connectionKey = QStringLiteral("123456");
  report.state = QStringLiteral("listening");
  state.setHelperReport(report);
  state.setHelperViewers({});

  const PanelServices services = panel.services(rig);
  MainWindowController::setViewProvider([services](AgentState& st) -> QWidget* {
    MainWindowServices window;
    window.panel = services;
    return new MainWindowView(st, std::move(window));
  });
  MainWindowController controller(state, rig.defaults);
  controller.show();
  QWidget* window = controller.window();
  ASSERT_NE(window, nullptr);
  auto* home = window->findChild<ContentView*>();
  ASSERT_NE(home, nullptr);
  home->setPage(PanelPage::cloudAccount);  // signed out: the sign-in form with the language menu

  MenuBarDropDown dropDown(state, services);
  MenuBarIcon icon(state, [] {});
  auto openAll = [&] {
    if (!dropDown.isVisible()) dropDown.toggleAt(QRect(400, 0, 24, 24));
    if (!icon.menu()->isVisible()) icon.menu()->popup(QPoint(420, 30));
    QApplication::processEvents();
  };
  openAll();

  // Every text on screen, judged for `lang`.
  auto check = [&](int lang, const char* phase) {
    openAll();
    ASSERT_TRUE(window->isVisible() && dropDown.isVisible() && icon.menu()->isVisible());
    std::vector<std::pair<QString, QString>> texts = shownTexts(*window);
    const auto panelTexts = shownTexts(dropDown);
    texts.insert(texts.end(), panelTexts.begin(), panelTexts.end());
    menuTexts(*icon.menu(), texts);
    int judged = 0;
    for (const auto& [text, where] : texts) {
      const QString why = languages.foreign(text, lang);
      EXPECT_TRUE(why.isEmpty()) << phase << ": \"" << qPrintable(text) << "\" in " << qPrintable(where) << " is "
                                 << qPrintable(why);
      ++judged;
    }
    EXPECT_GT(judged, 40) << phase;
  };

  // The user picks a language in the language menu of the account page.
  auto pick = [&](const char* value) {
    auto* menu = window->findChild<LanguageMenu*>();
    ASSERT_NE(menu, nullptr) << "no language menu on screen";
    menu->click();
    QAction* chosen = nullptr;
    for (QAction* a : menu->menu()->actions())
      if (!a->isSeparator() && a->data().toString() == QLatin1String(value)) chosen = a;
    ASSERT_NE(chosen, nullptr) << value;
    chosen->trigger();
    menu->menu()->hide();
    state_test::pump(std::chrono::milliseconds(300));  // the change reaches every window
  };

  // Each pane of the main window, judged in turn; the home pane last, on the account page.
  auto checkPanes = [&](int lang, const char* phase) {
    auto* view = window->findChild<MainWindowView*>();
    ASSERT_NE(view, nullptr);
    for (SidebarItem item : {SidebarItem::about(), SidebarItem::account(), SidebarItem::remotes(), SidebarItem::home()}) {
      view->model().select(item);
      QApplication::processEvents();
      check(lang, phase);
    }
    EXPECT_EQ(home->page(), std::optional<PanelPage>(PanelPage::cloudAccount)) << "the open page stays open";
  };

  checkPanes(int(AgentLang::en), "English");
  EXPECT_EQ(icon.menu()->actions().back()->text(), QStringLiteral("Quit"));
  // A user name typed on the account page stays through the switches.
  auto userField = [&] { return window->findChild<QLineEdit*>(QStringLiteral("cloudUserInput")); };
  ASSERT_NE(userField(), nullptr);
  userField()->setText(QStringLiteral("ada"));
  emit userField()->textEdited(QStringLiteral("ada"));

  pick("fr");
  EXPECT_EQ(state.uiLanguage(), QStringLiteral("fr"));
  checkPanes(int(AgentLang::fr), "French");
  EXPECT_EQ(icon.menu()->actions().back()->text(), L("退出应用"));
  EXPECT_NE(L("退出应用"), QStringLiteral("Quit"));

  pick("zh");
  checkPanes(kChinese, "Chinese");
  EXPECT_EQ(icon.menu()->actions().back()->text(), QStringLiteral("退出应用"));
  ASSERT_NE(userField(), nullptr);
  EXPECT_EQ(userField()->text(), QStringLiteral("ada"));
}

}  // namespace
