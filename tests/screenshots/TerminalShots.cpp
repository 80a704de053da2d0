/*
 * Builds the sheets of the terminal client from a small set of saved hosts, scripts and keys.
 * Every maker sets the UI language first, because the widgets take their texts when they are
 * constructed, and then reads its data from the one TerminalDemo of the run. The stores write to a
 * settings file in a temporary directory, and secrets stay in memory. The returned widgets have no
 * parent and belong to the caller.
 */
#include "TerminalShots.hpp"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QTemporaryDir>

#include <memory>

#include "platform/keychain/SecretStore.hpp"
#include "platform/settings/UserDefaults.hpp"
#include "terminal/PassphrasePrompt.hpp"
#include "terminal/hosts/NewConnectionView.hpp"
#include "terminal/hosts/SSHHostEditor.hpp"
#include "terminal/hosts/ScriptViews.hpp"
#include "terminal/hosts/TunnelsSheet.hpp"
#include "terminal/stores/CredentialStore.hpp"
#include "terminal/stores/SSHHostStore.hpp"
#include "terminal/stores/ScriptStore.hpp"
#include "terminal/stores/TunnelStore.hpp"

namespace {

// Saved hosts and scripts of a demo user, kept for the whole run.
struct TerminalDemo {
  // Declared first because the settings file of the next member lies in it; members are destroyed
  // in reverse order, so the folder goes last.
  QTemporaryDir dir;
  std::shared_ptr<UserDefaults> defaults = UserDefaults::open(dir.filePath(QStringLiteral("demo.json")));
  std::shared_ptr<SSHHostStore> hosts = std::make_shared<SSHHostStore>(defaults);
  std::shared_ptr<ScriptStore> scripts = std::make_shared<ScriptStore>(defaults);
  TunnelStore tunnels{defaults};
  // Kept as a member so that makeNewConnectionShot can pick the card of the script saved under
  // this id.
  SyncUuid chosenScript = SyncUuid::random();

  TerminalDemo() {
    auto host = [this](const char* name, const char* hostname, int64_t port, const char* user, bool mosh) {
      SyncHost h = SyncHost::blank();
      h.name = name;
      h.hostname = hostname;
      h.port = port;
      h.user = user;
      if (mosh) h.setConnectionMethod(SyncHost::ConnectionMethod::mosh);
      hosts->upsert(h);
    };
    // These names and addresses come from the ranges reserved for documentation. The rows differ
    // on purpose: a standard port, another port, and a mosh host without a user name.
    host("web-01", "192.0.2.10", 22, "deploy", false);
    host("build", "build.example.net", 2222, "ci", false);
    host("laptop", "198.51.100.7", 22, "", true);
    scripts->upsert(Script(chosenScript, "tmux", "tmux new -A -s main", 0));
    // A script without a name, which the list has to show in some other way than by its title.
    scripts->upsert(Script(SyncUuid::random(), "", "uptime; df -h /", 0));
  }
};

TerminalDemo& terminalDemo() {
  static TerminalDemo demo;
  return demo;
}

}  // namespace

QWidget* makeNewConnectionShot(std::optional<AgentLang> lang) {
  setCurrentAgentLang(lang);
  TerminalDemo& demo = terminalDemo();
  auto* sheet = new NewConnectionView(
      demo.hosts, demo.scripts, &demo.tunnels, nullptr, [](const SyncHost&) {}, [](const SyncHost&, const Script*) {});
  sheet->scriptList()->clickCard(demo.chosenScript);
  return sheet;
}

QWidget* makeHostEditorShot(std::optional<AgentLang> lang) {
  setCurrentAgentLang(lang);
  // front() needs a saved host, so TerminalDemo must keep at least one; the script editor relies
  // on a saved script in the same way.
  return new SSHHostEditor(terminalDemo().hosts->hosts().front(), nullptr, [](const SyncHost&) {});
}

QWidget* makeScriptEditorShot(std::optional<AgentLang> lang) {
  setCurrentAgentLang(lang);
  return new ScriptEditor(terminalDemo().scripts->scripts().front(), [](const Script&) {});
}

QWidget* makeTunnelsShot(std::optional<AgentLang> lang) {
  setCurrentAgentLang(lang);
  TerminalDemo& demo = terminalDemo();
  return new TunnelsSheet(demo.hosts->hosts().front(), &demo.tunnels);
}

QWidget* makeKeyHostEditorShot(std::optional<AgentLang> lang) {
  setCurrentAgentLang(lang);
  TerminalDemo& demo = terminalDemo();
  // Static, so every language uses the same credential store. Its secrets are in a
  // MemorySecretStore and never reach the desktop's keychain.
  static auto credentials = std::make_shared<CredentialStore>(demo.defaults, std::make_shared<MemorySecretStore>());
  // A copy: the key login set below stays out of the saved host, which the other makers still show
  // unchanged.
  SyncHost host = demo.hosts->hosts().front();
  host.setAuthMethod(SyncHost::AuthMethod::key);
  host.keyFileID = SyncUuid::random();
  // The entry carries the same id as the host's keyFileID, which is how the editor can find the
  // key's name.
  credentials->keys().add({*host.keyFileID, QStringLiteral("id_ed25519_work")});
  auto* editor = new SSHHostEditor(host, credentials, [](const SyncHost&) {});
  // The keychain answers on its own thread: the picture shows the loaded sheet.
  editor->show();
  // Waits at most 5 seconds; after that the editor is returned even if it is still busy.
  QDeadlineTimer loaded(5000);
  while (editor->busy() && !loaded.hasExpired()) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  return editor;
}

QWidget* makePassphraseShot(std::optional<AgentLang> lang) {
  setCurrentAgentLang(lang);
  QDialog* d = PassphrasePrompt::ask(nullptr, QStringLiteral("/home/deploy/.ssh/id_ed25519"), [](std::optional<QString>) {});
  // The caller holds the dialog in a unique_ptr. If closing it also deleted it, it would be freed
  // twice.
  d->setAttribute(Qt::WA_DeleteOnClose, false);
  return d;
}
