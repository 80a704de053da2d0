/*
 * Turns saved hosts and the application's stores into what the tab list shows: specs, sessions,
 * tab views, the connection sheet, and SFTP and mosh windows. For an SSH tab, sshSpec() reads the
 * forwarding rules and has sshSpecFor() flatten host, script and rules into a TerminalSpec, which
 * createSession() later pairs with the shared settings and the key copies. Methods that need a
 * store test for it and return null, so setStores() has to come before them. Windows differ in who
 * owns them: an SFTP controller belongs to the returned handle, a mosh controller does not.
 */
#include "TerminalClientFactory.hpp"

#include "terminal/MoshTerminalController.hpp"
#include "terminal/MoshWindowList.hpp"
#include "terminal/SavedHostMoshServices.hpp"
#include "terminal/TerminalDetail.hpp"
#include "terminal/TerminalSession.hpp"
#include "terminal/TerminalSettings.hpp"
#include "terminal/hosts/NewConnectionView.hpp"
#include "terminal/sftp/SftpWindowController.hpp"
#include "terminal/stores/CredentialStore.hpp"
#include "terminal/stores/KeyFileCopies.hpp"
#include "terminal/stores/SSHHostStore.hpp"
#include "terminal/stores/ScriptStore.hpp"
#include "terminal/stores/TunnelStore.hpp"

namespace {

// Keeps a mosh window's host services for as long as the window's controller lives (the
// controller holds them weakly).
class MoshServicesKeeper final : public QObject {
 public:
  // Being a QObject child of `owner` is what ends it: the owner's destructor deletes its children,
  // and that drops this reference to the services.
  MoshServicesKeeper(std::shared_ptr<MoshHostServices> services, QObject* owner)
      : QObject(owner), services_(std::move(services)) {}

 private:
  std::shared_ptr<MoshHostServices> services_;
};

}  // namespace

TerminalClientFactory::TerminalClientFactory(std::shared_ptr<TerminalSettings> settings)
    : settings_(std::move(settings)), moshWindows_(std::make_unique<MoshWindowList>()) {}

// Defined here because the header only forward-declares MoshWindowList, and unique_ptr needs the
// complete type to delete it.
TerminalClientFactory::~TerminalClientFactory() = default;

void TerminalClientFactory::setStores(Stores stores) {
  stores_ = std::move(stores);
  // Reads stores_, as the parameter has just been moved from. The copies are made anew with each
  // call, so that they belong to the credential store now set.
  keyCopies_ = stores_.credentials ? std::make_shared<KeyFileCopies>(stores_.credentials) : nullptr;
}

TerminalSpec TerminalClientFactory::sshSpecFor(const SyncHost& host, const Script* script,
                                               const std::vector<TunnelRule>& tunnels) {
  TerminalSshHost target{QString::fromStdString(host.name), QString::fromStdString(host.hostname), host.port,
                         QString::fromStdString(host.user)};
  // No script and an empty script stay distinct: nullopt for the first, an empty string for the
  // second.
  std::optional<QString> content;
  if (script != nullptr) content = QString::fromStdString(script->content);
  std::vector<std::pair<QString, QString>> args;
  for (const TunnelRule& rule : tunnels) {
    const QStringList pair = rule.sshArgs();
    // value() gives an empty string for an index past the end, so a shorter list still makes a
    // pair.
    args.emplace_back(pair.value(0), pair.value(1));
  }
  std::optional<QString> keyFileID;
  // A host may still carry a key file ID while its login method is another one; the ID counts only
  // when the method is "key".
  if (host.authMethodRaw() == "key" && host.keyFileID) keyFileID = QString::fromStdString(host.keyFileID->text());
  return TerminalSpec::ssh(std::move(target), std::move(content), std::move(args), std::move(keyFileID));
}

std::shared_ptr<const TerminalSpec> TerminalClientFactory::localSpec() {
  return std::make_shared<const TerminalSpec>(TerminalSpec::local());
}

std::shared_ptr<TerminalTab> TerminalClientFactory::createSession(const TerminalSpec& spec) {
  return std::make_shared<TerminalSession>(spec, settings_, keyCopies_);
}

std::shared_ptr<const TerminalSpec> TerminalClientFactory::sshSpec(const SyncHost& host, const Script* script) {
  // A QPointer, so this is null before setStores() and again once the tunnel store has been
  // destroyed.
  if (!stores_.tunnels) return nullptr;
  return std::make_shared<const TerminalSpec>(sshSpecFor(host, script, stores_.tunnels->rules(host.id())));
}

std::shared_ptr<QObject> TerminalClientFactory::openSftpWindow(const SyncHost& host) {
  if (!sftpServices_) return nullptr;
  auto controller = std::make_shared<SftpWindowController>();
  controller->show(host, sftpServices_);
  return controller;
}

MoshTerminalController* TerminalClientFactory::openMosh(const SyncHost& host) {
  if (!stores_.hosts || !stores_.credentials) return nullptr;
  auto services = std::make_shared<SavedHostMoshServices>(host, stores_.hosts, stores_.credentials);
  auto* controller = new MoshTerminalController(SavedHostMoshServices::moshHost(host), services, settings_);
  // The controller has only a weak hold on the services, and the local shared_ptr ends with this
  // function. The keeper, owned by the controller as its child, carries them on; without it they
  // would be gone on return.
  new MoshServicesKeeper(services, controller);
  moshWindows_->add(controller);
  controller->show();
  return controller;
}

std::shared_ptr<QObject> TerminalClientFactory::openMoshWindow(const SyncHost& host) {
  MoshTerminalController* controller = openMosh(host);
  if (controller == nullptr) return nullptr;
  // The window list owns it.
  return std::shared_ptr<QObject>(controller, [](QObject*) {});
}

QWidget* TerminalClientFactory::createDetail(TerminalTab& tab, CloseAction onClose, SplitAction onSplit,
                                             QWidget* parent) {
  auto* session = dynamic_cast<TerminalSession*>(&tab);
  if (session == nullptr) return nullptr;
  auto* detail = new TerminalDetail(session, settings_, stores_.scripts, std::move(onClose), std::move(onSplit), parent);
  return detail;
}

QDialog* TerminalClientFactory::createNewConnectionSheet(QWidget* parent, ConnectAction onConnect) {
  // The credential store is not required here: the sheet is made without it and gets a null
  // pointer.
  if (!stores_.hosts || !stores_.scripts || !stores_.tunnels) return nullptr;
  // Without an opener the sheet offers no SFTP.
  auto* sheet = new NewConnectionView(stores_.hosts, stores_.scripts, stores_.tunnels, stores_.credentials,
                                      sftpOpener_, std::move(onConnect), parent);
  // Closing the sheet deletes it, so a caller that keeps the pointer longer needs a guarded one.
  sheet->setAttribute(Qt::WA_DeleteOnClose);
  return sheet;
}
