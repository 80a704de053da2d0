#pragma once
// The main window's own state: what the sidebar selects, whether the new-connection sheet
// is presented, and which tab is shown beside which (the split panes). Every tab itself
// lives in the TerminalRegistry; this model only asks it to open, duplicate and remove
// tabs and never holds one.
//
// The model lives as long as the main window's view, so closing and reopening the window
// keeps all three. Main thread only.
#include <QObject>
#include <QUuid>
#include <map>

class TerminalRegistry;
struct SyncHost;
struct Script;

// What the detail column shows.
struct SidebarItem {
  enum class Kind { sshSession, home, remotes, account, about };
  Kind kind = Kind::home;
  QUuid id;  // the tab, for sshSession only

  static SidebarItem session(const QUuid& tab) { return {Kind::sshSession, tab}; }
  static SidebarItem home() { return {Kind::home, {}}; }
  static SidebarItem remotes() { return {Kind::remotes, {}}; }
  static SidebarItem account() { return {Kind::account, {}}; }
  static SidebarItem about() { return {Kind::about, {}}; }
  bool isSession(const QUuid& tab) const { return kind == Kind::sshSession && id == tab; }
  bool operator==(const SidebarItem&) const = default;
};

// The tab shown as the second pane beside a primary tab.
struct SplitPair {
  QUuid partner;
  bool vertical = false;  // true: primary above partner; false: primary left of partner
  bool operator==(const SplitPair&) const = default;
};

// How the detail column shows one selected tab.
struct DetailLayout {
  enum class Kind { ended, single, split };
  Kind kind = Kind::ended;
  QUuid primary;
  QUuid partner;  // split only
  bool vertical = false;
  bool operator==(const DetailLayout&) const = default;
};

class SplitModel : public QObject {
  Q_OBJECT
 public:
  explicit SplitModel(TerminalRegistry& tabs, QObject* parent = nullptr);

  TerminalRegistry& tabs() const { return tabs_; }

  const SidebarItem& selection() const { return selection_; }
  void select(const SidebarItem& item);
  // The home row clicked: home selected. When it was already (the host page on screen),
  // the host page goes back to its start, leaving a page of its own that was open; coming
  // from another item, the host page shows as it was left.
  void goHome();
  bool showingNewSSH() const { return showingNewSSH_; }
  void setShowingNewSSH(bool showing);
  // Keyed by the primary tab. An entry may outlive its tabs (a close from the sidebar
  // leaves it); the detail then ignores it.
  const std::map<QUuid, SplitPair>& splitPartner() const { return splitPartner_; }

  // "本地终端": a new local shell tab, selected. Nothing without a terminal client.
  void openLocal();
  // A saved host: "mosh" opens a separate mosh window (no tab, the selection stays); any
  // other method text opens an SSH tab running `script` (may be null) and selects it.
  void openTerminal(const SyncHost& host, const Script* script);
  // The close button of a tab's sidebar row: removes the tab; the selection goes home
  // when it was that tab. The split map is left as it is.
  void closeFromSidebar(const QUuid& id);

  // What the detail column shows for the tab `id`.
  DetailLayout terminalDetail(const QUuid& id) const;
  // A new partner pane for `primary`: a duplicate of the tab (same program), placed
  // below (vertical) or to the right. Replaces an earlier partner, which stays open.
  void beginSplit(const QUuid& primary, bool vertical);
  // The second pane's close: ends the partner; the primary is shown alone.
  void closePartner(const QUuid& primary);
  // A tab's own close (single tab or first pane): forgets every pairing naming it (a
  // partner stays open on its own), removes the tab and goes home when it was selected.
  void closeTerminal(const QUuid& id);

 signals:
  void selectionChanged();
  // The host page is asked to show its landing.
  void homeRequested();
  void showingNewSSHChanged();
  void splitsChanged();

 private:
  TerminalRegistry& tabs_;
  SidebarItem selection_ = SidebarItem::home();
  bool showingNewSSH_ = false;
  std::map<QUuid, SplitPair> splitPartner_;
};
