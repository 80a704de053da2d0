/*
 * Keeps the open terminal tabs and the SFTP and Mosh windows, and has a replaceable factory build
 * them all. Local, SSH and duplicate requests are each turned into a spec and end in open(), which
 * appends the tab and emits terminalsChanged(). Until a factory is set, requests to open something
 * return empty, null or false, or do nothing.
 */
#include "terminal/TerminalRegistry.hpp"

#include <algorithm>
#include <cstdio>

TerminalRegistry::TerminalRegistry(Log log, QObject* parent) : QObject(parent), log_(std::move(log)) {}

// Destroying moshWindows_ can fire destroyed(), whose handler would edit that same vector while it
// is being torn down. QObject's own disconnect comes too late, as the base destructor runs after
// the members are gone.
TerminalRegistry::~TerminalRegistry() {
  // Mosh windows released while the members go report to nobody.
  for (const auto& w : moshWindows_) disconnect(w.get(), nullptr, this, nullptr);
}

void TerminalRegistry::setFactory(std::shared_ptr<TerminalFactory> factory) {
  factory_ = std::move(factory);
  emit availableChanged();
}

// The pointer is borrowed: the list owns the tab, so don't keep it past a removal.
TerminalTab* TerminalRegistry::find(const QUuid& id) const {
  const auto it = std::find_if(terminals_.begin(), terminals_.end(), [&](const auto& t) { return t->id() == id; });
  return it == terminals_.end() ? nullptr : it->get();
}

void TerminalRegistry::log(const QString& line) const {
  if (log_) log_(line);
  else std::fprintf(stderr, "%s\n", qUtf8Printable(line));
}

std::optional<QUuid> TerminalRegistry::open(const TerminalSpec& spec) {
  if (!factory_) return std::nullopt;
  auto tab = factory_->createSession(spec);
  if (!tab) return std::nullopt;
  const QUuid id = tab->id();
  terminals_.push_back(std::move(tab));
  // Emitted after the append, so a listener can already find() the new tab.
  emit terminalsChanged();
  return id;
}

std::optional<QUuid> TerminalRegistry::openLocal() {
  if (!factory_) return std::nullopt;
  const auto spec = factory_->localSpec();
  if (!spec) return std::nullopt;
  return open(*spec);
}

std::optional<QUuid> TerminalRegistry::openSSH(const SyncHost& host, const Script* script) {
  if (!factory_) return std::nullopt;
  const auto spec = factory_->sshSpec(host, script);
  if (!spec) return std::nullopt;
  return open(*spec);
}

std::optional<QUuid> TerminalRegistry::duplicateTerminal(const TerminalTab& tab) { return open(tab.spec()); }

void TerminalRegistry::removeTerminal(const QUuid& id) {
  const auto it = std::find_if(terminals_.begin(), terminals_.end(), [&](const auto& t) { return t->id() == id; });
  if (it == terminals_.end()) return;
  // This copy keeps the tab alive through the close and the erase, even if a handler drops it from
  // the list meanwhile. The iterator may be stale by then and is not used again.
  const std::shared_ptr<TerminalTab> tab = *it;
  // A tab already marked as closed by the user is not marked twice.
  if (!tab->userClosed()) tab->markClosedByUser();
  // The close may have changed the list (a pane closing its partner): find it again.
  const auto again = std::find(terminals_.begin(), terminals_.end(), tab);
  if (again != terminals_.end()) terminals_.erase(again);
  emit terminalsChanged();
}

void TerminalRegistry::openSFTP(const SyncHost& host) {
  if (!factory_) return;
  if (auto window = factory_->openSftpWindow(host)) sftpWindows_.push_back(std::move(window));
}

bool TerminalRegistry::openMosh(const SyncHost& host) {
  if (!factory_) return false;
  auto window = factory_->openMoshWindow(host);
  if (!window) return false;
  // The handler only compares this address, so it neither keeps the window alive nor touches an
  // object being destroyed.
  QObject* raw = window.get();
  moshWindows_.push_back(std::move(window));
  // A window the terminal client releases (closed, its work over) leaves the list.
  connect(raw, &QObject::destroyed, this, [this, raw] {
    std::erase_if(moshWindows_, [raw](const std::shared_ptr<QObject>& w) { return w.get() == raw; });
  });
  return true;
}

QWidget* TerminalRegistry::createDetail(const QUuid& id, TerminalFactory::CloseAction onClose,
                                        TerminalFactory::SplitAction onSplit, QWidget* parent) {
  TerminalTab* tab = find(id);
  // An id that is no longer in the list gives null, so callers must check the result.
  if (!factory_ || !tab) return nullptr;
  return factory_->createDetail(*tab, std::move(onClose), std::move(onSplit), parent);
}

QDialog* TerminalRegistry::createNewConnectionSheet(QWidget* parent, TerminalFactory::ConnectAction onConnect) {
  if (!factory_) return nullptr;
  return factory_->createNewConnectionSheet(parent, std::move(onConnect));
}

void TerminalRegistry::openSettings(const QString& anchor) {
  log(QStringLiteral("brol-vurn: no settings pane to open for %1: this desktop (X11) grants screen capture and input "
                     "without asking")
          .arg(anchor));
}
