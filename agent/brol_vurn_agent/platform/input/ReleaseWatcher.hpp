#pragma once
// What a host's input backend holds on the desktop is let go when the host dies. A desktop
// may keep what a client pressed after that client is gone (the X server keeps an XTest
// client's keys and buttons and repeats a held key by itself; a wlroots compositor keeps a
// dead client's virtual pointer's buttons down): a host killed while a viewer held a key
// would leave it typing on the desktop without end, or the pointer dragging. A small
// process that outlives the host is told of every press and release the backend makes;
// when the host ends without having let go of everything (it was killed or crashed), it
// lets go, on a connection of its own to the desktop, of exactly what was still held, then
// ends. It ends as well when the host ends cleanly (and is waited for then) and when the
// desktop goes.
//
// The watcher is this very program started again (/proc/self/exe), which becomes the
// watcher before its main() (a static constructor of the backend calls
// becomeIfStartedAs()), so that it works alike in the application, in its headless mode
// and in a test program, and holds none of the host's memory or files. It has a session
// of its own (no terminal, out of the host's process group; its standard input and output
// on /dev/null, its errors where the host's go) and ignores SIGTERM, SIGINT, SIGHUP,
// SIGQUIT and SIGTSTP: a stop that reaches every process of the host's group or service (a
// terminal's Ctrl+C, a service manager's stop) leaves the letting go to the host's own
// clean end, and to the watcher if the host is killed after all.
#include <sys/types.h>

#include <memory>
#include <set>
#include <string>

class ReleaseWatcher {
 public:
  // What the host held when it ended: key codes and buttons as its backend numbers them.
  struct Held {
    std::set<unsigned> keys, buttons;
  };
  // The desktop as the watcher reaches it, in the watcher's own process.
  class Desktop {
   public:
    virtual ~Desktop() = default;
    // The connection to the desktop, watched for what comes on it and for its end.
    virtual int fd() const = 0;
    // Takes in what came on the connection; false once the desktop is gone.
    virtual bool dispatch() = 0;
    // Lets go of what the host held; returns once the desktop has handled it.
    virtual void letGo(const Held& held) = 0;
  };
  // Connects to the desktop `target` (as the host named it); none when it cannot.
  using Connect = std::unique_ptr<Desktop> (*)(const std::string& target);

  // Starts the watcher of `kind` (a backend's name) for the desktop `target`; none when it
  // cannot be started (said in the log).
  static std::unique_ptr<ReleaseWatcher> start(const std::string& kind, const std::string& target);
  // For the static constructor of the backend of `kind` (which gets the program's argc and
  // argv): in the program started as that watcher, watches through `connect` and never
  // returns; anywhere else returns at once. Nothing that needs the program's own static
  // objects may run in `connect` or in its Desktop: they are not made yet.
  static void becomeIfStartedAs(const char* kind, Connect connect, int argc, char** argv);

  // The host's clean end: the watcher ends (having nothing to let go once the backend let
  // go of everything first) and is waited for.
  ~ReleaseWatcher();
  ReleaseWatcher(const ReleaseWatcher&) = delete;
  ReleaseWatcher& operator=(const ReleaseWatcher&) = delete;

  // A press is told before the desktop gets it and a release once it has been sent to
  // the desktop, so that the watcher never holds less than the desktop does for the host.
  void pressed(bool key, unsigned code);
  void released(bool key, unsigned code);
  pid_t pid() const { return pid_; }

 private:
  ReleaseWatcher(pid_t pid, int socket) : pid_(pid), socket_(socket) {}
  void tell(char what, unsigned code);
  pid_t pid_;
  int socket_;
};
