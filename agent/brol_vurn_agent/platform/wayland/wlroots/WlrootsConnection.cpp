/*
 * Holds one connection to a Wayland compositor, with a thread that reads its events and runs work
 * queued by other threads. Opening binds the globals and learns the outputs in round trips on the
 * caller's thread; then the connection's own thread starts and takes over. Output events fill
 * records without a lock, and publish() turns them into a display list that callers copy under the
 * mutex. post() queues work, call() also waits for it, and release() lets cleanup run even after
 * the connection is lost. The destructor joins the thread before closing, or leaves the closing to
 * it when running there.
 */
#include "platform/wayland/wlroots/WlrootsConnection.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <wayland-client.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "media/OutputTransform.hpp"
#include "platform/wayland/SeatKeyboard.hpp"
#include "runtime/EventFd.hpp"
#include "virtual-keyboard-unstable-v1-client-protocol.h"
#include "wlr-data-control-unstable-v1-client-protocol.h"
#include "wlr-screencopy-unstable-v1-client-protocol.h"
#include "wlr-virtual-pointer-unstable-v1-client-protocol.h"
#include "xdg-output-unstable-v1-client-protocol.h"

namespace {
// How long a round trip to the compositor, or a call on the connection's thread, may take.
constexpr auto kAnswerLimit = std::chrono::seconds(2);

using Deadline = std::chrono::steady_clock::time_point;

// Reads and dispatches the compositor's events on this thread until `done` holds or
// `deadline` passes; false once the connection failed.
bool dispatchUntil(wl_display* display, const std::function<bool()>& done, Deadline deadline) {
  // Passing the deadline also ends the loop with true, so callers have to look at their own flag
  // as well as at the result.
  while (!done() && std::chrono::steady_clock::now() < deadline) {
    // A nonzero result means events are already queued: they are dispatched and `done` is asked
    // again before anything waits on the socket. After a zero result, the read must be either
    // carried out or cancelled on every path.
    if (wl_display_prepare_read(display) != 0) {
      if (wl_display_dispatch_pending(display) < 0) return false;
      continue;
    }
    wl_display_flush(display);
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{wl_display_get_fd(display), POLLIN, 0};
    // The deadline can pass between the loop's test and this line. A negative timeout would make
    // poll wait without end, so -3 ms becomes 0.
    if (::poll(&p, 1, static_cast<int>(std::max<int64_t>(left.count(), 0))) <= 0) {
      wl_display_cancel_read(display);
      continue;
    }
    if (wl_display_read_events(display) < 0 || wl_display_dispatch_pending(display) < 0) return false;
  }
  return true;
}

// A round trip on a connection that no thread of its own serves yet: whether the
// compositor answered by `deadline`.
bool roundtripBy(wl_display* display, Deadline deadline) {
  static const wl_callback_listener listener{
      .done = [](void* data, wl_callback*, uint32_t) { *static_cast<bool*>(data) = true; }};
  bool answered = false;
  wl_callback* callback = wl_display_sync(display);
  wl_callback_add_listener(callback, &listener, &answered);
  const bool ok = dispatchUntil(display, [&] { return answered; }, deadline);
  // The listener writes to a flag on this stack frame. Destroying the callback here, answered or
  // not, keeps a late answer from writing to it after the return.
  wl_callback_destroy(callback);
  return ok && answered;
}

// Why a connection's first round trips failed.
std::string unanswered(wl_display* display) {
  // A display error means the connection failed; without one, the time simply ran out.
  return wl_display_get_error(display) != 0 ? "the Wayland compositor closed the connection"
                                            : "the Wayland compositor did not answer";
}

// Binds a global at the lower of two versions: offered 8 and wanted 5 gives 5, offered 3 and
// wanted 5 gives 3. Asking for more than is offered is a protocol error, and a version above the
// wanted one could bring events the listeners here have no handler for.
template <typename T>
T* bindAt(wl_registry* registry, uint32_t name, const wl_interface* iface, uint32_t offered, uint32_t wanted) {
  return static_cast<T*>(wl_registry_bind(registry, name, iface, std::min(offered, wanted)));
}
}  // namespace

// In this list and the two below, a version of 0 stands for a global the compositor has not
// announced.
std::vector<std::string> WlrootsGlobals::missingForPicture() const {
  std::vector<std::string> out;
  if (!screencopy) out.push_back("zwlr_screencopy_manager_v1");
  if (!shm) out.push_back("wl_shm");
  return out;
}

std::vector<std::string> WlrootsGlobals::missingForInput() const {
  std::vector<std::string> out;
  if (!virtualKeyboard) out.push_back("zwp_virtual_keyboard_manager_v1");
  if (!virtualPointer) out.push_back("zwlr_virtual_pointer_manager_v1");
  if (!seat) out.push_back("wl_seat");
  return out;
}

// The order matters to WlrootsClipboard::open(), which names just the first entry in its error.
std::vector<std::string> WlrootsGlobals::missingForClipboard() const {
  std::vector<std::string> out;
  if (!dataControl) out.push_back("zwlr_data_control_manager_v1");
  if (!seat) out.push_back("wl_seat");
  return out;
}

struct WlrootsConnection::Impl {
  std::string displayName;  // as open() was given it
  // What the compositor has told of one output so far. Its address is the listeners' data, so the
  // record is held by pointer and stays where it is when it moves into the map.
  struct Output {
    Impl* owner = nullptr;
    uint32_t global = 0;
    wl_output* output = nullptr;
    zxdg_output_v1* xdg = nullptr;
    std::string name;
    int modeWidth = 0, modeHeight = 0;
    int transform = 0;  // wl_output_transform
    int scale = 1;
    int x = 0, y = 0, width = 0, height = 0;  // logical
    bool logical = false;
  };

  wl_display* display = nullptr;
  wl_registry* registry = nullptr;
  WlrootsGlobals globals;
  wl_seat* seat = nullptr;
  wl_shm* shm = nullptr;
  zwlr_screencopy_manager_v1* screencopy = nullptr;
  // Kept so that bindScreencopy() can bind the same global again later.
  uint32_t screencopyName = 0;
  zwp_virtual_keyboard_manager_v1* virtualKeyboard = nullptr;
  zwlr_virtual_pointer_manager_v1* virtualPointer = nullptr;
  zwlr_data_control_manager_v1* dataControl = nullptr;
  zxdg_output_manager_v1* xdgOutputManager = nullptr;
  std::map<uint32_t, std::unique_ptr<Output>> outputs;  // by global name, in the order they came
  // The output shown as the display `displayID`; none when it is gone.
  const Output* outputOf(uint32_t displayID) const {
    // The outputs change on the connection's thread without the mutex, so once that thread runs,
    // this lookup belongs in work done there.
    for (const auto& [g, o] : outputs)
      if (!o->name.empty() && displayIDForName(o->name) == displayID) return o.get();
    return nullptr;
  }
  std::unique_ptr<SeatKeyboard> keyboard;

  mutable std::mutex mutex;  // the display list, the work queue and the end
  ShareableContent content;
  std::deque<std::function<void()>> work;
  std::vector<std::function<void()>> lostCallbacks;
  std::string keymap;  // the last keymap handed for the seat's keyboard
  std::vector<std::function<void(const std::string&)>> keymapCallbacks;
  // Round trips under way (on the thread), each with its answer's flag (under the mutex).
  std::map<wl_callback*, std::shared_ptr<bool>> syncs;
  // Told when the thread ends or a round trip is answered.
  std::condition_variable threadEnded;
  // Set after the callbacks for a lost connection have run, whereas `lost` is set before them.
  // When the loop ends because of `stopping`, neither is set by it.
  bool ended = false;
  std::atomic<bool> lost{false};
  bool stopping = false;
  // The connection was let go of on its own thread: the thread ends it once its loop ends.
  bool orphaned = false;
  EventFd wake;
  std::thread thread;

  static const wl_callback_listener& syncListener() {
    static const wl_callback_listener listener{.done = [](void* data, wl_callback* callback, uint32_t) {
      auto* s = static_cast<Impl*>(data);
      // The flag is set under the mutex that roundtrip() waits with, so the wake-up cannot slip in
      // between its check and its wait. The entry goes before the callback is destroyed, or
      // release() would destroy it a second time.
      if (auto it = s->syncs.find(callback); it != s->syncs.end()) {
        {
          std::lock_guard lock(s->mutex);
          *it->second = true;
        }
        s->syncs.erase(it);
        s->threadEnded.notify_all();
      }
      wl_callback_destroy(callback);
    }};
    return listener;
  }

  // Builds the list without the lock, since the records belong to this thread, and holds the mutex
  // just to put it in place. Outputs without a name or a usable size are left out until later
  // events complete them.
  void publish() {
    ShareableContent c;
    for (const auto& [global, o] : outputs) {
      if (o->name.empty()) continue;
      CaptureDisplay d;
      d.name = o->name;
      d.id = displayIDForName(o->name);
      d.x = o->x;
      d.y = o->y;
      // The output's pictures have the pixels of its mode, turned as the output shows them;
      // its logical size is that over its scale (as xdg-output tells it, where offered).
      const auto shown = output_transform::shownSize(o->transform, o->modeWidth, o->modeHeight);
      // An unturned mode of 3840x2160 at scale 2, without xdg-output, gives 1920x1080 here, and
      // the stream size below then keeps 3840x2160. The lower bound of 1 keeps a scale of 0 from
      // dividing.
      d.width = o->logical ? o->width : shown.width / std::max(o->scale, 1);
      d.height = o->logical ? o->height : shown.height / std::max(o->scale, 1);
      if (d.width <= 0 || d.height <= 0) continue;
      if (shown.width > 0 && shown.height > 0 && (shown.width != d.width || shown.height != d.height)) {
        d.streamWidth = shown.width;
        d.streamHeight = shown.height;
      }
      c.displays.push_back(d);
    }
    // The map is sorted by global name, so the main display is the listed output with the lowest
    // one.
    if (!c.displays.empty()) c.mainDisplayID = c.displays.front().id;
    std::lock_guard lock(mutex);
    content = std::move(c);
  }

  void addXdgOutput(Output& o) {
    // Called both when an output appears and when the manager does, as either may be announced
    // first. The second test keeps an output from getting two xdg objects.
    if (!xdgOutputManager || o.xdg) return;
    o.xdg = zxdg_output_manager_v1_get_xdg_output(xdgOutputManager, o.output);
    static const zxdg_output_v1_listener listener{
        .logical_position =
            [](void* data, zxdg_output_v1*, int32_t x, int32_t y) {
              auto* o = static_cast<Output*>(data);
              o->x = x;
              o->y = y;
            },
        .logical_size =
            [](void* data, zxdg_output_v1*, int32_t w, int32_t h) {
              auto* o = static_cast<Output*>(data);
              o->width = w;
              o->height = h;
              // From here on publish() takes this size over the one worked out from mode and
              // scale, which matters for fractional scales that the whole number in `scale` cannot
              // hold.
              o->logical = true;
            },
        .done = [](void* data, zxdg_output_v1*) { static_cast<Output*>(data)->owner->publish(); },
        .name =
            [](void* data, zxdg_output_v1*, const char* name) {
              auto* o = static_cast<Output*>(data);
              // Fills an empty name and leaves one that is there, whether from wl_output or given
              // at binding, because the display's id is derived from the name.
              if (o->name.empty()) o->name = name;
            },
        .description = [](void*, zxdg_output_v1*, const char*) {},
    };
    zxdg_output_v1_add_listener(o.xdg, &listener, &o);
  }

  static const wl_output_listener& outputListener() {
    // The events just fill the record; the done event that closes a batch publishes it, so callers
    // do not see a new mode paired with an old scale.
    static const wl_output_listener listener{
        .geometry = [](void* data, wl_output*, int32_t, int32_t, int32_t, int32_t, int32_t, const char*,
                       const char*, int32_t transform) { static_cast<Output*>(data)->transform = transform & 7; },
        .mode =
            [](void* data, wl_output*, uint32_t flags, int32_t w, int32_t h, int32_t) {
              // Modes the output merely supports are announced too; the size has to come from the
              // current one.
              if (!(flags & WL_OUTPUT_MODE_CURRENT)) return;
              auto* o = static_cast<Output*>(data);
              o->modeWidth = w;
              o->modeHeight = h;
            },
        .done = [](void* data, wl_output*) { static_cast<Output*>(data)->owner->publish(); },
        .scale = [](void* data, wl_output*, int32_t factor) { static_cast<Output*>(data)->scale = factor; },
        .name =
            [](void* data, wl_output*, const char* name) {
              auto* o = static_cast<Output*>(data);
              o->name = name;
            },
        .description = [](void*, wl_output*, const char*) {},
    };
    return listener;
  }

  // The keymap handed with the seat's keyboard, for the callbacks.
  void keymapHanded(const std::string& text) {
    std::vector<std::function<void(const std::string&)>> callbacks;
    {
      std::lock_guard lock(mutex);
      keymap = text;
      callbacks = keymapCallbacks;
    }
    // Called on copies and outside the lock, so a callback may itself use methods that take the
    // mutex, such as displays() or post().
    for (auto& callback : callbacks) callback(text);
  }

  // Runs for each global, at first within open() and later on the connection's thread. Except for
  // outputs, the first global of an interface is bound and further ones are passed over. The
  // version noted in `globals` is the one offered, which can be higher than the one bound.
  static void global(void* data, wl_registry* registry, uint32_t name, const char* iface, uint32_t version) {
    auto* s = static_cast<Impl*>(data);
    const std::string_view i(iface);
    if (i == wl_seat_interface.name && !s->seat) {
      s->globals.seat = version;
      s->seat = bindAt<wl_seat>(registry, name, &wl_seat_interface, version, 5);
      // The seat's keyboard, while it has one: for the keymap the compositor hands with it.
      s->keyboard = SeatKeyboard::following(s->seat, [s](const std::string& text) { s->keymapHanded(text); });
    } else if (i == wl_shm_interface.name && !s->shm) {
      s->globals.shm = version;
      s->shm = bindAt<wl_shm>(registry, name, &wl_shm_interface, version, 1);
    } else if (i == zwlr_screencopy_manager_v1_interface.name && !s->screencopy) {
      s->globals.screencopy = version;
      s->screencopyName = name;
      s->screencopy = bindAt<zwlr_screencopy_manager_v1>(registry, name, &zwlr_screencopy_manager_v1_interface,
                                                         version, 3);
    } else if (i == zwp_virtual_keyboard_manager_v1_interface.name && !s->virtualKeyboard) {
      s->globals.virtualKeyboard = version;
      s->virtualKeyboard = bindAt<zwp_virtual_keyboard_manager_v1>(
          registry, name, &zwp_virtual_keyboard_manager_v1_interface, version, 1);
    } else if (i == zwlr_virtual_pointer_manager_v1_interface.name && !s->virtualPointer) {
      s->globals.virtualPointer = version;
      s->virtualPointer = bindAt<zwlr_virtual_pointer_manager_v1>(
          registry, name, &zwlr_virtual_pointer_manager_v1_interface, version, 2);
    } else if (i == zwlr_data_control_manager_v1_interface.name && !s->dataControl) {
      s->globals.dataControl = version;
      s->dataControl = bindAt<zwlr_data_control_manager_v1>(registry, name, &zwlr_data_control_manager_v1_interface,
                                                            version, 1);
    } else if (i == zxdg_output_manager_v1_interface.name && !s->xdgOutputManager) {
      s->globals.xdgOutput = version;
      s->xdgOutputManager =
          bindAt<zxdg_output_manager_v1>(registry, name, &zxdg_output_manager_v1_interface, version, 3);
      // Outputs announced before the manager get their xdg objects now.
      for (auto& [g, o] : s->outputs) s->addXdgOutput(*o);
    } else if (i == wl_output_interface.name) {
      auto o = std::make_unique<Output>();
      o->owner = s;
      o->global = name;
      o->output = bindAt<wl_output>(registry, name, &wl_output_interface, version, 4);
      // Names come with version 4 of wl_output. Below that a name is made from the global, such as
      // "output-42" for 42, since publish() leaves nameless outputs out.
      if (version < 4) o->name = "output-" + std::to_string(name);
      wl_output_add_listener(o->output, &outputListener(), o.get());
      s->addXdgOutput(*o);
      s->outputs[name] = std::move(o);
    }
  }

  // Follows outputs being unplugged; the removal of any other global finds no entry and changes
  // nothing.
  static void globalRemove(void* data, wl_registry*, uint32_t name) {
    auto* s = static_cast<Impl*>(data);
    auto it = s->outputs.find(name);
    if (it == s->outputs.end()) return;
    if (it->second->xdg) zxdg_output_v1_destroy(it->second->xdg);
    // The release request exists from version 3 on; for older objects just the client's side can
    // be freed.
    if (wl_output_get_version(it->second->output) >= 3) wl_output_release(it->second->output);
    else wl_output_destroy(it->second->output);
    s->outputs.erase(it);
    s->publish();
  }

  // Every object of the connection, once its thread has ended.
  void release() {
    // Round trips that were given up or cut off by the end still have their callbacks here.
    for (auto& [callback, answered] : syncs) wl_callback_destroy(callback);
    syncs.clear();
    for (auto& [global, o] : outputs) {
      if (o->xdg) zxdg_output_v1_destroy(o->xdg);
      wl_output_destroy(o->output);
    }
    outputs.clear();
    if (xdgOutputManager) zxdg_output_manager_v1_destroy(xdgOutputManager);
    if (dataControl) zwlr_data_control_manager_v1_destroy(dataControl);
    if (virtualPointer) zwlr_virtual_pointer_manager_v1_destroy(virtualPointer);
    // Frees the client's proxy and sends no request.
    if (virtualKeyboard) wl_proxy_destroy(reinterpret_cast<wl_proxy*>(virtualKeyboard));
    if (screencopy) zwlr_screencopy_manager_v1_destroy(screencopy);
    if (shm) wl_shm_destroy(shm);
    // Goes before the seat it was made from.
    keyboard.reset();
    if (seat) wl_seat_destroy(seat);
    if (registry) wl_registry_destroy(registry);
  }

  // Runs queued work; false once the end was asked for.
  bool runWork() {
    // Emptied before the queue is looked at: work posted after this either is found below or wakes
    // the next poll.
    wake.drain();
    for (;;) {
      std::function<void()> next;
      {
        std::lock_guard lock(mutex);
        // Asked again before each piece of work, because the one before may have let go of the
        // last hold on the connection. Work left in the queue then goes unrun.
        if (stopping) return false;
        if (work.empty()) return true;
        next = std::move(work.front());
        work.pop_front();
      }
      // Runs outside the lock, so it may post more work, which this same loop then picks up.
      next();
    }
  }

  void loop() {
    while (!lost) {
      bool failed = false;
      while (!failed && wl_display_prepare_read(display) != 0) failed = wl_display_dispatch_pending(display) < 0;
      if (failed) break;
      // A full socket buffer (EAGAIN) is no failure: what is left goes out with a later flush.
      if (wl_display_flush(display) < 0 && errno != EAGAIN) {
        wl_display_cancel_read(display);
        break;
      }
      pollfd fds[2] = {{wl_display_get_fd(display), POLLIN, 0}, {wake.fd(), POLLIN, 0}};
      // Waits without a limit, so anything that needs the thread's attention has to come through
      // the compositor's socket or through `wake`.
      if (::poll(fds, 2, -1) < 0) {
        wl_display_cancel_read(display);
        if (errno == EINTR) continue;
        break;
      }
      // A hang-up or an error is sent into the read as well, which then reports the failure and
      // ends the loop.
      if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
        if (wl_display_read_events(display) < 0) break;
      } else {
        wl_display_cancel_read(display);
      }
      // Events go before queued work, so the work sees the state they bring. The flush after it
      // sends the requests the work made, rather than leaving them for the next round.
      if (wl_display_dispatch_pending(display) < 0) break;
      // An end that was asked for returns past the steps below: the callbacks for a lost
      // connection are not run for it.
      if (fds[1].revents & POLLIN && !runWork()) return;
      wl_display_flush(display);
    }
    // Work waiting for the thread is dropped: whoever waits on it learns of the end.
    std::deque<std::function<void()>> dropped;
    std::vector<std::function<void()>> callbacks;
    {
      std::lock_guard lock(mutex);
      // Set in the same locked step that empties both lists. post() and whenLost() test it under
      // this mutex, so nothing can be added to a list that is no longer looked at.
      lost = true;
      dropped.swap(work);
      callbacks.swap(lostCallbacks);
    }
    for (auto& callback : callbacks) callback();
    {
      std::lock_guard lock(mutex);
      // Comes after the callbacks, so the cleanup waiting in release() does not run alongside
      // them.
      ended = true;
    }
    threadEnded.notify_all();
    // What they hold may be the last hold on this connection, whose end waits for this
    // thread: they are let go of on a thread of their own.
    if (!dropped.empty() || !callbacks.empty())
      std::thread([dropped = std::move(dropped), callbacks = std::move(callbacks)] {}).detach();
  }

  // Ends the connection once its thread has ended.
  void close() {
    // The objects have to be destroyed while their display still exists.
    release();
    wl_display_disconnect(display);
  }
};

// Connects to the named socket or, without a name, to the one the environment points at. On
// failure it returns null with errno set, as callers put errno into their messages.
wl_display* connectToCompositor(const std::string& displayName) {
  const char* handed = std::getenv("WAYLAND_SOCKET");
  // libwayland takes the descriptor from the variable and clears it, so this way serves a single
  // connection. A name given by the caller goes before it.
  if (displayName.empty() && handed && *handed) return wl_display_connect(nullptr);
  const char* named = std::getenv("WAYLAND_DISPLAY");
  const std::string name = !displayName.empty() ? displayName : named && *named ? named : "wayland-0";
  std::string path = name;
  // A name such as "wayland-1" is looked up in the runtime directory, while one with a leading
  // slash is a path already. The name cannot be empty here, as "wayland-0" is the last choice.
  if (name.front() != '/') {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (!runtime || !*runtime) {
      errno = ENOENT;
      return nullptr;
    }
    path = std::string(runtime) + "/" + name;
  }
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The path needs room for its closing null byte, which the copy below includes; a path that
  // exactly fills the field is therefore refused.
  if (path.size() >= sizeof address.sun_path) {
    errno = ENAMETOOLONG;
    return nullptr;
  }
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  // Non-blocking, so that a compositor which has stopped accepting, with its backlog full, makes
  // the connect fail at once instead of holding the caller.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return nullptr;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    // Closing may overwrite errno, and the caller needs the connect's.
    const int error = errno;
    ::close(fd);
    errno = error;
    return nullptr;
  }
  // Blocking again, as libwayland's own connections are.
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return wl_display_connect_to_fd(fd);  // closes the descriptor when it fails
}

WlrootsConnection::WlrootsConnection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

std::expected<std::shared_ptr<WlrootsConnection>, std::string> WlrootsConnection::open(
    const std::string& displayName) {
  auto impl = std::make_unique<Impl>();
  impl->displayName = displayName;
  impl->display = connectToCompositor(displayName);
  if (!impl->display) return std::unexpected("cannot reach the Wayland compositor: " + std::string(std::strerror(errno)));
  impl->registry = wl_display_get_registry(impl->display);
  static const wl_registry_listener listener{&Impl::global, &Impl::globalRemove};
  wl_registry_add_listener(impl->registry, &listener, impl.get());
  // The globals, then the outputs' first events, then their xdg-output events, all
  // within the limit of one answer.
  const auto deadline = std::chrono::steady_clock::now() + kAnswerLimit;
  // Each handler can bind further objects, whose events arrive in the next round. The deadline is
  // shared: if the first round takes 1.5 s, the other two have half a second left between them.
  for (int i = 0; i < 3; ++i)
    if (!roundtripBy(impl->display, deadline)) {
      std::string why = unanswered(impl->display);
      impl->release();
      wl_display_disconnect(impl->display);
      return std::unexpected(std::move(why));
    }
  // Done before the thread starts, so displays() has its list as soon as open() returns.
  impl->publish();
  if (!impl->wake.ok()) {
    wl_display_disconnect(impl->display);
    return std::unexpected(std::string("cannot make an eventfd"));
  }
  // The thread keeps a bare pointer, since the owner moves into the connection below; moving the
  // owner leaves the Impl where it is.
  Impl* raw = impl.get();
  impl->thread = std::thread([raw] {
    raw->loop();
    // The flag is set and read on this same thread. The destructor has given up its ownership by
    // then, so the Impl is deleted here.
    if (raw->orphaned) {
      raw->close();
      delete raw;
    }
  });
  return std::shared_ptr<WlrootsConnection>(new WlrootsConnection(std::move(impl)));
}

// Tells that the socket takes connections, not that the compositor answers: no round trip is made.
bool WlrootsConnection::reachable(const std::string& displayName) {
  wl_display* display = connectToCompositor(displayName);
  if (!display) return false;
  wl_display_disconnect(display);
  return true;
}

// Uses a short connection of its own on the caller's thread. One round trip is enough, because the
// globals are announced before the answer to a sync sent after asking for the registry.
std::expected<WlrootsGlobals, std::string> WlrootsConnection::probe(const std::string& displayName) {
  wl_display* display = connectToCompositor(displayName);
  if (!display) return std::unexpected("cannot reach the Wayland compositor: " + std::string(std::strerror(errno)));
  // Only the names and versions: a listener that binds nothing.
  static const wl_registry_listener listener{
      [](void* data, wl_registry*, uint32_t, const char* iface, uint32_t version) {
        auto* g = static_cast<WlrootsGlobals*>(data);
        const std::string_view i(iface);
        if (i == zwlr_screencopy_manager_v1_interface.name) g->screencopy = version;
        else if (i == zwp_virtual_keyboard_manager_v1_interface.name) g->virtualKeyboard = version;
        else if (i == zwlr_virtual_pointer_manager_v1_interface.name) g->virtualPointer = version;
        else if (i == zwlr_data_control_manager_v1_interface.name) g->dataControl = version;
        else if (i == zxdg_output_manager_v1_interface.name) g->xdgOutput = version;
        else if (i == wl_seat_interface.name) g->seat = version;
        else if (i == wl_shm_interface.name) g->shm = version;
      },
      [](void*, wl_registry*, uint32_t) {}};
  WlrootsGlobals globals;
  wl_registry* registry = wl_display_get_registry(display);
  wl_registry_add_listener(registry, &listener, &globals);
  const bool answered = roundtripBy(display, std::chrono::steady_clock::now() + kAnswerLimit);
  // Worked out now, while the display can still be asked for its error.
  std::string why = answered ? std::string() : unanswered(display);
  wl_registry_destroy(registry);
  wl_display_disconnect(display);
  if (!answered) return std::unexpected(std::move(why));
  return globals;
}

WlrootsConnection::~WlrootsConnection() {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->stopping = true;
  }
  // Let go of by work its own thread ran: that thread ends it as its loop ends.
  if (std::this_thread::get_id() == impl_->thread.get_id()) {
    impl_->orphaned = true;
    impl_->thread.detach();
    // Gives the Impl up without deleting it, as the loop further up this thread's stack is still
    // using it.
    impl_.release();
    return;
  }
  // Told after `stopping` is set, so the thread that wakes finds it. The objects are destroyed
  // after the join, when nothing reads events any more.
  impl_->wake.tell();
  if (impl_->thread.joinable()) impl_->thread.join();
  impl_->close();
}

const WlrootsGlobals& WlrootsConnection::globals() const { return impl_->globals; }
const std::string& WlrootsConnection::displayName() const { return impl_->displayName; }

// Returns a copy of the last published list. A lost connection is an error even though the old
// list is still there.
std::expected<ShareableContent, std::string> WlrootsConnection::displays() const {
  if (impl_->lost) return std::unexpected(std::string("the Wayland compositor is gone"));
  std::lock_guard lock(impl_->mutex);
  if (impl_->content.displays.empty()) return std::unexpected(std::string("the compositor shows no outputs"));
  return impl_->content;
}

bool WlrootsConnection::alive() const { return !impl_->lost; }

// The callback runs once: on the connection's thread when the loss comes, or right here when it
// has come already. In both cases the mutex is not held.
void WlrootsConnection::whenLost(std::function<void()> callback) {
  {
    std::lock_guard lock(impl_->mutex);
    if (!impl_->lost) {
      impl_->lostCallbacks.push_back(std::move(callback));
      return;
    }
  }
  callback();
}

void WlrootsConnection::onKeyboardKeymap(std::function<void(const std::string&)> callback) {
  std::string known;
  {
    // Registering and reading the last keymap in one locked step means that no keymap falls
    // between the two. The callback may run on this thread for the known one and on the
    // connection's for later ones.
    std::lock_guard lock(impl_->mutex);
    impl_->keymapCallbacks.push_back(callback);
    known = impl_->keymap;
  }
  if (!known.empty()) callback(known);
}

void WlrootsConnection::post(std::function<void()> work) {
  {
    std::lock_guard lock(impl_->mutex);
    // Refused work is destroyed with the argument. For call() that breaks its promise, so it
    // returns false at once instead of waiting out the limit.
    if (impl_->stopping || impl_->lost) return;
    impl_->work.push_back(std::move(work));
  }
  impl_->wake.tell();
}

bool WlrootsConnection::call(std::function<void()> work) {
  // Waiting for the queue here would mean waiting for itself, so the work runs in place.
  if (std::this_thread::get_id() == impl_->thread.get_id()) {
    work();
    return true;
  }
  // Taken by the thread (1) or given up by the caller (2), whichever comes first.
  auto turn = std::make_shared<std::atomic<int>>(0);
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  // The work stays the caller's (what it holds is let go here, never on the connection's
  // thread, which must not end the connection it runs); the only owner of the promise is
  // the queued call: dropped unrun, it breaks the future.
  post([&work, turn, done = std::move(done)] {
    int waiting = 0;
    if (!turn->compare_exchange_strong(waiting, 1)) return;
    work();
    done->set_value();
  });
  // After 2 s the caller tries to turn 0 into 2. If it succeeds, the queued call later finds 2 and
  // returns without touching `work`, whose frame is gone. If the thread has already put 1 there,
  // the work is running on this frame, and the wait below lasts until it is done, however long.
  if (finished.wait_for(kAnswerLimit) == std::future_status::timeout) {
    int waiting = 0;
    if (turn->compare_exchange_strong(waiting, 2)) return false;
  }
  try {
    finished.get();
    return true;
  } catch (const std::future_error&) {
    return false;
  }
}

// For cleanup that must not be skipped: it runs now on the connection's thread, later there when
// the thread is busy, or on this thread when that one is at its end. What the work holds must
// therefore stay valid beyond this call.
void WlrootsConnection::release(std::function<void()> work) {
  if (call(work)) return;
  {
    std::unique_lock lock(impl_->mutex);
    if (!impl_->ended && !impl_->stopping && !impl_->lost) {
      // The thread runs: it had no time for the work yet, and gets to it later.
      lock.unlock();
      post(std::move(work));
      return;
    }
    // Lost but not ended means that the callbacks may still be running and using the same objects.
    impl_->threadEnded.wait(lock, [&] { return impl_->ended || impl_->stopping; });
  }
  work();
}

// True once the compositor has answered, by which time the events it sent before the answer have
// been dispatched; WlrootsClipboard::writeText() relies on that order.
bool WlrootsConnection::roundtrip() {
  // Asked on the connection's thread, answered there between two reads of its loop; the
  // answer is waited for here.
  Impl* s = impl_.get();
  // Shared with the entry in `syncs`, so an answer that comes after this call gave up still has a
  // flag to write to.
  auto answered = std::make_shared<bool>(false);
  // Set before the call, whose waiting counts too: if the thread takes up the work after 1.5 s,
  // the answer has half a second left.
  const auto deadline = std::chrono::steady_clock::now() + kAnswerLimit;
  if (std::this_thread::get_id() == s->thread.get_id()) {
    // Work of the thread's own: it reads the answer itself.
    wl_callback* callback = wl_display_sync(s->display);
    wl_callback_add_listener(callback, &Impl::syncListener(), s);
    s->syncs[callback] = answered;
    return dispatchUntil(s->display, [&] { return *answered; }, deadline) && *answered;
  }
  if (!call([s, answered] {
        wl_callback* callback = wl_display_sync(s->display);
        wl_callback_add_listener(callback, &Impl::syncListener(), s);
        s->syncs[callback] = answered;
      }))
    return false;
  std::unique_lock lock(s->mutex);
  // The end of the thread also ends the wait, and the flag then tells whether the answer came
  // first.
  s->threadEnded.wait_until(lock, deadline, [&] { return *answered || s->ended; });
  return *answered;
}

// These pointers are borrowed: they go with the connection, and one whose global was not announced
// is null.
wl_display* WlrootsConnection::display() const { return impl_->display; }
wl_seat* WlrootsConnection::seat() const { return impl_->seat; }
wl_shm* WlrootsConnection::shm() const { return impl_->shm; }
zwlr_screencopy_manager_v1* WlrootsConnection::screencopy() const { return impl_->screencopy; }
// Makes a further manager object with each call, apart from the shared one. release() does not
// know of it, so the caller has to destroy it before the connection closes.
zwlr_screencopy_manager_v1* WlrootsConnection::bindScreencopy() const {
  if (!impl_->screencopy) return nullptr;
  return bindAt<zwlr_screencopy_manager_v1>(impl_->registry, impl_->screencopyName,
                                            &zwlr_screencopy_manager_v1_interface, impl_->globals.screencopy, 3);
}
zwp_virtual_keyboard_manager_v1* WlrootsConnection::virtualKeyboard() const { return impl_->virtualKeyboard; }
zwlr_virtual_pointer_manager_v1* WlrootsConnection::virtualPointer() const { return impl_->virtualPointer; }
zwlr_data_control_manager_v1* WlrootsConnection::dataControl() const { return impl_->dataControl; }

// Like outputTransform(), for work on the connection's thread. The result lasts until the output
// is removed, which destroys the object.
wl_output* WlrootsConnection::output(uint32_t displayID) const {
  const auto* o = impl_->outputOf(displayID);
  return o ? o->output : nullptr;
}

int WlrootsConnection::outputTransform(uint32_t displayID) const {
  const auto* o = impl_->outputOf(displayID);
  // An output that is gone counts as unturned, which is what 0 means in wl_output_transform.
  return o ? o->transform : 0;
}
