#pragma once
// What the main window's view tests share: a terminal client of the test's own whose tabs
// have a title and liveness and whose details are labels that keep the actions they were
// given, and a panel rig whose state has that client registered (or none).
#include <QDialog>
#include <QLabel>
#include <memory>
#include <vector>

#include "BrolvaneSync/SyncRecords.hpp"
#include "PanelTestRig.hpp"
#include "host/AgentState.hpp"
#include "terminal/TerminalRegistry.hpp"

// What a tab runs, as this test's terminal client knows it (the window never looks in).
class TerminalSpec {
 public:
  QString title;
};

namespace window_test {

class FakeTab final : public TerminalTab {
 public:
  FakeTab(TerminalSpec spec, QString title) : spec_(std::move(spec)), title_(std::move(title)) {}
  QUuid id() const override { return id_; }
  const TerminalSpec& spec() const override { return spec_; }
  QString title() const override { return title_; }
  bool isLive() const override { return live_; }
  bool userClosed() const override { return closed_; }
  void markClosedByUser() override {
    closed_ = true;
    live_ = false;
  }
  void setTitle(const QString& title) {
    title_ = title;
    emit changed();
  }

 private:
  QUuid id_ = QUuid::createUuid();
  TerminalSpec spec_;
  QString title_;
  bool live_ = true;
  bool closed_ = false;
};

// A tab's detail: its title, and the close and split actions it was built with.
class FakeDetail final : public QLabel {
 public:
  FakeDetail(const QString& title, TerminalFactory::CloseAction close, TerminalFactory::SplitAction split, QWidget* parent)
      : QLabel(title, parent), closeAction(std::move(close)), splitAction(std::move(split)) {
    setObjectName(QStringLiteral("fakeDetail"));
  }
  TerminalFactory::CloseAction closeAction;
  TerminalFactory::SplitAction splitAction;
};

class FakeTerminalClient final : public TerminalFactory {
 public:
  std::shared_ptr<const TerminalSpec> localSpec() override {
    return std::make_shared<TerminalSpec>(TerminalSpec{QStringLiteral("本地终端")});
  }
  std::shared_ptr<TerminalTab> createSession(const TerminalSpec& spec) override {
    auto tab = std::make_shared<FakeTab>(spec, spec.title);
    tabs.push_back(tab);
    return tab;
  }
  std::shared_ptr<const TerminalSpec> sshSpec(const SyncHost& host, const Script*) override {
    return std::make_shared<TerminalSpec>(TerminalSpec{QString::fromStdString(host.name)});
  }
  std::shared_ptr<QObject> openSftpWindow(const SyncHost& host) override {
    sftpHosts.push_back(QString::fromStdString(host.name));
    return std::make_shared<QObject>();
  }
  std::shared_ptr<QObject> openMoshWindow(const SyncHost&) override { return std::make_shared<QObject>(); }
  QWidget* createDetail(TerminalTab& tab, CloseAction onClose, SplitAction onSplit, QWidget* parent) override {
    ++detailsBuilt;
    return new FakeDetail(tab.title(), std::move(onClose), std::move(onSplit), parent);
  }
  QDialog* createNewConnectionSheet(QWidget* parent, ConnectAction onConnect) override {
    auto* sheet = new QDialog(parent);
    sheet->setObjectName(QStringLiteral("fakeSheet"));
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    connect = std::move(onConnect);
    return sheet;
  }
  std::vector<std::shared_ptr<FakeTab>> tabs;
  std::vector<QString> sftpHosts;
  ConnectAction connect;
  int detailsBuilt = 0;
};

// The panel rig with the terminal client registered when `terminals`.
struct WindowRig {
  panel_test::PanelRig panel;
  std::shared_ptr<FakeTerminalClient> client = std::make_shared<FakeTerminalClient>();
  explicit WindowRig(std::optional<AgentLang> lang = std::nullopt) : panel(lang) {}
  AgentState& make(bool terminals = true) {
    AgentState& s = panel.make();
    if (terminals) s.terminalRegistry().setFactory(client);
    return s;
  }
};

}  // namespace window_test
