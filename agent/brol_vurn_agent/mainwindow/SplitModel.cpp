/*
 * Turns clicks in the sidebar and the panes into calls on the tab registry, one selected item and
 * a map of split pairs. Tabs are known here by id alone and looked up again at each use, so a pair
 * whose tab has ended is passed over when the layout is worked out. Opening selects the new tab
 * only when the registry hands back an id.
 */
#include "mainwindow/SplitModel.hpp"

#include "BrolvaneSync/SyncRecords.hpp"
#include "terminal/TerminalRegistry.hpp"

SplitModel::SplitModel(TerminalRegistry& tabs, QObject* parent) : QObject(parent), tabs_(tabs) {}

void SplitModel::select(const SidebarItem& item) {
  if (selection_ == item) return;
  selection_ = item;
  emit selectionChanged();
}

void SplitModel::goHome() {
  // select() stays silent for an equal item, so a repeated click on home needs a signal of its
  // own.
  if (selection_ == SidebarItem::home()) {
    emit homeRequested();
    return;
  }
  select(SidebarItem::home());
}

void SplitModel::setShowingNewSSH(bool showing) {
  if (showingNewSSH_ == showing) return;
  showingNewSSH_ = showing;
  emit showingNewSSHChanged();
}

void SplitModel::openLocal() {
  if (const auto id = tabs_.openLocal()) select(SidebarItem::session(*id));
}

void SplitModel::openTerminal(const SyncHost& host, const Script* script) {
  if (host.connectionMethodRaw() == "mosh") {
    tabs_.openMosh(host);
    return;
  }
  if (const auto id = tabs_.openSSH(host, script)) select(SidebarItem::session(*id));
}

void SplitModel::closeFromSidebar(const QUuid& id) {
  tabs_.removeTerminal(id);
  if (selection_.isSession(id)) select(SidebarItem::home());
}

DetailLayout SplitModel::terminalDetail(const QUuid& id) const {
  if (!tabs_.find(id)) return {};
  const auto entry = splitPartner_.find(id);
  if (entry != splitPartner_.end() && tabs_.find(entry->second.partner))
    return {DetailLayout::Kind::split, id, entry->second.partner, entry->second.vertical};
  return {DetailLayout::Kind::single, id, {}, false};
}

void SplitModel::beginSplit(const QUuid& primary, bool vertical) {
  TerminalTab* tab = tabs_.find(primary);
  if (!tab) return;
  const auto partner = tabs_.duplicateTerminal(*tab);
  if (!partner) return;
  splitPartner_[primary] = SplitPair{*partner, vertical};
  emit splitsChanged();
}

void SplitModel::closePartner(const QUuid& primary) {
  const auto entry = splitPartner_.find(primary);
  if (entry == splitPartner_.end()) return;
  // Copied before the erase invalidates the entry. The pairing goes first, so listeners to
  // splitsChanged already lay out the primary alone when the tab is removed.
  const QUuid partner = entry->second.partner;
  splitPartner_.erase(entry);
  emit splitsChanged();
  tabs_.removeTerminal(partner);
}

void SplitModel::closeTerminal(const QUuid& id) {
  bool changed = splitPartner_.erase(id) > 0;
  // The tab may also be the second pane of others, so the values are searched too.
  for (auto it = splitPartner_.begin(); it != splitPartner_.end();) {
    if (it->second.partner == id) {
      it = splitPartner_.erase(it);
      changed = true;
    } else {
      ++it;
    }
  }
  if (changed) emit splitsChanged();
  tabs_.removeTerminal(id);
  if (selection_.isSession(id)) select(SidebarItem::home());
}
