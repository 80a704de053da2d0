#include "platform/wayland/portal/PortalSession.hpp"

#include <fcntl.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <thread>

#include "platform/dbus/SessionBus.hpp"
#include "platform/wayland/SessionOpening.hpp"

namespace {
using session_bus::kCallTimeoutUsec;
using session_bus::openBus;
using session_bus::Reply;
constexpr const char* kPortal = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kRemoteDesktop = "org.freedesktop.portal.RemoteDesktop";
constexpr const char* kScreenCast = "org.freedesktop.portal.ScreenCast";
constexpr uint32_t kKeyboard = 1, kPointer = 2, kMonitor = 1, kCursorEmbedded = 2, kPersistUntilRevoked = 2;
// A dialog may be in front of the user: their answer is waited for this long.
constexpr auto kAnswerWait = std::chrono::minutes(3);
constexpr uint64_t kOfferCheckTimeoutUsec = 5'000'000;
constexpr auto kRetryAfter = std::chrono::seconds(30);
// Presses, wheel steps and motions waiting for the call on its way, at most (a portal
// that stopped answering holds each call for the call time limit); releases wait beyond.
constexpr size_t kMaxQueuedInput = 4096;
// A press or a wheel step that waited this long is dropped: the desktop gets it too late.
constexpr auto kStaleInput = std::chrono::seconds(2);
// A wheel notch of a local mouse, in the units of a compositor's scroll.
constexpr double kWheelNotchUnits = 15;
// What a press or release is of: a key by code, a key by keysym, a button.
constexpr uint64_t kKeycode = 1ull << 32, kKeysym = 2ull << 32, kButton = 3ull << 32;

// The results of one request (org.freedesktop.portal.Request::Response).
struct Answer {
  bool came = false;
  uint32_t code = 2;
  sd_bus_message* results = nullptr;  // positioned at the results vardict
  ~Answer() { sd_bus_message_unref(results); }
};

std::string fail(const char* what, int r) { return std::string(what) + ": " + std::strerror(-r); }

// A request's error told as of `what`; the user's no as it is, which the holder knows by it.
std::string failedAt(const char* what, const std::string& error) {
  return error == PortalSession::kRefused ? error : std::string(what) + ": " + error;
}

// Calls `member`, whose outcome comes as the Response of a request object; `append` adds
// the call's arguments up to its options vardict, which gets `handle_token` and the
// entries `options` adds (their count first).
std::expected<std::unique_ptr<Answer>, std::string> request(
    sd_bus* bus, const char* interface, const char* member, const std::function<int(sd_bus_message*)>& append,
    unsigned optionCount, const std::function<int(sd_bus_message*)>& options) {
  static std::atomic<unsigned> counter{0};
  const std::string token = "bv" + std::to_string(getpid()) + "_" + std::to_string(++counter);
  const char* unique = nullptr;
  int r = sd_bus_get_unique_name(bus, &unique);
  if (r < 0 || !unique || !*unique) return std::unexpected(fail("no name on the session bus", r));
  std::string sender = unique + 1;
  for (char& c : sender)
    if (c == '.') c = '_';
  const std::string path = std::string(kPortalPath) + "/request/" + sender + "/" + token;
  auto answer = std::make_unique<Answer>();
  sd_bus_slot* slot = nullptr;
  r = sd_bus_match_signal(
      bus, &slot, kPortal, path.c_str(), "org.freedesktop.portal.Request", "Response",
      [](sd_bus_message* m, void* data, sd_bus_error*) {
        auto* a = static_cast<Answer*>(data);
        if (sd_bus_message_read(m, "u", &a->code) >= 0) a->results = sd_bus_message_ref(m);
        a->came = true;
        return 0;
      },
      answer.get());
  if (r < 0) return std::unexpected(fail("cannot watch the portal's answer", r));
  struct Unref {
    sd_bus_slot* s;
    ~Unref() { sd_bus_slot_unref(s); }
  } unref{slot};
  sd_bus_message* m = nullptr;
  r = sd_bus_message_new_method_call(bus, &m, kPortal, kPortalPath, interface, member);
  if (r >= 0 && append) r = append(m);
  if (r >= 0) r = sd_bus_message_open_container(m, 'a', "{sv}");
  if (r >= 0) r = sd_bus_message_append(m, "{sv}", "handle_token", "s", token.c_str());
  if (r >= 0 && optionCount > 0) r = options(m);
  if (r >= 0) r = sd_bus_message_close_container(m);
  Reply reply;
  if (r >= 0) r = sd_bus_call(bus, m, kCallTimeoutUsec, &reply.error, &reply.m);
  sd_bus_message_unref(m);
  if (r < 0) return std::unexpected(std::string(member) + ": " + reply.why(r));
  r = session_bus::waitUntil(bus, [&] { return answer->came; }, std::chrono::steady_clock::now() + kAnswerWait);
  if (r < 0) return std::unexpected(fail("the session bus went", r));
  if (!answer->came) return std::unexpected(std::string(member) + ": the desktop portal gave no answer");
  if (answer->code == 1) return std::unexpected(std::string(PortalSession::kRefused));
  if (answer->code != 0 || !answer->results)
    return std::unexpected(std::string(member) + ": the desktop portal refused (" + std::to_string(answer->code) + ")");
  return answer;
}

// Walks a results vardict: `entry` reads the variant of the keys it wants and returns 1,
// or returns 0 to have it skipped.
int eachResult(sd_bus_message* m, const std::function<int(const char* key)>& entry) {
  int r = sd_bus_message_enter_container(m, 'a', "{sv}");
  if (r < 0) return r;
  while ((r = sd_bus_message_enter_container(m, 'e', "sv")) > 0) {
    const char* key = nullptr;
    if ((r = sd_bus_message_read(m, "s", &key)) < 0) return r;
    if ((r = entry(key)) < 0) return r;
    if (r == 0 && (r = sd_bus_message_skip(m, "v")) < 0) return r;
    if ((r = sd_bus_message_exit_container(m)) < 0) return r;
  }
  if (r < 0) return r;
  return sd_bus_message_exit_container(m);
}

// The first stream of Start's results: its node, position and size.
int readStream(sd_bus_message* m, uint32_t& node, CaptureDisplay& d) {
  int r = sd_bus_message_enter_container(m, 'v', "a(ua{sv})");
  if (r < 0) return r;
  if ((r = sd_bus_message_enter_container(m, 'a', "(ua{sv})")) < 0) return r;
  bool first = true;
  while ((r = sd_bus_message_enter_container(m, 'r', "ua{sv}")) > 0) {
    uint32_t n = 0;
    if ((r = sd_bus_message_read(m, "u", &n)) < 0) return r;
    CaptureDisplay seen;
    r = eachResult(m, [&](const char* key) -> int {
      int32_t a = 0, b = 0;
      if (std::strcmp(key, "position") == 0) {
        const int q = sd_bus_message_read(m, "v", "(ii)", &a, &b);
        seen.x = a, seen.y = b;
        return q < 0 ? q : 1;
      }
      if (std::strcmp(key, "size") == 0) {
        const int q = sd_bus_message_read(m, "v", "(ii)", &a, &b);
        seen.width = a, seen.height = b;
        return q < 0 ? q : 1;
      }
      return 0;
    });
    if (r < 0) return r;
    if (first) node = n, d = seen;
    first = false;
    if ((r = sd_bus_message_exit_container(m)) < 0) return r;
  }
  if (r < 0) return r;
  if ((r = sd_bus_message_exit_container(m)) < 0) return r;
  return sd_bus_message_exit_container(m);
}
// Whether the portal is KDE's of Plasma 5, which hands input to KWin as its fake input:
// a discrete wheel step reaches clients as a scroll of one unit (a local wheel notch
// scrolls 15, with a discrete step) and NotifyPointerAxis turns its vertical scroll the
// other way. (Plasma 6's, through KWin's EIS, passes discrete steps as they are.)
bool kdeFakeInputPortal(sd_bus* bus) {
  const char* desktop = std::getenv("XDG_CURRENT_DESKTOP");
  if (!desktop || !std::strstr(desktop, "KDE")) return false;
  Reply reply;
  if (sd_bus_call_method(bus, "org.kde.KWin", "/org/kde/KWin/EIS/RemoteDesktop", "org.freedesktop.DBus.Introspectable",
                         "Introspect", &reply.error, &reply.m, "") < 0)
    return true;
  const char* xml = nullptr;
  return sd_bus_message_read(reply.m, "s", &xml) < 0 || !xml || !std::strstr(xml, "org.kde.KWin.EIS.RemoteDesktop");
}
}  // namespace

PortalInterfaces portalInterfacesOffered() {
  PortalInterfaces offered;
  sd_bus* bus = nullptr;
  if (sd_bus_open_user(&bus) < 0) return offered;
  sd_bus_set_method_call_timeout(bus, kOfferCheckTimeoutUsec);
  // Reading a version starts the portal where the bus starts it on demand.
  auto has = [bus](const char* interface) {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    uint32_t version = 0;
    const bool there =
        sd_bus_get_property_trivial(bus, kPortal, kPortalPath, interface, "version", &error, 'u', &version) >= 0 &&
        version != 0;
    sd_bus_error_free(&error);
    return there;
  };
  offered.screenCast = has(kScreenCast);
  offered.remoteDesktop = has(kRemoteDesktop);
  sd_bus_flush_close_unref(bus);
  return offered;
}

std::expected<std::shared_ptr<PortalSession>, std::string> PortalSession::open(const PortalTokenStore& tokens,
                                                                              bool control) {
  auto bus = openBus();
  if (!bus) return std::unexpected(bus.error());
  std::shared_ptr<PortalSession> s(new PortalSession());
  s->bus_ = *bus;
  s->control_ = control;
  s->wheelAsScroll_ = control && kdeFakeInputPortal(s->bus_);
  // A screen cast alone is a session of the screen-cast portal, which then takes the
  // restore token and is started itself.
  const char* sessionInterface = control ? kRemoteDesktop : kScreenCast;
  static std::atomic<unsigned> sessions{0};
  const std::string sessionToken = "bvs" + std::to_string(getpid()) + "_" + std::to_string(++sessions);
  {
    auto created = request(s->bus_, sessionInterface, "CreateSession", nullptr, 1, [&](sd_bus_message* m) {
      return sd_bus_message_append(m, "{sv}", "session_handle_token", "s", sessionToken.c_str());
    });
    if (!created) return std::unexpected(failedAt("remote-desktop session", created.error()));
    sd_bus_message* m = (*created)->results;
    const int r = eachResult(m, [&](const char* key) -> int {
      if (std::strcmp(key, "session_handle") != 0) return 0;
      const char* path = nullptr;
      const int q = sd_bus_message_read(m, "v", "s", &path);
      if (q >= 0 && path) s->sessionPath_ = path;
      return q < 0 ? q : 1;
    });
    if (r < 0 || s->sessionPath_.empty()) return std::unexpected(std::string("the desktop portal gave no session"));
  }
  auto session = [&](sd_bus_message* m) { return sd_bus_message_append(m, "o", s->sessionPath_.c_str()); };
  const std::string stored = tokens.load ? tokens.load() : std::string();
  // The persistence of the answer, and the token of the last one.
  auto persistence = [&](sd_bus_message* m) {
    int r = sd_bus_message_append(m, "{sv}", "persist_mode", "u", kPersistUntilRevoked);
    if (r >= 0 && !stored.empty()) r = sd_bus_message_append(m, "{sv}", "restore_token", "s", stored.c_str());
    return r;
  };
  const unsigned persistenceCount = stored.empty() ? 1 : 2;
  if (control) {
    auto selected = request(s->bus_, kRemoteDesktop, "SelectDevices", session, 1 + persistenceCount,
                            [&](sd_bus_message* m) {
                              const int r = sd_bus_message_append(m, "{sv}", "types", "u", kKeyboard | kPointer);
                              return r < 0 ? r : persistence(m);
                            });
    if (!selected) return std::unexpected(failedAt("keyboard and pointer", selected.error()));
  }
  {
    auto selected = request(s->bus_, kScreenCast, "SelectSources", session, control ? 3 : 3 + persistenceCount,
                            [&](sd_bus_message* m) {
                              const int r = sd_bus_message_append(m, "{sv}{sv}{sv}", "types", "u", kMonitor, "multiple",
                                                                  "b", 0, "cursor_mode", "u", kCursorEmbedded);
                              return r < 0 || control ? r : persistence(m);
                            });
    if (!selected) return std::unexpected(failedAt("the monitor to share", selected.error()));
  }
  auto started = request(
      s->bus_, sessionInterface, "Start",
      [&](sd_bus_message* m) { return sd_bus_message_append(m, "os", s->sessionPath_.c_str(), ""); }, 0, nullptr);
  if (!started) return std::unexpected(failedAt("starting the session", started.error()));
  CaptureDisplay display;
  std::string restoreToken;
  sd_bus_message* m = (*started)->results;
  const int r = eachResult(m, [&](const char* key) -> int {
    if (std::strcmp(key, "streams") == 0) {
      const int q = readStream(m, s->node_, display);
      return q < 0 ? q : 1;
    }
    if (std::strcmp(key, "restore_token") == 0) {
      const char* t = nullptr;
      const int q = sd_bus_message_read(m, "v", "s", &t);
      if (q >= 0 && t) restoreToken = t;
      return q < 0 ? q : 1;
    }
    return 0;
  });
  if (r < 0) return std::unexpected(fail("unexpected answer of the desktop portal", r));
  if (s->node_ == 0) return std::unexpected(std::string("the desktop portal shares no monitor"));
  if (display.width <= 0 || display.height <= 0)
    return std::unexpected(std::string("the desktop portal gave no size of the shared monitor"));
  if (!restoreToken.empty() && restoreToken != stored && tokens.save) tokens.save(restoreToken);
  display.id = 1;
  display.name = "portal";
  s->content_.displays.push_back(display);
  s->content_.mainDisplayID = display.id;
  // The portal ends a session on its own when the user stops the sharing.
  const int watched = sd_bus_match_signal(
      s->bus_, nullptr, kPortal, s->sessionPath_.c_str(), "org.freedesktop.portal.Session", "Closed",
      [](sd_bus_message*, void* data, sd_bus_error*) {
        *static_cast<bool*>(data) = true;
        return 0;
      },
      &s->gone_);
  if (watched < 0) return std::unexpected(fail("cannot watch the portal's session", watched));
  s->thread_ = std::make_unique<session_bus::BusThread>(s->bus_, s->mutex_);
  return s;
}

PortalSession::~PortalSession() {
  thread_.reset();
  for (const Queued& q : queued_) sd_bus_message_unref(q.m);
  if (!bus_) return;
  if (!sessionPath_.empty() && !gone_)
    sd_bus_call_method(bus_, kPortal, sessionPath_.c_str(), "org.freedesktop.portal.Session", "Close", nullptr, nullptr,
                       "");
  sd_bus_flush_close_unref(bus_);
}

std::expected<int, std::string> PortalSession::openPipeWireRemote() {
  std::lock_guard lock(mutex_);
  Reply reply;
  int r = sd_bus_call_method(bus_, kPortal, kPortalPath, kScreenCast, "OpenPipeWireRemote", &reply.error, &reply.m,
                             "oa{sv}", sessionPath_.c_str(), 0);
  if (r < 0) {
    gone_ = true;
    return std::unexpected("the portal's PipeWire: " + reply.why(r));
  }
  int fd = -1;
  if ((r = sd_bus_message_read(reply.m, "h", &fd)) < 0) return std::unexpected(fail("the portal's PipeWire", r));
  // The descriptor belongs to the reply: a copy of it outlives it.
  const int own = fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (own < 0) return std::unexpected(std::string("the portal's PipeWire: ") + std::strerror(errno));
  return own;
}

bool PortalSession::gone() {
  std::lock_guard lock(mutex_);
  return gone_;
}

bool PortalSession::notify(InputKind kind, uint64_t what, const char* member, const char* types, ...) {
  std::lock_guard lock(mutex_);
  if (gone_ || !control_) return false;
  const auto now = std::chrono::steady_clock::now();
  dropStale(now);
  const bool merged = kind == InputKind::motion && !queued_.empty() && queued_.back().kind == InputKind::motion;
  if (kind == InputKind::release) {
    // Nothing to let go of: its press never went, or was dropped before it went.
    if (held_.erase(what) == 0) return true;
  } else if (!merged && std::count_if(queued_.begin(), queued_.end(), [](const Queued& q) {
                          return q.kind != InputKind::release;
                        }) >= static_cast<std::ptrdiff_t>(kMaxQueuedInput)) {
    return false;
  }
  sd_bus_message* m = nullptr;
  int r = sd_bus_message_new_method_call(bus_, &m, kPortal, kPortalPath, kRemoteDesktop, member);
  if (r >= 0) r = sd_bus_message_append(m, "oa{sv}", sessionPath_.c_str(), 0);
  va_list ap;
  va_start(ap, types);
  if (r >= 0) r = sd_bus_message_appendv(m, types, ap);
  va_end(ap);
  if (r < 0) {
    sd_bus_message_unref(m);
    return false;
  }
  if (kind == InputKind::press) held_.insert(what);
  if (merged) {
    // The pointer goes where the last motion puts it.
    sd_bus_message_unref(queued_.back().m);
    queued_.back().m = m;
    queued_.back().at = now;
  } else {
    queued_.push_back({m, kind, what, now});
  }
  if (!sending_) sendNext();
  if (thread_) thread_->wake();
  return !gone_;
}

void PortalSession::dropStale(std::chrono::steady_clock::time_point now) {
  // Presses and steps wait in the order they came: the first of them tells.
  const auto first = std::find_if(queued_.begin(), queued_.end(), [](const Queued& q) {
    return q.kind == InputKind::press || q.kind == InputKind::step;
  });
  if (first == queued_.end() || now - first->at <= kStaleInput) return;
  std::set<uint64_t> dropped;  // presses dropped whose release has not been dropped yet
  std::deque<Queued> kept;
  for (Queued& q : queued_) {
    const bool stale = (q.kind == InputKind::press || q.kind == InputKind::step) && now - q.at > kStaleInput;
    const bool ofDropped = q.kind == InputKind::release && dropped.erase(q.what) > 0;
    if (stale || ofDropped) {
      if (stale && q.kind == InputKind::press) dropped.insert(q.what);
      sd_bus_message_unref(q.m);
    } else if (q.kind == InputKind::motion && !kept.empty() && kept.back().kind == InputKind::motion) {
      sd_bus_message_unref(kept.back().m);
      kept.back() = q;
    } else {
      kept.push_back(q);
    }
  }
  // Their releases, still to come, are dropped as they come.
  for (uint64_t what : dropped) held_.erase(what);
  queued_.swap(kept);
}

void PortalSession::sendNext() {
  dropStale(std::chrono::steady_clock::now());
  while (!queued_.empty() && !gone_) {
    sd_bus_message* m = queued_.front().m;
    queued_.pop_front();
    const int r = sd_bus_call_async(
        bus_, nullptr, m,
        [](sd_bus_message* reply, void* data, sd_bus_error*) {
          // Runs on the session's thread, under the lock.
          auto* self = static_cast<PortalSession*>(data);
          if (sd_bus_message_is_method_error(reply, nullptr) &&
              session_bus::sessionGoneBy(sd_bus_message_get_error(reply)))
            self->gone_ = true;
          self->sending_ = false;
          self->sendNext();
          return 0;
        },
        this, kCallTimeoutUsec);
    sd_bus_message_unref(m);
    if (r >= 0) {
      sending_ = true;
      return;
    }
    if (!sd_bus_is_open(bus_)) gone_ = true;
  }
}

bool PortalSession::keycode(uint32_t evdev, bool down) {
  return notify(down ? InputKind::press : InputKind::release, kKeycode | evdev, "NotifyKeyboardKeycode", "iu",
                static_cast<int32_t>(evdev), down ? 1u : 0u);
}
bool PortalSession::keysym(uint32_t keysym, bool down) {
  return notify(down ? InputKind::press : InputKind::release, kKeysym | keysym, "NotifyKeyboardKeysym", "iu",
                static_cast<int32_t>(keysym), down ? 1u : 0u);
}
bool PortalSession::pointerAbsolute(double x, double y) {
  return notify(InputKind::motion, 0, "NotifyPointerMotionAbsolute", "udd", node_, x, y);
}
bool PortalSession::pointerButton(int32_t button, bool down) {
  return notify(down ? InputKind::press : InputKind::release, kButton | static_cast<uint32_t>(button),
                "NotifyPointerButton", "iu", button, down ? 1u : 0u);
}
bool PortalSession::pointerAxisDiscrete(uint32_t axis, int32_t steps) {
  if (wheelAsScroll_) {
    // A notch as a local wheel's: 15 units, down and right positive; this portal turns
    // the vertical scroll it is handed the other way.
    const double units = kWheelNotchUnits * steps;
    return notify(InputKind::step, 0, "NotifyPointerAxis", "dd", axis == 1 ? units : 0.0, axis == 0 ? -units : 0.0);
  }
  return notify(InputKind::step, 0, "NotifyPointerAxisDiscrete", "ui", axis, steps);
}

// Shared with the opening thread, which may outlive the holder while a dialog waits.
struct PortalSessionHolder::State {
  State(PortalTokenStore t, bool c) : tokens(std::move(t)), control(c) {}
  std::mutex mutex;
  PortalTokenStore tokens;
  const bool control;
  std::shared_ptr<PortalSession> session;
  bool stopped = false;  // a session ended, or the user said no
  SessionOpening<std::shared_ptr<PortalSession>> opening{kRetryAfter};
  // close() let the session go, and nobody asked for one since.
  bool closed = false;
  // The monitor the last session shared.
  std::optional<ShareableContent> content;
  // Under `mutex`: whether a session ended, the one that did let go.
  bool stoppedLocked() {
    if (session && session->gone()) {
      stopped = true;
      session.reset();
    }
    return stopped;
  }
};

PortalSessionHolder::PortalSessionHolder(PortalTokenStore tokens, bool control)
    : state_(std::make_shared<State>(std::move(tokens), control)) {}

std::expected<std::shared_ptr<PortalSession>, std::string> PortalSessionHolder::get(std::chrono::milliseconds wait) {
  State& s = *state_;
  std::unique_lock lock(s.mutex);
  if (s.stoppedLocked()) return std::unexpected(std::string(kStopped));
  s.closed = false;
  if (s.session) return s.session;
  auto open = [state = state_] { return PortalSession::open(state->tokens, state->control); };
  auto settle = [state = state_](std::expected<std::shared_ptr<PortalSession>, std::string>& opened) {
    std::lock_guard lock(state->mutex);
    if (opened) {
      state->content = (*opened)->content();
      // The viewers left while the user was asked: closed again at once (the opening lets
      // go of what it keeps).
      if (!state->closed) state->session = std::move(*opened);
    } else if (opened.error() == PortalSession::kRefused) {
      // The user's no ends the sharing as a stop on the desktop does: not asked again.
      state->stopped = true;
    }
  };
  auto opening = s.opening.start(std::move(open), std::move(settle));
  if (!opening) return std::unexpected(opening.error());
  lock.unlock();
  if (!s.opening.wait(wait)) return std::unexpected(std::string(kNotYet));
  lock.lock();
  if (s.session) return s.session;
  return std::unexpected(s.opening.failure().value_or(std::string()));
}

void PortalSessionHolder::close() {
  std::shared_ptr<PortalSession> ending;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->stoppedLocked()) return;
    ending = std::move(state_->session);
    state_->closed = true;
  }
  // Its Close waits for the portal's answer: not here.
  if (ending) std::thread([ending = std::move(ending)] {}).detach();
}

bool PortalSessionHolder::stopped() {
  std::lock_guard lock(state_->mutex);
  return state_->stoppedLocked();
}

std::expected<ShareableContent, std::string> PortalSessionHolder::displays(std::chrono::milliseconds wait) {
  {
    // Closed for want of viewers: the list of displays opens no session (nor its dialog).
    std::lock_guard lock(state_->mutex);
    if (state_->closed && !state_->session && state_->content) return *state_->content;
  }
  auto session = get(wait);
  if (!session) return std::unexpected(session.error());
  return (*session)->content();
}
