#include "KeyringFixture.hpp"

#include <fcntl.h>
#include <gio/gio.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "PrivateBus.hpp"

namespace {

// Quotes `s` as one shell word. A single quote cannot be escaped inside single quotes, so it
// closes the word, adds an escaped quote and opens it again: it's becomes 'it'\''s'.
std::string keyringShellQuoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

}  // namespace

bool TestKeyring::available() {
  return access("/usr/bin/gnome-keyring-daemon", X_OK) == 0 && access("/usr/bin/dbus-daemon", X_OK) == 0;
}

std::expected<std::unique_ptr<TestKeyring>, std::string> TestKeyring::startStandIn(
    const char* script, const std::vector<std::string>& services) {
  // Comes before the fork, because the child finds the private bus through the
  // DBUS_SESSION_BUS_ADDRESS it inherits.
  auto k = start(false, services);
  if (!k) return k;
  pid_t pid = fork();
  if (pid == 0) {
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    execl("/usr/bin/python3", "python3", "-c", script, static_cast<char*>(nullptr));
    // Reached when execl fails. _exit skips the exit handlers and stdio buffers copied from the
    // test process.
    _exit(127);
  }
  (*k)->keyring_ = pid;
  // The pid is stored by now, so on a timeout the destructor ends the child as `k` goes out of
  // scope.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!(*k)->bus_->nameHasOwner("org.freedesktop.secrets")) {
    if (std::chrono::steady_clock::now() > until) return std::unexpected("the stand-in Secret Service did not start");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return k;
}

std::expected<std::unique_ptr<TestKeyring>, std::string> TestKeyring::startUnanswering(
    const std::vector<std::string>& services) {
  // Takes the name and never reads its connection: every call to it waits for ever.
  static const char kStandIn[] =
      "import dbus, time\n"
      "bus = dbus.SessionBus()\n"
      "bus.request_name('org.freedesktop.secrets', dbus.bus.NAME_FLAG_DO_NOT_QUEUE)\n"
      "while True: time.sleep(3600)\n";
  // Owning the name is all that startStandIn waits for, so this start succeeds although no call
  // will be answered.
  return startStandIn(kStandIn, services);
}

std::expected<std::unique_ptr<TestKeyring>, std::string> TestKeyring::startDismissingUnlock(
    const std::vector<std::string>& services) {
  // Every search finds one locked item; Unlock hands out a prompt, and the prompt
  // completes as dismissed, as when the user cancels the unlock dialog.
  static const char kStandIn[] = R"PY(
import dbus, dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib
DBusGMainLoop(set_as_default=True)
bus = dbus.SessionBus()
SVC = 'org.freedesktop.Secret.Service'
PROPS = 'org.freedesktop.DBus.Properties'
ITEM = '/org/freedesktop/secrets/collection/login/1'
PROMPT = '/org/freedesktop/secrets/prompt/1'
class Prompt(dbus.service.Object):
    @dbus.service.method('org.freedesktop.Secret.Prompt', in_signature='s')
    def Prompt(self, window):
        GLib.idle_add(lambda: self.Completed(True, dbus.Array([], signature='o', variant_level=1)) and False)
    @dbus.service.method('org.freedesktop.Secret.Prompt')
    def Dismiss(self):
        pass
    @dbus.service.signal('org.freedesktop.Secret.Prompt', signature='bv')
    def Completed(self, dismissed, result):
        pass
class Item(dbus.service.Object):
    @dbus.service.method(PROPS, in_signature='s', out_signature='a{sv}')
    def GetAll(self, iface):
        return {'Locked': True, 'Attributes': dbus.Dictionary({}, signature='ss'), 'Label': 'item',
                'Created': dbus.UInt64(0), 'Modified': dbus.UInt64(0)}
    @dbus.service.method(PROPS, in_signature='ss', out_signature='v')
    def Get(self, iface, name):
        return self.GetAll(iface)[name]
class Service(dbus.service.Object):
    @dbus.service.method(SVC, in_signature='sv', out_signature='vo')
    def OpenSession(self, algorithm, data):
        return (dbus.String('', variant_level=1), dbus.ObjectPath('/org/freedesktop/secrets/session/1'))
    @dbus.service.method(SVC, in_signature='a{ss}', out_signature='aoao')
    def SearchItems(self, attributes):
        return (dbus.Array([], signature='o'), dbus.Array([ITEM], signature='o'))
    @dbus.service.method(SVC, in_signature='ao', out_signature='aoo')
    def Unlock(self, objects):
        return (dbus.Array([], signature='o'), dbus.ObjectPath(PROMPT))
    @dbus.service.method(SVC, in_signature='aoo', out_signature='a{o(oayays)}')
    def GetSecrets(self, items, session):
        return dbus.Dictionary({}, signature='o(oayays)')
    @dbus.service.method(PROPS, in_signature='s', out_signature='a{sv}')
    def GetAll(self, iface):
        return {'Collections': dbus.Array([], signature='o')}
    @dbus.service.method(PROPS, in_signature='ss', out_signature='v')
    def Get(self, iface, name):
        return self.GetAll(iface)[name]
Service(bus, '/org/freedesktop/secrets')
Item(bus, ITEM)
Prompt(bus, PROMPT)
name = dbus.service.BusName('org.freedesktop.secrets', bus)
GLib.MainLoop().run()
)PY";
  // SearchItems gives no unlocked and one locked item, the pair for which the store's
  // lockedItemThere() is true. The script claims the bus name after its objects are exported, so
  // the wait cannot end before they are there.
  return startStandIn(kStandIn, services);
}

std::expected<std::unique_ptr<TestKeyring>, std::string> TestKeyring::start(bool withKeyring,
                                                                            const std::vector<std::string>& services) {
  // Owned from here on, so each early return cleans up through the destructor.
  std::unique_ptr<TestKeyring> k(new TestKeyring);
  // A writable array, since mkdtemp replaces the X's in place.
  char tmpl[] = "/tmp/bv-keyring-XXXXXX";
  if (!mkdtemp(tmpl)) return std::unexpected("mkdtemp failed");
  k->dir_ = tmpl;
  for (const char* sub : {"home", "config", "data", "cache", "runtime"})
    std::filesystem::create_directories(k->dir_ / sub);
  std::filesystem::permissions(k->dir_ / "runtime", std::filesystem::perms::owner_all);
  // Set before the bus and the daemon start, so that both inherit the temporary directories
  // instead of the user's own.
  setenv("HOME", (k->dir_ / "home").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (k->dir_ / "config").c_str(), 1);
  setenv("XDG_DATA_HOME", (k->dir_ / "data").c_str(), 1);
  setenv("XDG_CACHE_HOME", (k->dir_ / "cache").c_str(), 1);
  setenv("XDG_RUNTIME_DIR", (k->dir_ / "runtime").c_str(), 1);
  // QtKeychain picks its backend by the desktop these variables describe; GNOME leads it to the
  // Secret Service and not to KWallet.
  unsetenv("KDE_FULL_SESSION");
  setenv("XDG_CURRENT_DESKTOP", "GNOME", 1);

  auto bus = PrivateBus::start(services);
  if (!bus) return std::unexpected(bus.error());
  k->bus_ = std::move(*bus);
  setenv("DBUS_SESSION_BUS_ADDRESS", k->bus_->address().c_str(), 1);
  // The Secret Service client talks over GLib's shared session-bus connection, which by
  // default raises SIGTERM in the process when the bus goes away; this bus goes with the
  // fixture, before the process ends. The connection is kept so the setting stays.
  static GDBusConnection* shared = nullptr;
  // GLib hands out the same shared connection while it is alive, so a later fixture lets go of the
  // old one before asking for a connection to its own bus.
  if (shared) g_object_unref(shared);
  shared = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!shared) return std::unexpected("no connection to the private session bus");
  g_dbus_connection_set_exit_on_close(shared, FALSE);
  if (!withKeyring) return k;

  int in[2];
  if (pipe(in) != 0) return std::unexpected("pipe failed");
  pid_t pid = fork();
  if (pid == 0) {
    // The daemon reads the unlock password from its standard input. The child also closes its copy
    // of the write end, or the input would never reach its end.
    dup2(in[0], 0);
    close(in[0]);
    close(in[1]);
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    execl("/usr/bin/gnome-keyring-daemon", "gnome-keyring-daemon", "--foreground", "--unlock",
          "--components=secrets", static_cast<char*>(nullptr));
    _exit(127);
  }
  close(in[0]);
  // The array is 22 bytes with its terminating zero; 21 are written, so the zero does not become
  // part of the password.
  const char password[] = "keyring-test-password";
  (void)!write(in[1], password, sizeof password - 1);
  // Gives the daemon the end of input that completes the password.
  close(in[1]);
  k->keyring_ = pid;
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!k->bus_->nameHasOwner("org.freedesktop.secrets")) {
    if (std::chrono::steady_clock::now() > until) return std::unexpected("gnome-keyring-daemon did not start");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return k;
}

TestKeyring::~TestKeyring() {
  // Keeps out the -1 of a failed fork: kill with -1 would signal every process the user may
  // signal.
  if (keyring_ > 0) {
    kill(keyring_, SIGTERM);
    // Reaps the child and makes sure it has ended before its bus and files go.
    waitpid(keyring_, nullptr, 0);
  }
  // Reset by hand, because members are destroyed after this body and the bus should stop before
  // its directory is removed.
  bus_.reset();
  std::error_code ec;
  // The error_code form reports a failure without throwing out of the destructor.
  std::filesystem::remove_all(dir_, ec);
}

// Counts through secret-tool, apart from the store under test, by the same "server" and "user"
// attributes the store searches for. Each item found starts with a line in brackets, so two items
// give 2; -1 means the command could not be started.
int TestKeyring::itemCount(const std::string& service, const std::string& account) const {
  std::string cmd = "secret-tool search --all server " + keyringShellQuoted(service) + " user " + keyringShellQuoted(account) +
                    " 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return -1;
  int count = 0;
  char line[4096];
  while (fgets(line, sizeof line, p))
    if (line[0] == '[') ++count;
  pclose(p);
  return count;
}
