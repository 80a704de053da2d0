/*
 * Gives the tests a program to run, a home folder of its own and a view of its windows. TempHome
 * makes the folders and the environment that points to them; ChildProcess starts a program with
 * such an environment and sends its output to a log file; XClient watches and operates the windows
 * over its own connection to the X server. The waits poll every 10 ms until a deadline. A TempHome
 * should outlive the process that uses it, because its destructor deletes the folders.
 */
#include <algorithm>
#include "AppProcess.hpp"

#include <cstdlib>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <iterator>
#include <fstream>
#include <sstream>
#include <thread>

namespace app_test {

namespace {

// The pointers refer into the given strings, which must stay alive and unchanged while the result
// is used. The null at the end is what marks the end of argv and envp for the spawn call.
std::vector<char*> cStrings(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// mkdtemp replaces the XXXXXX of the pattern in place, so t holds the real name afterwards. The
// path is empty if the folder could not be made.
std::filesystem::path makeTempFolder(const char* pattern) {
  std::string t = (std::filesystem::temp_directory_path() / pattern).string();
  if (!mkdtemp(t.data())) return {};
  return t;
}

// Binding to port 0 lets the kernel choose a free port, and getsockname tells which one. The
// socket is closed before the return so that the program under test can bind the port; the number
// is not reserved for it.
int unusedPort(int type) {
  const int fd = ::socket(AF_INET, type, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

}  // namespace

int unusedUdpPort() { return unusedPort(SOCK_DGRAM); }

int unusedTcpPort() { return unusedPort(SOCK_STREAM); }

// ---- ChildProcess ----

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env) {
  // The process id keeps the log names of test programs running at once apart, and the serial
  // those of several children of one program.
  static int serial = 0;
  log_ = std::filesystem::temp_directory_path() /
         ("bva-app-" + std::to_string(::getpid()) + "-" + std::to_string(++serial) + ".log");
  std::vector<std::string> args = argv;
  std::vector<std::string> envs;
  for (const auto& [k, v] : env) envs.push_back(k + "=" + v);
  // A sanitized program's leak check takes the suite's suppressions (leaks of system
  // libraries it links).
  if (const char* value = std::getenv("LSAN_OPTIONS"); value && !env.contains("LSAN_OPTIONS"))
    envs.push_back(std::string("LSAN_OPTIONS=") + value);
  // These arrays point into args and envs, so nothing may be added to either from here until the
  // spawn.
  auto cargs = cStrings(args);
  auto cenv = cStrings(envs);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // Must come after the open of descriptor 1. As a duplicate, descriptor 2 shares its file offset,
  // so output and errors follow one another in the log and do not overwrite each other.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  // posix_spawnp returns an error number and leaves pid_ unspecified on failure; -1 makes
  // started() false and turns wait() and signal() into no-ops.
  if (posix_spawnp(&pid_, cargs[0], &actions, nullptr, cargs.data(), cenv.data()) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&actions);
}

ChildProcess::~ChildProcess() {
  // A set status_ means that wait() has reaped the child. Its process id may belong to another
  // process by then, so it must not be signalled.
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  std::error_code ec;
  std::filesystem::remove(log_, ec);
}

std::optional<int> ChildProcess::wait(std::chrono::milliseconds limit) {
  // A child that ended earlier reports the same status again; one that never started gives nothing
  // at once, without using up the limit.
  if (status_ || pid_ <= 0) return status_;
  const auto end = std::chrono::steady_clock::now() + limit;
  do {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      // An exit code is passed on as it is, and death by a signal is moved above 128 as shells do:
      // SIGKILL, 9, gives 137.
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return status_;
    }
    std::this_thread::sleep_for(10ms);
  } while (std::chrono::steady_clock::now() < end);
  return std::nullopt;
}

void ChildProcess::signal(int number) {
  if (pid_ > 0 && !status_) ::kill(pid_, number);
}

// Reads the log from its start on each call, so it also works while the child runs and then
// returns what has been written so far.
std::string ChildProcess::output() const {
  std::ifstream in(log_);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// ---- TempHome ----

TempHome::TempHome() : path_(makeTempFolder("bva-home-XXXXXX")) {
  for (const char* sub : {"config", "data", "state", "runtime"}) std::filesystem::create_directories(path_ / sub);
  ::chmod((path_ / "runtime").c_str(), 0700);
}

TempHome::~TempHome() {
  // Daemons that outlive the process that started them (the accessibility bus launcher
  // leaves its bus daemon behind) name this home in their command line: they go with it.
  const std::string home = path_.string() + "/";
  // The error code overloads are used because this is a destructor, where an exception would end
  // the test program.
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    // Process folders in /proc have purely numeric names; entries such as "self" or "meminfo" are
    // passed over.
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    // A process that ends between the listing and this read makes the read fail (ESRCH);
    // streamed into a string buffer that failure only sets failbit, where an
    // istreambuf_iterator would throw out of this destructor.
    std::ifstream in(entry.path() / "cmdline", std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    // The arguments in cmdline are separated by zero bytes. A std::string keeps them, so the
    // search covers the arguments after the first one too.
    const std::string cmdline = text.str();
    if (cmdline.find(home) != std::string::npos) ::kill(static_cast<pid_t>(std::stol(name)), SIGTERM);
  }
  std::filesystem::remove_all(path_, ec);
}

// ChildProcess adds no more than LSAN_OPTIONS to what it is given, so a variable such as DISPLAY
// has to be added to this map by the test. PATH is taken from the test program.
std::map<std::string, std::string> TempHome::env() const {
  return {{"HOME", path_.string()},
          {"XDG_CONFIG_HOME", (path_ / "config").string()},
          {"XDG_DATA_HOME", (path_ / "data").string()},
          {"XDG_STATE_HOME", (path_ / "state").string()},
          {"XDG_RUNTIME_DIR", (path_ / "runtime").string()},
          {"PATH", getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin"}};
}

std::filesystem::path TempHome::settingsFile() const { return path_ / "config" / "brol-vurn" / "brol-vurn.json"; }

void TempHome::writeSettings(const std::string& json) const {
  std::filesystem::create_directories(settingsFile().parent_path());
  std::ofstream(settingsFile()) << json;
}

std::string TempHome::readSettings() const {
  std::ifstream in(settingsFile());
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// ---- XClient ----

XClient::XClient(const std::string& display) : display_(XOpenDisplay(display.c_str())) {
  // Windows of the application come and go while the tests walk the tree: a request on
  // one that is gone fails, and that is no reason to end the test program.
  XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
}

XClient::~XClient() {
  if (display_) XCloseDisplay(display_);
}

namespace {

// Prefers the UTF-8 title in _NET_WM_NAME and falls back to WM_NAME when that property cannot be
// read. The length 1024 counts 32-bit units, so up to 4096 bytes of the title are read. A window
// without a title gives an empty string.
std::string windowName(Display* d, Window w) {
  // Atoms are the server's: a test may talk to several X servers.
  const Atom netWmName = XInternAtom(d, "_NET_WM_NAME", False);
  const Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
  Atom type = None;
  int format = 0;
  unsigned long items = 0, after = 0;
  unsigned char* data = nullptr;
  std::string name;
  if (XGetWindowProperty(d, w, netWmName, 0, 1024, False, utf8, &type, &format, &items, &after, &data) == Success &&
      data) {
    name.assign(reinterpret_cast<char*>(data), items);
    XFree(data);
    return name;
  }
  char* plain = nullptr;
  if (XFetchName(d, w, &plain) && plain) {
    name = plain;
    XFree(plain);
  }
  return name;
}

// Appends the descendants of w depth first, each window before its own children, and leaves out w
// itself. A window that has gone in the meantime makes XQueryTree fail and adds nothing.
void collect(Display* d, Window w, std::vector<unsigned long>& out) {
  Window root = 0, parent = 0, *children = nullptr;
  unsigned int n = 0;
  if (!XQueryTree(d, w, &root, &parent, &children, &n)) return;
  for (unsigned int i = 0; i < n; ++i) {
    out.push_back(children[i]);
    collect(d, children[i], out);
  }
  if (children) XFree(children);
}

// IsViewable needs the window and all its ancestors to be mapped, so a mapped window inside a
// hidden parent does not count.
bool viewable(Display* d, Window w) {
  XWindowAttributes a{};
  return XGetWindowAttributes(d, w, &a) && a.map_state == IsViewable;
}

}  // namespace

std::vector<unsigned long> XClient::allWindows() {
  std::vector<unsigned long> out;
  if (!display_) return out;
  collect(display_, DefaultRootWindow(display_), out);
  return out;
}

std::vector<unsigned long> XClient::viewableWindowsNamed(const std::string& title) {
  std::vector<unsigned long> out;
  for (unsigned long w : allWindows())
    if (windowName(display_, w) == title && viewable(display_, w)) out.push_back(w);
  return out;
}

// The tree is searched before the clock is looked at, so even a limit of 0 makes one attempt. If
// several windows match, the first one in tree order is returned.
std::optional<unsigned long> XClient::waitForViewable(const std::string& title, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  do {
    auto found = viewableWindowsNamed(title);
    if (!found.empty()) return found.front();
    std::this_thread::sleep_for(10ms);
  } while (std::chrono::steady_clock::now() < end);
  return std::nullopt;
}

// A window that has not appeared yet also counts as not viewable and gives true at once, so wait
// for it to appear first when its closing is what matters.
bool XClient::waitUntilNotViewable(const std::string& title, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  do {
    if (viewableWindowsNamed(title).empty()) return true;
    std::this_thread::sleep_for(10ms);
  } while (std::chrono::steady_clock::now() < end);
  return false;
}

std::optional<unsigned long> XClient::trayerWindow() {
  for (unsigned long w : allWindows()) {
    XClassHint hint{};
    if (!XGetClassHint(display_, w, &hint)) continue;
    // Compared before the strings are freed below. Both are allocated by Xlib for each window, and
    // either may be null.
    const bool isTrayer = (hint.res_name && std::strcmp(hint.res_name, "trayer") == 0) ||
                          (hint.res_class && std::strcmp(hint.res_class, "trayer") == 0);
    if (hint.res_name) XFree(hint.res_name);
    if (hint.res_class) XFree(hint.res_class);
    if (isTrayer && viewable(display_, w)) return w;
  }
  return std::nullopt;
}

std::vector<unsigned long> XClient::dockedIconWindows(unsigned long tray) {
  std::vector<unsigned long> below;
  collect(display_, tray, below);
  std::vector<unsigned long> icons;
  for (unsigned long w : below) {
    XWindowAttributes a{};
    // Hidden windows and those under 4 pixels in width or height are not counted as icons.
    if (!XGetWindowAttributes(display_, w, &a) || a.map_state != IsViewable || a.width < 4 || a.height < 4) continue;
    XClassHint hint{};
    if (XGetClassHint(display_, w, &hint)) {
      const bool ours = hint.res_class && std::strstr(hint.res_class, "brol") != nullptr;
      if (hint.res_name) XFree(hint.res_name);
      if (hint.res_class) XFree(hint.res_class);
      if (ours) icons.push_back(w);
    }
  }
  return icons;
}

void XClient::typeKey(unsigned long window, const char* keysym) {
  XRaiseWindow(display_, window);
  // The server refuses the focus for a window that is not viewable. The error handler swallows
  // that error, and the key then goes to whatever has the focus.
  XSetInputFocus(display_, window, RevertToParent, CurrentTime);
  XSync(display_, False);
  std::this_thread::sleep_for(100ms);
  typeKeyToFocus(keysym);
}

// Sends a press and a release of the physical key and holds no modifier: a keysym that needs
// Shift, such as "A", types what the key gives without it.
void XClient::typeKeyToFocus(const char* keysym) {
  const KeyCode code = XKeysymToKeycode(display_, XStringToKeysym(keysym));
  XTestFakeKeyEvent(display_, code, True, CurrentTime);
  XTestFakeKeyEvent(display_, code, False, CurrentTime);
  XSync(display_, False);
}

// The message has the ICCCM form, with the protocol atom in the first item and a time in the
// second. With an empty event mask the server delivers it to the client that created the window,
// so no window manager is needed.
void XClient::requestClose(unsigned long window) {
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = window;
  e.xclient.message_type = XInternAtom(display_, "WM_PROTOCOLS", False);
  e.xclient.format = 32;
  e.xclient.data.l[0] = long(XInternAtom(display_, "WM_DELETE_WINDOW", False));
  e.xclient.data.l[1] = CurrentTime;
  XSendEvent(display_, window, False, NoEventMask, &e);
  XSync(display_, False);
}

void XClient::click(unsigned long window, unsigned button) {
  const auto g = rootGeometry(window);
  clickAt(g[0] + g[2] / 2, g[1] + g[3] / 2, button);
}

// Button events carry no position of their own, so the pointer has to be moved first. Screen -1
// stands for the screen the pointer is on.
void XClient::clickAt(int x, int y, unsigned button) {
  XTestFakeMotionEvent(display_, -1, x, y, CurrentTime);
  XTestFakeButtonEvent(display_, button, True, CurrentTime);
  XTestFakeButtonEvent(display_, button, False, CurrentTime);
  XSync(display_, False);
}

void XClient::raise(unsigned long window) {
  XRaiseWindow(display_, window);
  XSync(display_, False);
}

void XClient::move(unsigned long window, int x, int y) {
  XMoveWindow(display_, window, x, y);
  XSync(display_, False);
}

// The core protocol reports wheel turns as clicks of button 4 for up and 5 for down. A value of -3
// thus gives three clicks of button 4, and 0 only moves the pointer.
void XClient::scroll(unsigned long window, int notches) {
  const auto g = rootGeometry(window);
  XTestFakeMotionEvent(display_, -1, g[0] + g[2] / 2, g[1] + g[3] / 2, CurrentTime);
  const unsigned button = notches > 0 ? 5 : 4;
  for (int i = 0; i < std::abs(notches); ++i) {
    XTestFakeButtonEvent(display_, button, True, CurrentTime);
    XTestFakeButtonEvent(display_, button, False, CurrentTime);
  }
  XSync(display_, False);
}

namespace {
// The 32-bit items of a property of the root or of a window, as unsigned longs.
std::vector<unsigned long> cardinals(Display* d, Window w, const char* property, Atom type) {
  Atom actual = None;
  int format = 0;
  unsigned long items = 0, after = 0;
  unsigned char* data = nullptr;
  std::vector<unsigned long> out;
  if (XGetWindowProperty(d, w, XInternAtom(d, property, False), 0, 4096, False, type, &actual, &format, &items, &after,
                         &data) == Success &&
      data && format == 32) {
    // Xlib hands out items of format 32 as longs, which take 8 bytes each on 64-bit Linux; reading
    // them as uint32_t would give wrong values.
    const auto* values = reinterpret_cast<const unsigned long*>(data);
    out.assign(values, values + items);
  }
  if (data) XFree(data);
  return out;
}
}  // namespace

// The property stays empty until a window manager that follows EWMH has set it on the root window.
bool XClient::windowManagerRunning() {
  return !cardinals(display_, DefaultRootWindow(display_), "_NET_SUPPORTING_WM_CHECK", XA_WINDOW).empty();
}

unsigned long XClient::activeWindow() {
  const auto v = cardinals(display_, DefaultRootWindow(display_), "_NET_ACTIVE_WINDOW", XA_WINDOW);
  return v.empty() ? 0 : v.front();
}

std::vector<unsigned long> XClient::stackingOrder() {
  return cardinals(display_, DefaultRootWindow(display_), "_NET_CLIENT_LIST_STACKING", XA_WINDOW);
}

// A window without the property, as when no window manager has framed it, reports zero on all
// sides.
std::array<int, 4> XClient::frameExtents(unsigned long window) {
  const auto v = cardinals(display_, window, "_NET_FRAME_EXTENTS", XA_CARDINAL);
  if (v.size() != 4) return {0, 0, 0, 0};
  return {int(v[0]), int(v[1]), int(v[2]), int(v[3])};
}

// The attributes give a position relative to the parent, which may be a window manager's frame, so
// the window's origin is translated to the root instead. The size leaves out the border and the
// frame.
std::array<int, 4> XClient::rootGeometry(unsigned long window) {
  XWindowAttributes a{};
  XGetWindowAttributes(display_, window, &a);
  int x = 0, y = 0;
  Window child = 0;
  XTranslateCoordinates(display_, window, DefaultRootWindow(display_), 0, 0, &x, &y, &child);
  return {x, y, a.width, a.height};
}

std::vector<uint8_t> XClient::grabLuminance(unsigned long window, int& width, int& height) {
  // From the root window: what is on screen there, whatever the window's own visual.
  const auto g = rootGeometry(window);
  XWindowAttributes root{};
  XGetWindowAttributes(display_, DefaultRootWindow(display_), &root);
  // XGetImage fails for an area that reaches outside the root, so the rectangle is cut to the
  // screen. A window at x = -10 with width 100 gives x0 = 0 and width 90; the caller gets the cut
  // size through width and height.
  const int x0 = std::max(0, g[0]), y0 = std::max(0, g[1]);
  width = std::min(g[0] + g[2], root.width) - x0;
  height = std::min(g[1] + g[3], root.height) - y0;
  std::vector<uint8_t> out;
  if (width <= 0 || height <= 0) return out;
  XImage* image = XGetImage(display_, DefaultRootWindow(display_), x0, y0, unsigned(width), unsigned(height),
                            AllPlanes, ZPixmap);
  if (!image) return out;
  out.resize(size_t(width) * size_t(height));
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      const unsigned long p = XGetPixel(image, x, y);
      // Expects pixels with 8 bits per channel and red in the highest of the three bytes, as in
      // the usual 24-bit visual.
      const int r = int((p >> 16) & 0xff), gr = int((p >> 8) & 0xff), b = int(p & 0xff);
      // The weights add up to 1000, so white stays 255, while pure red gives 255 * 299 / 1000 =
      // 76.
      out[size_t(y) * size_t(width) + size_t(x)] = uint8_t((r * 299 + gr * 587 + b * 114) / 1000);
    }
  XDestroyImage(image);
  return out;
}

}  // namespace app_test
