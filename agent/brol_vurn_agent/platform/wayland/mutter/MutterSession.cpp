/*
 * Opens remote-desktop and screen-cast sessions with mutter, records monitors into PipeWire nodes
 * and sends input calls. One host session is shared through a weak pointer; MutterSession objects
 * hold it strongly, each on one of its streams, while a virtual monitor's session has a connection
 * of its own. Set-up calls run synchronously until a bus thread takes over the connection; after
 * that mutex_ guards it. In the host session recording_ is taken before mutex_, and it is held
 * while a stream is being recorded. MutterSessionSource sits above and remembers a stop made on
 * the desktop, so that no new session is opened after it.
 */
#include "platform/wayland/mutter/MutterSession.hpp"

#include <systemd/sd-bus.h>

#include <algorithm>
#include <brolvane/common/log.hpp>
#include <chrono>
#include <cmath>
#include <cstdarg>
#include <cstring>
#include <thread>
#include <utility>

#include "platform/dbus/SessionBus.hpp"
#include "platform/wayland/mutter/MutterInterfaces.hpp"

namespace {
using session_bus::kCallTimeoutUsec;
using mutter::kRemoteDesktop;
using mutter::kScreenCast;
using mutter::kDisplayConfig;
using session_bus::openBus;
using session_bus::Reply;
// Bounds the wait for PipeWireStreamAdded once a stream or session was started, in record and in
// openVirtual.
constexpr auto kNodeWait = std::chrono::seconds(10);
// How long a stream no capture reads rests before the next capture takes it: by then its
// last consumer's link is gone and the node streams anew (with a first frame) to the next.
constexpr auto kStreamRest = std::chrono::milliseconds(500);

// The path read points into the message, which goes with the Reply, so a copy is returned.
std::expected<std::string, std::string> readPath(Reply& reply) {
  const char* path = nullptr;
  const int r = sd_bus_message_read(reply.m, "o", &path);
  if (r < 0) return std::unexpected(std::string("unexpected reply: ") + std::strerror(-r));
  return std::string(path);
}

}  // namespace

namespace {
// The host's session while someone holds it.
std::mutex hostSessionMutex;
// Weak, so the session ends with its last holder; a MutterSessionSource that got it counts as one
// through last_.
std::weak_ptr<MutterHostSession> hostSession;
}  // namespace

// Waits for hostSessionMutex, which get() holds through a whole opening; callers that must not
// wait use runningNow().
std::shared_ptr<MutterHostSession> MutterHostSession::running() {
  std::lock_guard lock(hostSessionMutex);
  auto session = hostSession.lock();
  return session && !session->gone() ? session : nullptr;
}

// Gives up when the mutex is taken, so null means either that no session runs or that one is just
// being looked up or opened.
std::shared_ptr<MutterHostSession> MutterHostSession::runningNow() {
  std::unique_lock lock(hostSessionMutex, std::try_to_lock);
  if (!lock.owns_lock()) return nullptr;
  auto session = hostSession.lock();
  return session && !session->gone() ? session : nullptr;
}

// The mutex stays held through open(), so two callers at once end up with one session: the second
// finds what the first stored. A session that is gone is replaced even while others still hold it.
std::expected<std::shared_ptr<MutterHostSession>, std::string> MutterHostSession::get() {
  std::lock_guard lock(hostSessionMutex);
  if (auto session = hostSession.lock(); session && !session->gone()) return session;
  auto opened = open();
  if (opened) hostSession = *opened;
  return opened;
}

// The order matters: the screen-cast session is tied to the remote-desktop one by its SessionId,
// so that one must exist first, and Start comes once both do. The bus thread is made last, as the
// synchronous calls before it use the connection without a lock.
std::expected<std::shared_ptr<MutterHostSession>, std::string> MutterHostSession::open() {
  auto bus = openBus();
  if (!bus) return std::unexpected(bus.error());
  // From here the object owns the connection: each early return below destroys it, which closes
  // the bus and, once the remote-desktop path is known, sends Stop to mutter.
  std::shared_ptr<MutterHostSession> s(new MutterHostSession());
  s->bus_ = *bus;
  {
    Reply reply;
    int r = sd_bus_call_method(s->bus_, kRemoteDesktop, mutter::kRemoteDesktopPath, kRemoteDesktop, "CreateSession",
                               &reply.error, &reply.m, "");
    if (r < 0) return std::unexpected("remote-desktop session: " + reply.why(r));
    auto path = readPath(reply);
    if (!path) return std::unexpected(path.error());
    s->remoteDesktopPath_ = *path;
  }
  std::string sessionID;
  {
    Reply reply;
    char* id = nullptr;
    int r = sd_bus_get_property_string(s->bus_, kRemoteDesktop, s->remoteDesktopPath_.c_str(),
                                       mutter::kRemoteDesktopSession, "SessionId", &reply.error, &id);
    if (r < 0) return std::unexpected("remote-desktop session ID: " + reply.why(r));
    // sd-bus allocates this string for the caller, hence the copy and the free.
    sessionID = id;
    free(id);
  }
  {
    Reply reply;
    int r = sd_bus_call_method(s->bus_, kScreenCast, mutter::kScreenCastPath, kScreenCast, "CreateSession",
                               &reply.error, &reply.m, "a{sv}", 1, "remote-desktop-session-id", "s", sessionID.c_str());
    if (r < 0) return std::unexpected("screen-cast session: " + reply.why(r));
    auto path = readPath(reply);
    if (!path) return std::unexpected(path.error());
    s->screenCastPath_ = *path;
  }
  {
    Reply reply;
    int r = sd_bus_call_method(s->bus_, kRemoteDesktop, s->remoteDesktopPath_.c_str(), mutter::kRemoteDesktopSession,
                               "Start", &reply.error, &reply.m, "");
    if (r < 0) return std::unexpected("starting the session: " + reply.why(r));
  }
  // mutter ends a session on its own when the user stops the sharing: the session says so
  // with Closed, and is no more of use.
  int r = sd_bus_match_signal(
      s->bus_, nullptr, kRemoteDesktop, s->remoteDesktopPath_.c_str(), mutter::kRemoteDesktopSession, "Closed",
      [](sd_bus_message*, void* data, sd_bus_error*) {
        static_cast<MutterHostSession*>(data)->gone_ = true;
        brolvane::common::log::info("wayland", "mutter ended the remote-desktop session");
        return 0;
      },
      s.get());
  if (r < 0) return std::unexpected("cannot watch the session: " + std::string(std::strerror(-r)));
  s->thread_ = std::make_unique<session_bus::BusThread>(s->bus_, s->mutex_);
  brolvane::common::log::info("wayland", "remote-desktop session {} started", s->remoteDesktopPath_);
  return s;
}

// The thread goes first, so that the synchronous Stop and the closing have the connection to
// themselves. Stop is left out when no session was created or when it has ended already, by mutter
// or through end().
MutterHostSession::~MutterHostSession() {
  thread_.reset();
  if (!bus_) return;
  if (!remoteDesktopPath_.empty() && !gone_)
    sd_bus_call_method(bus_, kRemoteDesktop, remoteDesktopPath_.c_str(), mutter::kRemoteDesktopSession, "Stop",
                       nullptr, nullptr, "");
  sd_bus_flush_close_unref(bus_);
}

void MutterHostSession::wake() {
  if (thread_) thread_->wake();
}

// Takes mutex_, so code that holds it already must use goneLocked() instead.
bool MutterHostSession::gone() {
  std::lock_guard lock(mutex_);
  return goneLocked();
}

// Stop is queued without a callback and its reply is not awaited. Setting gone_ at once makes
// later calls fail here, lets get() open a new session, and keeps the destructor from sending a
// second Stop.
void MutterHostSession::end() {
  std::lock_guard lock(mutex_);
  if (goneLocked()) return;
  sd_bus_call_method_async(bus_, nullptr, kRemoteDesktop, remoteDesktopPath_.c_str(), mutter::kRemoteDesktopSession,
                           "Stop", nullptr, nullptr, "");
  gone_ = true;
  if (thread_) thread_->wake();
  brolvane::common::log::info("wayland", "remote-desktop session {} ended here", remoteDesktopPath_);
}

// The caller holds mutex_. The result sticks: once gone_ is set, nothing sets it back.
bool MutterHostSession::goneLocked() {
  // A connection that failed (mutter or the bus went) ends the session too.
  if (!gone_ && !sd_bus_is_open(bus_)) gone_ = true;
  return gone_;
}

// Only streams_ loses the entry. monitors_ keeps its own, so recordedMonitorChanged() can still
// compare the monitor's place after its stream was lost.
void MutterHostSession::forget(const std::string& path) {
  std::lock_guard lock(mutex_);
  std::erase_if(streams_, [&](const Recorded& r) { return r.stream.path == path; });
}

// Gives a capture a stream that no other capture reads: an idle one with the same pointer setting,
// else a new one. With a stream released at 0 ms, a take at 300 ms passes it over and records
// another, while a take at 500 ms gets it back.
std::expected<MutterHostSession::Stream, std::string> MutterHostSession::take(const std::string& connector,
                                                                              bool embedCursor) {
  std::lock_guard recording(recording_);
  {
    std::lock_guard lock(mutex_);
    if (goneLocked()) return std::unexpected(std::string("mutter ended the remote-desktop session"));
    const auto now = std::chrono::steady_clock::now();
    for (Recorded& r : streams_)
      if (r.monitor.name == connector && r.embedCursor == embedCursor && r.readers == 0 &&
          now - r.idleSince >= kStreamRest) {
        // Claimed under the same lock that found it idle, so that no second capture can take it
        // too.
        r.readers = 1;
        return r.stream;
      }
  }
  // mutex_ is free again here, as it must be: record() takes it itself. recording_ is still held.
  return record(connector, embedCursor, 1);
}

// Records a stream ahead of use with no reader, so that a later take() can find it. Does nothing
// when one with this pointer setting exists, even if it is being read.
std::expected<void, std::string> MutterHostSession::prepare(const std::string& connector, bool embedCursor) {
  std::lock_guard recording(recording_);
  {
    std::lock_guard lock(mutex_);
    if (goneLocked()) return std::unexpected(std::string("mutter ended the remote-desktop session"));
    for (const Recorded& r : streams_)
      if (r.monitor.name == connector && r.embedCursor == embedCursor) return {};
  }
  auto stream = record(connector, embedCursor, 0);
  if (!stream) return std::unexpected(stream.error());
  return {};
}

// Counterpart of take(). The count goes from 1 to 0 and the rest starts from now; a path that was
// forgotten, or whose count is 0 already, changes nothing.
void MutterHostSession::release(const std::string& path) {
  std::lock_guard lock(mutex_);
  for (Recorded& r : streams_)
    if (r.stream.path == path && r.readers > 0 && --r.readers == 0) r.idleSince = std::chrono::steady_clock::now();
}

// Looks at the name alone, so the stream may have either pointer setting and may have a reader;
// the earliest recorded one wins. No reader is counted, which is enough for input.
std::optional<MutterHostSession::Stream> MutterHostSession::recorded(const std::string& connector) {
  std::lock_guard lock(mutex_);
  if (goneLocked()) return std::nullopt;
  for (const Recorded& r : streams_)
    if (r.monitor.name == connector) return r.stream;
  return std::nullopt;
}

// The look-up happens under recording_, so a recording of the same monitor under way is waited for
// and then shared, not doubled. A stream made here leaves the pointer out and has no reader.
std::expected<MutterHostSession::Stream, std::string> MutterHostSession::anyOf(const std::string& connector) {
  std::lock_guard recording(recording_);
  if (auto stream = recorded(connector)) return *stream;
  if (gone()) return std::unexpected(std::string("mutter ended the remote-desktop session"));
  return record(connector, false, 0);
}

// Tells an end caused by the layout from one caused by the user. It is true when a monitor
// recorded in this session is missing or has another position or size: one recorded at x 1920 and
// now at x 0 counts, a newly plugged one does not. When the displays cannot be read the answer is
// false.
bool MutterHostSession::recordedMonitorChanged() {
  std::vector<CaptureDisplay> recorded;
  {
    std::lock_guard lock(mutex_);
    // Copied, so that mutex_ is not held while mutter is asked.
    recorded = monitors_;
  }
  auto now = mutterDisplays();
  if (!now) return false;
  for (const CaptureDisplay& was : recorded) {
    const auto it = std::find_if(now->displays.begin(), now->displays.end(),
                                 [&](const CaptureDisplay& d) { return d.name == was.name; });
    if (it == now->displays.end() || it->x != was.x || it->y != was.y || it->width != was.width ||
        it->height != was.height)
      return true;
  }
  return false;
}

// Needs recording_ held and mutex_ free. It asks for a stream, watches for its node, starts it and
// waits for the node; the stream enters streams_ only once the node is known, so the other methods
// never see a half-made one.
std::expected<MutterHostSession::Stream, std::string> MutterHostSession::record(const std::string& connector,
                                                                                bool embedCursor, int readers) {
  // The node comes as a signal, which the bus thread handles.
  struct Wait {
    // Atomic, because the signal's callback writes it on the bus thread while the loop below reads
    // it without a lock.
    std::atomic<uint32_t> node{0};
  };
  auto wait = std::make_shared<Wait>();
  Recorded recorded;
  recorded.embedCursor = embedCursor;
  recorded.readers = readers;
  // Where the monitor is now (mutter ends its stream once it leaves or moves), asked on a
  // connection of its own: nothing of the session waits for it.
  if (auto displays = mutterDisplays())
    for (const CaptureDisplay& d : displays->displays)
      if (d.name == connector) recorded.monitor = d;
  // Set even if the display list failed or lacks this monitor, as take(), prepare() and recorded()
  // look streams up by this name.
  recorded.monitor.name = connector;
  auto recording = callAndWait(
      kScreenCast, screenCastPath_, mutter::kScreenCastSession, "RecordMonitor",
      [&](sd_bus_message* m) {
        // cursor-mode 1 draws the pointer into the picture, 0 leaves it out.
        return sd_bus_message_append(m, "sa{sv}", connector.c_str(), 1, "cursor-mode", "u", embedCursor ? 1u : 0u);
      },
      [&](sd_bus_message* m) {
        const char* path = nullptr;
        if (sd_bus_message_read(m, "o", &path) >= 0 && path) recorded.stream.path = path;
      });
  if (!recording) return std::unexpected("recording " + connector + ": " + recording.error());
  if (recorded.stream.path.empty()) return std::unexpected(std::string("unexpected reply: no stream"));
  // The watch is in place before Start is sent, since a node announced before it would be missed
  // and the wait would run to its deadline.
  sd_bus_slot* slot = nullptr;
  {
    std::lock_guard lock(mutex_);
    const int r = sd_bus_match_signal(
        bus_, &slot, kScreenCast, recorded.stream.path.c_str(), mutter::kScreenCastStream, "PipeWireStreamAdded",
        [](sd_bus_message* m, void* data, sd_bus_error*) {
          uint32_t node = 0;
          if (sd_bus_message_read(m, "u", &node) >= 0) static_cast<Wait*>(data)->node = node;
          return 0;
        },
        wait.get());
    if (r < 0) return std::unexpected("cannot watch the stream: " + std::string(std::strerror(-r)));
  }
  // The session runs already: the stream starts on its own call.
  if (auto started = callAndWait(kScreenCast, recorded.stream.path, mutter::kScreenCastStream, "Start", {}, {});
      !started) {
    std::lock_guard lock(mutex_);
    sd_bus_slot_unref(slot);
    return std::unexpected("starting the stream of " + connector + ": " + started.error());
  }
  wake();
  const auto deadline = std::chrono::steady_clock::now() + kNodeWait;
  // Polls without holding mutex_, so that the bus thread can deliver the signal. It stops at the
  // node, at the deadline or when the session ends, which spares a full wait for a session that is
  // gone.
  while (wait->node == 0 && std::chrono::steady_clock::now() < deadline && !gone())
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::lock_guard lock(mutex_);
  // Removes the watch before wait is destroyed, as the callback holds a bare pointer to it.
  sd_bus_slot_unref(slot);
  recorded.stream.node = wait->node;
  if (recorded.stream.node == 0) return std::unexpected("the compositor gave no PipeWire stream");
  streams_.push_back(recorded);
  monitors_.push_back(recorded.monitor);
  brolvane::common::log::info("wayland", "recording {} ({}) into PipeWire node {}, stream {} of the session",
                              connector, embedCursor ? "pointer drawn in" : "no pointer", recorded.stream.node,
                              streams_.size());
  return recorded.stream;
}

// Sends one input call to the remote-desktop session. The arguments after types must match that
// D-Bus signature exactly, since they are read as varargs: "ub" takes a uint32_t and then an int.
bool MutterHostSession::call(const char* member, const char* types, ...) {
  std::lock_guard lock(mutex_);
  if (goneLocked()) return false;
  sd_bus_message* m = nullptr;
  const int r = sd_bus_message_new_method_call(bus_, &m, kRemoteDesktop, remoteDesktopPath_.c_str(),
                                               mutter::kRemoteDesktopSession, member);
  va_list ap;
  va_start(ap, types);
  const bool sent = session_bus::sendInputCall(bus_, m, r, types, ap, gone_);
  va_end(ap);
  if (thread_) thread_->wake();
  return sent;
}

// Sends a call over the shared connection and blocks until the bus thread has handled the reply,
// so it must not be called on that thread. onReply runs in the reply's callback, only for a reply
// that is no error, and before this returns.
std::expected<void, std::string> MutterHostSession::callAndWait(const char* service, const std::string& path,
                                                              const char* interface, const char* member,
                                                              const std::function<int(sd_bus_message*)>& append,
                                                              const std::function<void(sd_bus_message*)>& onReply) {
  // Lives on this stack frame: the callback may use it only until the slot is dropped below.
  struct Pending {
    MutterHostSession* self;
    const std::function<void(sd_bus_message*)>& onReply;
    bool done = false;
    std::string error;
  } pending{this, onReply, false, {}};
  std::unique_lock lock(mutex_);
  if (goneLocked()) return std::unexpected(std::string("mutter ended the remote-desktop session"));
  sd_bus_message* m = nullptr;
  int r = sd_bus_message_new_method_call(bus_, &m, service, path.c_str(), interface, member);
  // An empty append means a call without arguments. If appending fails, r is negative and nothing
  // is sent.
  if (r >= 0 && append) r = append(m);
  sd_bus_slot* slot = nullptr;
  if (r >= 0)
    r = sd_bus_call_async(
        bus_, &slot, m,
        [](sd_bus_message* reply, void* data, sd_bus_error*) {
          auto* p = static_cast<Pending*>(data);
          if (const sd_bus_error* e = sd_bus_message_get_error(reply)) {
            // Falls back to a fixed word when the error has neither message nor name, because an
            // empty text means success further down.
            p->error = e->message ? e->message : e->name ? e->name : "failed";
            if (session_bus::sessionGoneBy(e)) p->self->gone_ = true;
          } else if (p->onReply) {
            p->onReply(reply);
          }
          p->done = true;
          p->self->replied_.notify_all();
          return 0;
        },
        &pending, kCallTimeoutUsec);
  // Drops this function's own reference; a call that was queued keeps the message alive by itself.
  sd_bus_message_unref(m);
  if (r < 0) return std::unexpected(std::string(std::strerror(-r)));
  wake();
  // Lets go of the mutex while waiting. The extra second lets sd-bus report its own timeout
  // through the callback first, which gives a proper error text; the limit here is the backstop.
  replied_.wait_until(lock, std::chrono::steady_clock::now() + std::chrono::microseconds(kCallTimeoutUsec) +
                                std::chrono::seconds(1),
                      [&] { return pending.done; });
  sd_bus_slot_unref(slot);  // no callback after this, whether it came or not
  if (!pending.done) return std::unexpected(std::string("mutter did not answer"));
  if (!pending.error.empty()) return std::unexpected(pending.error);
  return {};
}

// The caller holds mutex_. A session that ended while its recorded monitors stayed as they were
// counts as stopped by the user. The decision sticks for this source, so get() refuses from then
// on.
bool MutterSessionSource::stoppedLocked() {
  if (!stopped_ && last_ && last_->gone() && !last_->recordedMonitorChanged()) {
    stopped_ = true;
    brolvane::common::log::info("wayland", "the sharing was stopped on the desktop: no new remote-desktop session");
  }
  return stopped_;
}

std::expected<std::shared_ptr<MutterHostSession>, std::string> MutterSessionSource::get() {
  std::lock_guard lock(mutex_);
  if (stoppedLocked()) return std::unexpected(std::string(kStopped));
  auto host = MutterHostSession::get();
  // Kept so that a later call can tell how this session ended; it also keeps the session alive
  // between uses.
  if (host) last_ = *host;
  return host;
}

// Ends the host session from this side without it counting as a stop on the desktop: last_ is
// emptied before end() marks the session gone, so stoppedLocked() has nothing to judge and a later
// get() may open a new one.
void MutterSessionSource::close() {
  std::shared_ptr<MutterHostSession> ending;
  {
    std::lock_guard lock(mutex_);
    // One mutter ended already tells whether the sharing was stopped on the desktop.
    if (stoppedLocked() || (last_ && last_->gone())) return;
    ending = std::exchange(last_, nullptr);
  }
  if (ending) ending->end();
}

// Never waits for another thread's opening. It looks at stopped_ as it stands instead of calling
// stoppedLocked(), which may have to ask mutter for its displays.
std::shared_ptr<MutterHostSession> MutterSessionSource::runningNow() {
  std::unique_lock lock(mutex_, std::try_to_lock);
  if (!lock.owns_lock() || stopped_) return nullptr;
  auto host = MutterHostSession::runningNow();
  if (host) last_ = host;
  return host;
}

// True only if the stop was noted and mutter still lists its displays. The lock is released before
// that query, so other users of the source do not wait for it.
bool MutterSessionSource::stoppedHere() {
  {
    std::lock_guard lock(mutex_);
    if (!stoppedLocked()) return false;
  }
  return mutterDisplays().has_value();
}

// Without a source the shared host session is used directly, and no stop on the desktop is
// remembered.
std::expected<std::shared_ptr<MutterHostSession>, std::string> hostSessionOf(
    const std::shared_ptr<MutterSessionSource>& sessions) {
  return sessions ? sessions->get() : MutterHostSession::get();
}

// A reader takes a stream for itself with the pointer setting it asked for; input is content with
// any stream of the monitor, so embedCursor has no effect when reads is false.
std::expected<std::shared_ptr<MutterSession>, std::string> MutterSession::onHostStream(
    const std::string& connector, bool reads, bool embedCursor, const std::shared_ptr<MutterSessionSource>& sessions) {
  auto host = hostSessionOf(sessions);
  if (!host) return std::unexpected(host.error());
  auto stream = reads ? (*host)->take(connector, embedCursor) : (*host)->anyOf(connector);
  if (!stream) return std::unexpected(stream.error());
  return onStream(std::move(*host), connector, *stream, reads);
}

std::shared_ptr<MutterSession> MutterSession::onStream(std::shared_ptr<MutterHostSession> host,
                                                       const std::string& connector,
                                                       const MutterHostSession::Stream& stream, bool reads) {
  std::shared_ptr<MutterSession> s(new MutterSession());
  s->host_ = std::move(host);
  // Decides whether the destructor gives the stream back: input was never counted as a reader and
  // must not release one.
  s->reads_ = reads;
  s->connector_ = connector;
  s->streamPath_ = stream.path;
  s->node_ = stream.node;
  return s;
}

std::expected<std::shared_ptr<MutterSession>, std::string> MutterSession::open(
    const std::string& connector, bool embedCursor, const std::shared_ptr<MutterSessionSource>& sessions) {
  return onHostStream(connector, true, embedCursor, sessions);
}

std::expected<std::shared_ptr<MutterSession>, std::string> MutterSession::openInput(
    const std::string& connector, const std::shared_ptr<MutterSessionSource>& sessions) {
  return onHostStream(connector, false, false, sessions);
}

// Opens and records nothing: null when no session can be had without waiting for its opening, or
// when it has no stream of this monitor.
std::shared_ptr<MutterSession> MutterSession::inputIfRecorded(const std::string& connector,
                                                              const std::shared_ptr<MutterSessionSource>& sessions) {
  auto host = sessions ? sessions->runningNow() : MutterHostSession::runningNow();
  if (!host) return nullptr;
  auto stream = host->recorded(connector);
  if (!stream) return nullptr;
  return onStream(std::move(host), connector, *stream, false);
}

// Makes a screen-cast session of its own with a virtual monitor, pointer drawn in. No host is set,
// so the input methods return false on it, and the connection belongs to this object alone.
std::expected<std::shared_ptr<MutterSession>, std::string> MutterSession::openVirtual() {
  auto bus = openBus();
  if (!bus) return std::unexpected(bus.error());
  std::shared_ptr<MutterSession> s(new MutterSession());
  s->bus_ = *bus;
  {
    Reply reply;
    int r = sd_bus_call_method(s->bus_, kScreenCast, mutter::kScreenCastPath, kScreenCast, "CreateSession",
                               &reply.error, &reply.m, "a{sv}", 0);
    if (r < 0) return std::unexpected("screen-cast session: " + reply.why(r));
    auto path = readPath(reply);
    if (!path) return std::unexpected(path.error());
    s->screenCastPath_ = *path;
  }
  {
    Reply reply;
    int r = sd_bus_call_method(s->bus_, kScreenCast, s->screenCastPath_.c_str(), mutter::kScreenCastSession,
                               "RecordVirtual", &reply.error, &reply.m, "a{sv}", 1, "cursor-mode", "u", 1u);
    if (r < 0) return std::unexpected("recording a virtual monitor: " + reply.why(r));
    auto path = readPath(reply);
    if (!path) return std::unexpected(path.error());
    s->streamPath_ = *path;
  }
  // The stream's node comes as a signal once the session runs.
  struct Wait {
    uint32_t node = 0;
  } wait;
  // Watched before Start, as the node is announced only once the session runs.
  sd_bus_slot* slot = nullptr;
  int r = sd_bus_match_signal(
      s->bus_, &slot, kScreenCast, s->streamPath_.c_str(), mutter::kScreenCastStream, "PipeWireStreamAdded",
      [](sd_bus_message* m, void* data, sd_bus_error*) {
        sd_bus_message_read(m, "u", &static_cast<Wait*>(data)->node);
        return 0;
      },
      &wait);
  if (r < 0) return std::unexpected("cannot watch the stream: " + std::string(std::strerror(-r)));
  {
    Reply reply;
    r = sd_bus_call_method(s->bus_, kScreenCast, s->screenCastPath_.c_str(), mutter::kScreenCastSession, "Start",
                           &reply.error, &reply.m, "");
    if (r < 0) {
      sd_bus_slot_unref(slot);
      return std::unexpected("starting the session: " + reply.why(r));
    }
  }
  // No bus thread exists yet, so the connection is served from here until the node arrives or the
  // time is up.
  session_bus::waitUntil(s->bus_, [&] { return wait.node != 0; }, std::chrono::steady_clock::now() + kNodeWait);
  // The callback points at a local variable, so the watch must go before this function returns.
  sd_bus_slot_unref(slot);
  if (wait.node == 0) return std::unexpected("the compositor gave no PipeWire stream");
  s->node_ = wait.node;
  r = sd_bus_match_signal(
      s->bus_, nullptr, kScreenCast, s->screenCastPath_.c_str(), mutter::kScreenCastSession, "Closed",
      [](sd_bus_message*, void* data, sd_bus_error*) {
        static_cast<MutterSession*>(data)->gone_ = true;
        brolvane::common::log::info("wayland", "mutter ended the screen-cast session of a virtual monitor");
        return 0;
      },
      s.get());
  if (r < 0) return std::unexpected("cannot watch the session: " + std::string(std::strerror(-r)));
  // Last, because everything above uses the connection without taking mutex_.
  s->thread_ = std::make_unique<session_bus::BusThread>(s->bus_, s->mutex_);
  return s;
}

// An object has either a host, whose stream a reader gives back here, or a bus of its own, whose
// session is stopped unless mutter ended it already. The thread goes before the connection it
// serves.
MutterSession::~MutterSession() {
  if (host_ && reads_) host_->release(streamPath_);
  thread_.reset();
  if (!bus_) return;
  if (!gone_)
    sd_bus_call_method(bus_, kScreenCast, screenCastPath_.c_str(), mutter::kScreenCastSession, "Stop", nullptr,
                       nullptr, "");
  sd_bus_flush_close_unref(bus_);
}

// On a host stream the answer is about the whole host session, not this one stream.
bool MutterSession::gone() {
  if (host_) return host_->gone();
  std::lock_guard lock(mutex_);
  return gone_;
}

// The stream is forgotten, not released, so the host will not hand it out again; the destructor's
// release() then finds no such path and does nothing.
void MutterSession::streamLost() {
  if (host_) host_->forget(streamPath_);
}

bool MutterSession::endedByLayout() { return host_ && host_->recordedMonitorChanged(); }

// Here and below, down is passed as an int because sd-bus reads a "b" argument as one.
bool MutterSession::keycode(uint32_t evdev, bool down) {
  return host_ && host_->call("NotifyKeyboardKeycode", "ub", evdev, static_cast<int>(down));
}
bool MutterSession::keysym(uint32_t keysym, bool down) {
  return host_ && host_->call("NotifyKeyboardKeysym", "ub", keysym, static_cast<int>(down));
}
// The stream's path goes along to say which recorded monitor the position is on; keys, buttons and
// scroll steps carry none.
bool MutterSession::pointerAbsolute(double x, double y) {
  return host_ && host_->call("NotifyPointerMotionAbsolute", "sdd", streamPath_.c_str(), x, y);
}
bool MutterSession::pointerButton(int32_t button, bool down) {
  return host_ && host_->call("NotifyPointerButton", "ib", button, static_cast<int>(down));
}
bool MutterSession::pointerAxisDiscrete(uint32_t axis, int32_t steps) {
  return host_ && host_->call("NotifyPointerAxisDiscrete", "ui", axis, steps);
}
