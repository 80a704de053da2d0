/*
 * Turns an X display into a test desktop: it puts windows on it, gathers the keys and clicks they
 * receive, and can run a media host in this process for the same display. Windows and input share
 * one X connection, while the host gets only the display's name. startHost() has to succeed before
 * the pairing, session, kick and log methods, which all go through the host it stores.
 */
#include "HostScreen.hpp"

#include <vurn_agent.h>

#include <thread>

#include "MediaHost.hpp"
#include "X11TestSupport.hpp"
#include <X11/Xutil.h>
#include "platform/input/KeyCodeTable.hpp"
#include "platform/x11/X11DisplayModel.hpp"

struct HostScreen::Impl {
  std::string name;
  std::unique_ptr<MediaHost> host;
  Display* display = nullptr;
  std::unique_ptr<TestWindow> pattern, target;
};

HostScreen::HostScreen(const std::string& display) : impl_(std::make_unique<Impl>()) {
  initX11();
  impl_->name = display;
  impl_->display = XOpenDisplay(display.c_str());
}

// The windows were made on this connection, so they go before it is closed.
HostScreen::~HostScreen() {
  impl_->host.reset();
  impl_->pattern.reset();
  impl_->target.reset();
  if (impl_->display) XCloseDisplay(impl_->display);
}

void HostScreen::showPattern(int x, int y, int w, int h) {
  // The new window is made before the old one is released, so a second call moves the pattern.
  // XSync() then waits until the server has handled the requests.
  impl_->pattern = std::make_unique<TestWindow>(impl_->display, x, y, w, h, 0xFFFFFF);
  XSync(impl_->display, False);
}

void HostScreen::showTarget(int x, int y, int w, int h) {
  impl_->target = std::make_unique<TestWindow>(impl_->display, x, y, w, h, 0x336699, KeyPressMask | ButtonPressMask);
  XSetInputFocus(impl_->display, impl_->target->window(), RevertToParent, CurrentTime);
  XSync(impl_->display, False);
}

// `text` and `presses` keep growing over calls, so the wanted counts are totals: with 5 characters
// held, wantChars 8 waits for 3 more. Running out of time is not reported.
void HostScreen::collect(std::chrono::milliseconds limit, size_t wantChars, size_t wantPresses,
                         const std::function<void()>& idle) {
  Display* d = impl_->display;
  for (auto end = std::chrono::steady_clock::now() + limit;
       (text.size() < wantChars || presses.size() < wantPresses) && std::chrono::steady_clock::now() < end;) {
    // XNextEvent() would block past the limit on an empty queue.
    if (XPending(d) == 0) {
      if (idle) idle();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      continue;
    }
    XEvent ev;
    XNextEvent(d, &ev);
    if (ev.type == MappingNotify) {
      // Without this, Xlib would translate later presses with its old cached keymap.
      XRefreshKeyboardMapping(&ev.xmapping);
    } else if (ev.type == KeyPress) {
      char buf[16];
      KeySym sym = NoSymbol;
      XLookupString(&ev.xkey, buf, sizeof buf, &sym, nullptr);
      if (auto cp = KeyCodeTable::codePointForKeysym(static_cast<uint32_t>(sym))) text.push_back(*cp);
    } else if (ev.type == ButtonPress) {
      presses.emplace_back(ev.xbutton.x, ev.xbutton.y);
    }
  }
}

std::optional<std::string> HostScreen::startHost() {
  auto host = MediaHost::start(impl_->name);
  if (!host) return host.error();
  impl_->host = std::move(*host);
  return std::nullopt;
}

std::string HostScreen::pairing() const { return impl_->host->core().pairing(); }

std::optional<uint64_t> HostScreen::sessionKey() const {
  // The first Connected event wins; later sessions are not looked at.
  for (const auto& e : impl_->host->stateEvents())
    if (auto* c = std::get_if<AgentEvent::Connected>(&e)) return c->sessionKey;
  return std::nullopt;
}

void HostScreen::kick(uint64_t sessionKey) { vurn_agent_kick_session(impl_->host->core().handle(), sessionKey); }

bool HostScreen::sawDisconnect() const {
  for (const auto& e : impl_->host->stateEvents())
    if (std::holds_alternative<AgentEvent::Disconnected>(e)) return true;
  return false;
}

bool HostScreen::logged(const std::string& part) const {
  for (const auto& line : impl_->host->logLines())
    if (line.find(part) != std::string::npos) return true;
  return false;
}

std::string HostScreen::log() const {
  std::string out;
  for (const auto& line : impl_->host->logLines()) out += line + "\n";
  return out;
}
