// The SFTP browser's view and window offscreen, over the scripted SFTP client.
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QDir>
#include <QFileDialog>
#include <QTemporaryDir>
#include <QTimer>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMenu>
#include <QPushButton>
#include <QStackedWidget>
#include <QToolButton>

#include <functional>
#include <optional>

#include "SftpTestDoubles.hpp"
#include "TerminalQtTestSupport.hpp"
#include "terminal/TerminalRegistry.hpp"
#include "terminal/TerminalClientFactory.hpp"
#include "terminal/sftp/SftpBrowserView.hpp"
#include "terminal/sftp/SftpClientInterface.hpp"
#include "terminal/sftp/SftpHostServices.hpp"
#include "terminal/sftp/SftpWindowController.hpp"
#include "ui/Localization.hpp"
#include "ui/kit/KitLabels.hpp"
#include "ui/kit/Spinner.hpp"

using namespace sftp_test;

// Sets up a host with a saved key and a start directory of three kinds of entry: a directory, a
// file with a known size and a file with an unknown one. Tests drive the widgets, and look for the
// effect in the model, in the widgets or in the client's recorded calls.
class SftpViewFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    terminalTestApp();
    setCurrentAgentLang(std::nullopt);  // the texts expected below are the Chinese ones
    host.hostname = "files.example";
    host.user = "ann";
    host.hostKeyFingerprint = services->serverKey;
    services->client->listings["."] = {entry("x", true, 0), entry("notes.txt", false, 70000),
                                       entry("odd", false, -1)};
    // An empty listing, not a missing one: opening "x" must succeed and show no rows.
    services->client->listings["x"] = {};
  }

  // A shown view whose model has connected and listed.
  std::unique_ptr<SftpBrowserView> shownView() {
    // The test never calls start(); the view starts its model itself.
    auto view = std::make_unique<SftpBrowserView>(std::make_shared<SftpBrowserModel>(host, services, picker));
    view->resize(600, 450);
    view->show();
    // Both conditions are needed: the entries are complete only when the connection is up and the
    // first listing has ended.
    EXPECT_TRUE(waitUntil([&] { return view->model()->connected() && !view->model()->loading(); }));
    return view;
  }

  SyncHost host = SyncHost::blank();
  std::shared_ptr<FakeSftpServices> services = std::make_shared<FakeSftpServices>();
  std::shared_ptr<FakeFilePicker> picker = std::make_shared<FakeFilePicker>();
};

TEST_F(SftpViewFixture, PathLabelAndUpButtonFollowTheShownDirectory) {
  auto view = shownView();
  EXPECT_EQ(view->pathLabel()->text(), "~/");
  EXPECT_FALSE(view->upButton()->isEnabled());
  EXPECT_TRUE(view->refreshButton()->isEnabled());
  ASSERT_EQ(view->rows()->rowCount(), 3);
  // A double click enters the directory.
  const QModelIndex first = view->rows()->index(0);
  // Emitting the list's signal stands in for the mouse, so the test does not depend on where the
  // row is drawn.
  emit view->list()->doubleClicked(first);
  ASSERT_TRUE(waitUntil([&] { return !view->model()->loading(); }));
  EXPECT_EQ(view->pathLabel()->text(), "~/x");
  EXPECT_TRUE(view->upButton()->isEnabled());
  EXPECT_EQ(view->rows()->rowCount(), 0);
  view->upButton()->click();
  ASSERT_TRUE(waitUntil([&] { return !view->model()->loading(); }));
  EXPECT_EQ(view->pathLabel()->text(), "~/");
  // A long path keeps its end visible.
  view->pathLabel()->setText("~/" + QString(200, QLatin1Char('a')) + "/deepest");
  EXPECT_TRUE(view->pathLabel()->shownText().startsWith(QStringLiteral("…")));
  EXPECT_TRUE(view->pathLabel()->shownText().endsWith(QStringLiteral("/deepest")));
}

TEST_F(SftpViewFixture, RowsShowSizesOfFilesOnly) {
  auto view = shownView();
  auto* rows = view->rows();
  EXPECT_EQ(rows->index(0).data().toString(), "x");
  EXPECT_EQ(rows->index(0).data(SftpItemListModel::kSizeTextRole).toString(), "");
  EXPECT_EQ(rows->index(1).data().toString(), "notes.txt");
  // Units are powers of 1000: 70000 gives "70 kB", where steps of 1024 would give 68.
  EXPECT_EQ(rows->index(1).data(SftpItemListModel::kSizeTextRole).toString(), "70 kB");
  // An unknown size of -1 leaves the column empty, just as for a directory. A size of 0 is known
  // and reads "0 bytes".
  EXPECT_EQ(rows->index(2).data(SftpItemListModel::kSizeTextRole).toString(), "");
  EXPECT_EQ(SftpItemListModel::sizeText(0), "0 bytes");
  EXPECT_EQ(SftpItemListModel::sizeText(1500000), "1.5 MB");
  EXPECT_EQ(view->list()->selectionMode(), QAbstractItemView::NoSelection);
}

TEST_F(SftpViewFixture, ContextMenusOfDirectoriesAndFiles) {
  auto view = shownView();
  const auto& items = view->model()->items();
  // Deletes the menu after reading it, so each call needs a newly built one. Separators become "-"
  // to make the grouping part of the comparison.
  auto texts = [](QMenu* menu) {
    QStringList out;
    for (QAction* a : menu->actions()) out << (a->isSeparator() ? QStringLiteral("-") : a->text());
    delete menu;
    return out;
  };
  EXPECT_EQ(texts(view->contextMenu(items[0], view.get())), (QStringList{"打开", "-", "删除"}));
  EXPECT_EQ(texts(view->contextMenu(items[1], view.get())), (QStringList{"下载…", "-", "删除"}));
  // "删除" acts at once, without a question.
  QMenu* menu = view->contextMenu(items[1], view.get());
  // Found by object name, so the lookup does not depend on the language. The menu may be deleted
  // right after trigger(), because the delete operation already runs in the model.
  menu->findChild<QAction*>("deleteAction")->trigger();
  delete menu;
  ASSERT_TRUE(waitUntil([&] { return !view->model()->loading(); }));
  EXPECT_EQ(services->client->callsOf("rm").at(0).path, "notes.txt");
}

TEST_F(SftpViewFixture, FailedConnectionShowsErrorAndRetry) {
  services->openError = bb::ssh_bootstrap_error::connectionFailed{"refused"};
  auto view = std::make_unique<SftpBrowserView>(std::make_shared<SftpBrowserModel>(host, services, picker));
  // The stacked widget shows either the list or the error pane.
  auto* content = view->findChild<QStackedWidget*>();
  view->show();
  // Connecting: an empty list and the spinner.
  EXPECT_EQ(content->currentWidget(), view->list());
  EXPECT_TRUE(view->spinner()->isVisible());
  ASSERT_TRUE(waitUntil([&] { return !view->model()->loading(); }));
  EXPECT_FALSE(view->spinner()->isVisible());
  EXPECT_EQ(content->currentWidget(), view->errorPane());
  EXPECT_EQ(view->errorText()->text(), QString::fromUtf8("SFTP 出错: 无法连接到服务器（refused）"));
  services->openError.reset();
  // Retry uses the same view and model; only the scripted failure has been taken away.
  view->retryButton()->click();
  ASSERT_TRUE(waitUntil([&] { return view->model()->connected() && !view->model()->loading(); }));
  EXPECT_EQ(content->currentWidget(), view->list());
  EXPECT_EQ(view->rows()->rowCount(), 3);
}

TEST_F(SftpViewFixture, FailureWhileConnectedKeepsTheListWithAnOverlay) {
  auto view = shownView();
  services->client->failing.insert("rm notes.txt");
  view->model()->deleteItem(view->model()->items()[1]);
  ASSERT_TRUE(waitUntil([&] { return !view->model()->loading(); }));
  // Unlike a failed connection, a failed operation does not switch to the error pane. The entries
  // are still valid, so the message lies over them.
  EXPECT_EQ(view->findChild<QStackedWidget*>()->currentWidget(), view->list());
  EXPECT_EQ(view->rows()->rowCount(), 3);
  EXPECT_TRUE(view->overlay()->isVisible());
  EXPECT_EQ(view->overlay()->text(), QString::fromUtf8("SFTP 出错: 服务器报告了错误（denied）"));
  // QRect::bottom() is top + height - 1, so the overlay touches the lower edge of the list when
  // its bottom equals the list's height less one.
  EXPECT_EQ(view->overlay()->geometry().bottom(), view->list()->height() - 1);
  view->refreshButton()->click();  // the next operation clears it
  // No wait is needed: the error goes when the operation starts, not when it ends.
  EXPECT_FALSE(view->overlay()->isVisible());
}

TEST_F(SftpViewFixture, NewFolderPopover) {
  auto view = shownView();
  view->newFolderButton()->click();
  EXPECT_TRUE(view->showingNewFolder());
  // The name field is still empty, and an empty name cannot be created.
  EXPECT_FALSE(view->createButton()->isEnabled());
  view->folderNameField()->setText(" ");
  EXPECT_TRUE(view->createButton()->isEnabled());  // spaces are a name
  // Closed without creating: the text stays for next time.
  view->setShowingNewFolder(false);
  view->newFolderButton()->click();
  EXPECT_EQ(view->newFolder(), " ");
  view->folderNameField()->setText("new one");
  view->createButton()->click();
  // The popover closes and its text is cleared at the click, without waiting for the server. Only
  // a click on the create button clears the text; closing the popover keeps it.
  EXPECT_FALSE(view->showingNewFolder());
  EXPECT_EQ(view->newFolder(), "");
  ASSERT_TRUE(waitUntil([&] { return !view->model()->loading(); }));
  EXPECT_EQ(services->client->callsOf("mkdir").at(0).path, "new one");
}

TEST_F(SftpViewFixture, TextsInEnglish) {
  // Set before the view is built, so that its labels and tooltips are made in English.
  setCurrentAgentLang(AgentLang::en);
  services->openError = bb::ssh_bootstrap_error::timeout{};
  auto view = std::make_unique<SftpBrowserView>(std::make_shared<SftpBrowserModel>(host, services, picker));
  EXPECT_EQ(view->refreshButton()->toolTip(), "Refresh");
  EXPECT_EQ(view->retryButton()->text(), "Retry");
  EXPECT_EQ(view->upButton()->toolTip(), "上级目录");
  EXPECT_EQ(view->uploadButton()->toolTip(), "上传文件");
  EXPECT_EQ(view->createButton()->text(), "创建");
  setCurrentAgentLang(std::nullopt);
}

TEST_F(SftpViewFixture, WindowOpensAndClosingReleasesTheModel) {
  // Without a name the title falls back to user, host and port. Further down a name is set and
  // replaces all three.
  host.name.clear();
  host.port = 2222;
  SftpWindowController controller(picker);
  controller.show(host, services);
  ASSERT_TRUE(controller.window());
  EXPECT_EQ(controller.window()->windowTitle(), QString::fromUtf8("SFTP · ann@files.example:2222"));
  EXPECT_EQ(controller.window()->size(), QSize(640, 480));
  host.name = "Build box";
  EXPECT_EQ(SftpWindowController::windowTitle(host), QString::fromUtf8("SFTP · Build box"));
  ASSERT_TRUE(waitUntil([&] { return controller.view()->model()->connected(); }));
  // A weak pointer does not keep the model alive, and it is taken before closing because the view
  // is out of reach afterwards.
  std::weak_ptr<SftpBrowserModel> model = controller.view()->model();
  controller.window()->close();
  EXPECT_EQ(controller.window(), nullptr);
  // The window is gone from the controller at once, but the model may be released a little later,
  // so this one is waited for.
  ASSERT_TRUE(waitUntil([&] { return model.expired(); }));
}

TEST_F(SftpViewFixture, TheTabListOpensOneWindowPerCall) {
  auto factory = std::make_shared<TerminalClientFactory>(nullptr);
  TerminalRegistry registry;
  registry.setFactory(factory);
  registry.openSFTP(host);  // nothing to connect with yet
  EXPECT_TRUE(registry.sftpWindows().empty());
  // The registry already holds this factory, so services added later are found at the next
  // openSFTP().
  factory->setSftpServices(services);
  registry.openSFTP(host);
  registry.openSFTP(host);
  // The same host twice still gives two windows: an open one is not reused.
  ASSERT_EQ(registry.sftpWindows().size(), 2u);
  auto* first = qobject_cast<SftpWindowController*>(registry.sftpWindows()[0].get());
  auto* second = qobject_cast<SftpWindowController*>(registry.sftpWindows()[1].get());
  ASSERT_TRUE(first && second);
  ASSERT_TRUE(first->window() && second->window());
  EXPECT_NE(first->window(), second->window());
  // Both are connected before the first is closed, so the close happens with two live connections.
  ASSERT_TRUE(waitUntil([&] { return first->view()->model()->connected() && second->view()->model()->connected(); }));
  first->window()->close();
  EXPECT_EQ(registry.sftpWindows().size(), 2u);  // controllers stay
  EXPECT_FALSE(first->window());
  EXPECT_TRUE(second->window());
}

TEST(SftpApplicationServices, FirstContactAsksWithTheHostKeyPrompt) {
  terminalTestApp();
  auto services = applicationSftpServices(nullptr, nullptr);
  QWidget window;
  window.show();
  SyncHost host = SyncHost::blank();
  host.hostname = "files.example";
  host.user = "ann";
  host.port = 2200;
  std::optional<bool> answer;
  // Returns while the prompt is still open; the decision arrives later through the callback. That
  // is why answer is empty until the button is clicked.
  services->confirmHostKey(&window, host, "SHA256:abc", [&](bool trusted) { answer = trusted; });
  auto* prompt = window.findChild<QDialog*>("hostKeyPrompt");
  ASSERT_TRUE(prompt);
  // Blocks only the window that asked, not the other windows of the program.
  EXPECT_EQ(prompt->windowModality(), Qt::WindowModal);
  EXPECT_EQ(prompt->findChild<QLabel*>("subtitle")->text(), "ann@files.example:2200");
  EXPECT_EQ(prompt->findChild<QLabel*>("fingerprint")->text(), "SHA256:abc");
  EXPECT_FALSE(answer);
  prompt->findChild<QPushButton*>("connect")->click();
  ASSERT_TRUE(waitUntil([&] { return answer.has_value(); }));
  EXPECT_TRUE(*answer);
  // Without a host store nothing is kept, and nothing fails.
  services->storeHostKey(host.id(), "SHA256:abc");
}

// The save and open panels start in the home folder, wherever the program was started
// from; the save panel's name field holds the remote file's name.
TEST(SftpFilePanels, StartInTheHomeFolder) {
  terminalTestApp();
  QTemporaryDir startedIn;
  const QString before = QDir::currentPath();
  // Moves away from the home folder, so a panel that opened in the current directory would be told
  // apart.
  ASSERT_TRUE(QDir::setCurrent(startedIn.path()));
  QWidget window;
  window.show();
  DialogSftpFilePicker picker;
  struct Case {
    const char* name;
    // Opens the panel and returns only when it is closed, so whatever inspects it must be
    // scheduled beforehand.
    std::function<void()> open;
    QString selected;  // what the panel holds when it opens
  };
  const QString home = QDir::homePath();
  const Case cases[] = {
      {"save", [&] { EXPECT_FALSE(picker.saveLocation(&window, QStringLiteral("notes.txt"))); },
       QDir(home).filePath(QStringLiteral("notes.txt"))},
      {"open", [&] { EXPECT_FALSE(picker.openLocations(&window)); }, QString()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<QString> directory;
    QStringList selected;
    // Looks at the panel once it is up, then closes it.
    std::function<void()> look = [&] {
      for (QWidget* w : QApplication::topLevelWidgets()) {
        auto* panel = qobject_cast<QFileDialog*>(w);
        if (!panel || !panel->isVisible()) continue;
        directory = panel->directory().absolutePath();
        selected = panel->selectedFiles();
        // Lets the blocked call return, and as a cancelled panel, which the cases above expect to
        // give no result.
        panel->reject();
        return;
      }
      QTimer::singleShot(20, look);
    };
    QTimer::singleShot(0, look);
    c.open();
    ASSERT_TRUE(directory);
    EXPECT_EQ(*directory, QDir(home).absolutePath());
    EXPECT_NE(*directory, QDir(startedIn.path()).absolutePath());
    // Only the save panel is given a name, so the open panel has no selection to compare.
    if (!c.selected.isEmpty()) { EXPECT_EQ(selected, QStringList{c.selected}); }
  }
  // The current directory belongs to the whole process. It must also leave the temporary folder
  // before startedIn removes it.
  QDir::setCurrent(before);
}
