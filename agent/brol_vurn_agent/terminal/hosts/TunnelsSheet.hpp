#pragma once
// The sheet that edits the forwarding rules of one saved host: a working copy of its
// rules, written back to the store on "保存" only.
#include <QDialog>
#include <QPointer>

#include <functional>
#include <vector>

#include "BrolvaneSync/SyncRecords.hpp"
#include "terminal/stores/TunnelStore.hpp"

class QVBoxLayout;
class QLabel;

// One line of the sheet, bound to one rule of the sheet's list.
class TunnelRow : public QWidget {
  Q_OBJECT
 public:
  TunnelRow(std::function<TunnelRule&()> rule, std::function<void()> onDelete, QWidget* parent = nullptr);
};

class TunnelsSheet : public QDialog {
  Q_OBJECT
 public:
  static constexpr int kWidth = 520;
  // Ports ssh takes: 1 ... 65535.
  static constexpr qint64 kMaxPort = 65535;

  TunnelsSheet(SyncHost host, TunnelStore* store, QWidget* parent = nullptr);
  // Opens the sheet of `host` over `parent`; it deletes itself when closed.
  static TunnelsSheet* openOver(QWidget* parent, const SyncHost& host, TunnelStore* store);

  const std::vector<TunnelRule>& rules() const { return rules_; }
  // "端口转发 · " and the host's name, else its subtitle.
  QString title() const;
  // The "添加规则" action.
  void addRule();
  // The "保存" action: keeps the complete rules (ports 1 ... 65535, a host that is more
  // than spaces and tabs), stores them, closes.
  void save();
  // The rules "保存" keeps.
  static std::vector<TunnelRule> keptRules(const std::vector<TunnelRule>& rules);

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void rebuildRows();
  void deleteRule(const SyncUuid& id);

  SyncHost host_;
  QPointer<TunnelStore> store_;
  std::vector<TunnelRule> rules_;
  QVBoxLayout* rows_ = nullptr;
  QWidget* rowsBox_ = nullptr;
};
