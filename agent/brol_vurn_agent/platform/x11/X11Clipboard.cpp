/*
 * Gives blocking clipboard calls to other threads while one thread does the X work. A public call
 * queues a function through run() and waits for its result; loop() executes it between X events.
 * Work that has to wait for an X event does so in waitFor(), which keeps dispatching events, so
 * other clients are still served and ownership changes still counted during a transfer. The
 * ownership state and the change count therefore need no lock, while the command queue is guarded
 * by the mutex.
 */
#include "platform/x11/X11Clipboard.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>
#include <poll.h>

#include <atomic>
#include <cerrno>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/x11/SelectionReply.hpp"
#include "platform/x11/X11DisplayModel.hpp"
#include "runtime/EventFd.hpp"

namespace {
using Clock = std::chrono::steady_clock;
// A whole transfer, however many steps it takes, ends after this.
constexpr auto kTransferLimit = std::chrono::seconds(10);

// Frees what XGetWindowProperty returned.
struct Property {
  Atom type = 0;
  int format = 0;
  unsigned long items = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  Property() = default;
  Property(const Property&) = delete;
  Property& operator=(const Property&) = delete;
  ~Property() {
    if (data) XFree(data);
  }
  // Xlib hands out 16-bit items as short and 32-bit items as long, whatever the size of long.
  // Three items of format 32 thus take 24 bytes where long has 8.
  size_t byteCount() const {
    const size_t unit = format == 8 ? 1 : format == 16 ? sizeof(short) : sizeof(long);
    return items * unit;
  }
};
}  // namespace

// Once open() has started the thread, the display is used by that thread alone until it is joined.
struct X11Clipboard::Impl {
  Display* display = nullptr;
  Window window = 0;  // owns the selection while a viewer's text is on the clipboard
  int fixesEventBase = 0;
  Atom clipboard = 0, utf8 = 0, textPlainUtf8 = 0, targets = 0, timestamp = 0, incr = 0, transfer = 0,
       timeProbe = 0;
  EventFd wakeFd;
  std::thread thread;
  std::atomic<bool> stopping{false};
  std::atomic<int64_t> stepTimeoutMs{2000};
  std::mutex mutex;
  std::deque<std::function<void()>> commands;
  // Guarded by the mutex. Once set, run() queues nothing more, since no one would execute it.
  bool ended = false;

  // Owned by the thread.
  int64_t count = 0;
  bool owning = false;
  std::string ownText;
  // The server time at which ownership was taken, given to clients that ask for TIMESTAMP.
  Time ownTime = CurrentTime;

  // Also runs when open() gives up halfway, so the display or the window may be missing. The
  // thread must have been joined before.
  ~Impl() {
    if (display) {
      if (window) XDestroyWindow(display, window);
      XCloseDisplay(display);
    }
  }

  Clock::duration step() const { return std::chrono::milliseconds(stepTimeoutMs.load()); }

  void wake() { wakeFd.tell(); }

  // Runs `work` on the thread and waits for its result; `fallback` once the thread ended.
  template <typename R>
  R run(std::function<R()> work, R fallback) {
    // std::function needs a copyable callable and a promise can only be moved, hence the shared
    // pointer. Calling run() from the thread itself would wait for itself forever.
    auto promise = std::make_shared<std::promise<R>>();
    auto result = promise->get_future();
    {
      std::lock_guard lock(mutex);
      // Tested under the lock that loop() holds when it sets the flag, so a command is either
      // refused here or still in the queue for loop() to take or drop.
      if (ended) return fallback;
      commands.push_back([promise, work = std::move(work)] { promise->set_value(work()); });
    }
    wake();
    try {
      return result.get();
    } catch (const std::future_error&) {
      return fallback;  // dropped when the thread ended
    }
  }

  void loop() {
    for (;;) {
      std::deque<std::function<void()>> batch;
      {
        std::lock_guard lock(mutex);
        // The batch runs without the lock, so callers can queue more while a long read is under
        // way.
        batch.swap(commands);
      }
      for (auto& c : batch) c();
      // Tested after the batch: commands already taken still run before the thread ends.
      if (stopping) break;
      // Xlib may have read events into its own queue already, which poll() on the socket would not
      // show; so the queue is emptied before sleeping.
      while (XPending(display) > 0) {
        XEvent ev;
        XNextEvent(display, &ev);
        dispatch(ev);
      }
      pollfd fds[2] = {{ConnectionNumber(display), POLLIN, 0}, {wakeFd.fd(), POLLIN, 0}};
      if (poll(fds, 2, -1) < 0 && errno != EINTR) break;
      if (fds[1].revents & POLLIN) wakeFd.drain();
    }
    // Declared before the lock and so destroyed after it: the promises break with the mutex free.
    std::deque<std::function<void()>> dropped;
    std::lock_guard lock(mutex);
    ended = true;
    dropped.swap(commands);  // their callers see a broken promise
  }

  // Events that matter whatever the thread waits for.
  void dispatch(XEvent& ev) {
    // XFixes events are numbered from a base the server assigns, so the type is compared at run
    // time.
    if (ev.type == fixesEventBase + XFixesSelectionNotify) {
      const auto& s = reinterpret_cast<const XFixesSelectionNotifyEvent&>(ev);
      // Every change counts, including those writeText() causes.
      if (s.selection == clipboard) ++count;
    } else if (ev.type == SelectionRequest) {
      answer(ev.xselectionrequest);
    } else if (ev.type == SelectionClear) {
      // Another client took the selection: the copy is dropped and later reads ask the new owner.
      if (ev.xselectionclear.selection == clipboard && ev.xselectionclear.window == window) {
        owning = false;
        std::string().swap(ownText);
      }
    }
  }

  // Handles events until one satisfies `want` (returned), the deadline passes or a stop
  // is requested (none).
  std::optional<XEvent> waitFor(const std::function<bool(const XEvent&)>& want, Clock::time_point deadline) {
    for (;;) {
      while (XPending(display) > 0) {
        XEvent ev;
        XNextEvent(display, &ev);
        // Dispatched before it is offered to `want`, so the state is up to date when the caller
        // resumes. Events that `want` turns down are used up here.
        dispatch(ev);
        if (want(ev)) return ev;
      }
      const auto left = deadline - Clock::now();
      if (left <= Clock::duration::zero() || stopping) return std::nullopt;
      pollfd fds[2] = {{ConnectionNumber(display), POLLIN, 0}, {wakeFd.fd(), POLLIN, 0}};
      // Rounded up: with 0.4 ms left the cast gives 0, and poll() would return at once and spin
      // until the deadline; 0 + 1 sleeps instead.
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(left).count() + 1;
      if (poll(fds, 2, static_cast<int>(ms)) < 0 && errno != EINTR) return std::nullopt;
      // Commands that arrive meanwhile run once the main loop is back; only a stop
      // matters here.
      if (fds[1].revents & POLLIN) wakeFd.drain();
    }
  }

  // Handles every event caused by requests made before this call (owner changes, a
  // lost ownership).
  void catchUp() {
    // After the round trip, the events caused by earlier requests are in Xlib's queue, so the loop
    // below needs no waiting.
    XSync(display, False);
    while (XPending(display) > 0) {
      XEvent ev;
      XNextEvent(display, &ev);
      dispatch(ev);
    }
  }

  int64_t changeCount() {
    catchUp();
    return count;
  }

  // A server time stamp, from a zero-length append to our window's property.
  std::optional<Time> serverTime() {
    // Even an append of nothing makes the server send a PropertyNotify with its current time. It
    // reaches us because open() selected PropertyChangeMask on this window.
    XChangeProperty(display, window, timeProbe, XA_INTEGER, 32, PropModeAppend, nullptr, 0);
    auto ev = waitFor(
        [&](const XEvent& e) {
          return e.type == PropertyNotify && e.xproperty.window == window && e.xproperty.atom == timeProbe;
        },
        Clock::now() + step());
    if (!ev) return std::nullopt;
    return ev->xproperty.time;
  }

  void writeText(const std::string& text) {
    auto time = serverTime();
    if (!time) return;
    XSetSelectionOwner(display, clipboard, window, *time);
    // The server ignores a request whose time is older than the last owner change, without an
    // error, so the result is asked for. On failure the text is dropped and the earlier state
    // stays.
    if (XGetSelectionOwner(display, clipboard) != window) return;
    // Set before the wait below, which may already dispatch another client's request for the new
    // text.
    owning = true;
    ownText = text;
    ownTime = *time;
    // X reports our own owner change later: wait for it, so that the count includes it.
    waitFor(
        [&](const XEvent& e) {
          if (e.type != fixesEventBase + XFixesSelectionNotify) return false;
          const auto& s = reinterpret_cast<const XFixesSelectionNotifyEvent&>(e);
          return s.selection == clipboard && s.owner == window && s.selection_timestamp == *time;
        },
        Clock::now() + step());
  }

  SelectionReply::Type classify(Atom type) const {
    if (type == utf8 || type == textPlainUtf8) return SelectionReply::Type::Utf8;
    if (type == XA_STRING) return SelectionReply::Type::Latin1;
    if (type == incr) return SelectionReply::Type::Incr;
    return SelectionReply::Type::Other;
  }

  // Reads (and deletes, when read whole) the transfer property of `requestor`, at most
  // `budget` bytes of it and a little more, so that a larger one is seen as such.
  bool readProperty(Window requestor, size_t budget, Property& p) {
    // The length is in units of 4 bytes. A budget of 10 gives 4 units, or 16 bytes: a text of 17
    // leaves 1 byte unread, and one of 12 is read whole and then rejected by SelectionReply.
    const long units = static_cast<long>(budget / 4 + 2);
    return XGetWindowProperty(display, requestor, transfer, 0, units, True, AnyPropertyType, &p.type, &p.format,
                              &p.items, &p.after, &p.data) == Success;
  }

  static Pasteboard::Text outcome(const SelectionReply& reply) {
    switch (reply.state()) {
      case SelectionReply::State::Done:
        return reply.text();
      case SelectionReply::State::TooLarge:
        return Pasteboard::TooLarge{reply.size()};
      default:
        return std::monostate{};
    }
  }

  // Asks the owner for `target`; `refused` tells whether the owner refused that target.
  Pasteboard::Text request(Window requestor, Atom target, size_t maxBytes, Clock::time_point transferEnd,
                           bool& refused) {
    refused = false;
    // The answer comes as a SelectionNotify event, with the data in the `transfer` property of
    // `requestor`.
    XConvertSelection(display, clipboard, target, transfer, requestor, CurrentTime);
    auto notify = waitFor(
        [&](const XEvent& e) { return e.type == SelectionNotify && e.xselection.requestor == requestor; },
        std::min(transferEnd, Clock::now() + step()));
    if (!notify) return Pasteboard::Text{};  // the owner did not answer
    // A refusal is told apart from silence, so that readText() tries a second target only with an
    // owner that responds.
    if (notify->xselection.property == None) {
      refused = true;
      return Pasteboard::Text{};
    }

    SelectionReply reply(maxBytes);
    {
      // The piece below points into this property's memory, which is freed at the end of the
      // block; begin() has copied what it keeps by then.
      Property p;
      // For INCR, the deletion that comes with this read is the owner's signal to send the first
      // chunk.
      if (!readProperty(requestor, maxBytes, p) || p.type == None) return Pasteboard::Text{};
      // The text did not fit the read, so its size is what was read plus what remains: 16 + 1 = 17
      // in the example of a 10-byte limit.
      if (p.after > 0 && p.type != incr) return Pasteboard::TooLarge{p.byteCount() + p.after};
      SelectionReply::Piece piece{classify(p.type), p.format, {p.data, p.byteCount()}, 0};
      // The announced size is one 32-bit item stored in a long; the mask removes whatever a wider
      // long holds above it. Without a usable item the size stays 0, which is only a missing hint.
      if (piece.type == SelectionReply::Type::Incr && p.format == 32 && p.items >= 1)
        piece.incrSize = static_cast<uint64_t>(reinterpret_cast<const unsigned long*>(p.data)[0]) & 0xFFFFFFFFu;
      reply.begin(piece);
    }
    // An incremental transfer: the owner writes each chunk after we deleted the last.
    while (reply.state() == SelectionReply::State::Pending) {
      // Each chunk gets a fresh step limit, but transferEnd caps them all, so an owner that
      // trickles data cannot hold the thread indefinitely.
      auto ev = waitFor(
          [&](const XEvent& e) {
            return e.type == PropertyNotify && e.xproperty.window == requestor && e.xproperty.atom == transfer &&
                   e.xproperty.state == PropertyNewValue;
          },
          std::min(transferEnd, Clock::now() + step()));
      if (!ev) return Pasteboard::Text{};  // the owner stopped or vanished
      Property p;
      // The text held never exceeds maxBytes, so this cannot wrap.
      const size_t budget = maxBytes - reply.text().size();
      if (!readProperty(requestor, budget, p)) return Pasteboard::Text{};
      // Type None means that there is no property. The empty chunk that ends a transfer is
      // different: it has a type and zero items, and goes on to chunk().
      if (p.type == None) continue;  // already gone again
      if (p.after > 0) return Pasteboard::TooLarge{reply.text().size() + p.byteCount() + p.after};
      reply.chunk({classify(p.type), p.format, {p.data, p.byteCount()}, 0});
    }
    return outcome(reply);
  }

  Pasteboard::Text readText(size_t maxBytes) {
    // A loss of ownership that is still queued must be seen before `owning` is relied on.
    catchUp();
    if (owning) {
      if (ownText.size() > maxBytes) return Pasteboard::TooLarge{ownText.size()};
      return ownText;
    }
    if (XGetSelectionOwner(display, clipboard) == None) return std::monostate{};
    // A window of its own for each read: whatever an abandoned transfer still sends goes
    // to a window that no longer exists.
    Window requestor = XCreateSimpleWindow(display, DefaultRootWindow(display), -10, -10, 1, 1, 0, 0, 0);
    // Must precede the request: chunks are announced by PropertyNotify, which the server sends
    // only to clients that selected it.
    XSelectInput(display, requestor, PropertyChangeMask);
    const auto transferEnd = Clock::now() + kTransferLimit;
    bool refused = false;
    auto text = request(requestor, utf8, maxBytes, transferEnd, refused);
    // The second attempt shares transferEnd with the first, so both together stay within one
    // transfer limit.
    if (refused) text = request(requestor, XA_STRING, maxBytes, transferEnd, refused);
    XDestroyWindow(display, requestor);
    XFlush(display);
    return text;
  }

  // Serves the clipboard's text to another client.
  void answer(const XSelectionRequestEvent& r) {
    XSelectionEvent reply{};
    reply.type = SelectionNotify;
    reply.display = display;
    reply.requestor = r.requestor;
    reply.selection = r.selection;
    reply.target = r.target;
    reply.time = r.time;
    // None tells the requestor that it was refused; it is replaced only where a property has been
    // written.
    reply.property = None;
    // Clients of older conventions leave the property None and expect the data under the target's
    // name.
    const Atom property = r.property == None ? r.target : r.property;
    if (owning && r.selection == clipboard && r.owner == window) {
      // The result is 0 when the server lacks BIG-REQUESTS. Both sizes are in units of 4 bytes:
      // 65535 units give 262140 - 32 = 262108 bytes of room.
      long maxRequest = XExtendedMaxRequestSize(display);
      if (maxRequest == 0) maxRequest = XMaxRequestSize(display);
      // Room for the text in one ChangeProperty request (its header is 24 bytes, 28 with BIG-REQUESTS).
      const size_t room = static_cast<size_t>(maxRequest) * 4 - 32;
      auto put8 = [&](Atom type, const std::string& bytes) {
        // A text too large for one request is refused, as no incremental transfer is offered.
        if (bytes.size() > room) return;
        XChangeProperty(display, r.requestor, property, type, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
        reply.property = property;
      };
      if (r.target == targets) {
        // Format 32 data must be passed as an array of long-sized items, which Atom is.
        const Atom list[] = {targets, timestamp, utf8, textPlainUtf8, XA_STRING};
        XChangeProperty(display, r.requestor, property, XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(list), 5);
        reply.property = property;
      } else if (r.target == timestamp) {
        const long t = static_cast<long>(ownTime);
        XChangeProperty(display, r.requestor, property, XA_INTEGER, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(&t), 1);
        reply.property = property;
      } else if (r.target == utf8 || r.target == textPlainUtf8) {
        put8(r.target, ownText);
      } else if (r.target == XA_STRING) {
        put8(XA_STRING, utf8ToLatin1(ownText));
      }
    }
    // Sent for refusals too, or the requestor would wait until its own timeout.
    XSendEvent(display, r.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
    XFlush(display);
  }
};

X11Clipboard::X11Clipboard(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// The flag is set before the wake-up, so the woken thread sees it; a waitFor() under way gives up
// as well. The join must come before impl_ is freed, because the thread uses it through a plain
// pointer.
X11Clipboard::~X11Clipboard() {
  impl_->stopping = true;
  impl_->wake();
  if (impl_->thread.joinable()) impl_->thread.join();
}

// Each early return destroys `impl`, which closes the connection.
std::expected<std::shared_ptr<X11Clipboard>, std::string> X11Clipboard::open(const std::string& displayName) {
  auto impl = std::make_unique<Impl>();
  impl->display = openX11Display(displayName);
  if (!impl->display) return std::unexpected("cannot open X display " + displayName);
  Display* d = impl->display;
  int errorBase = 0, major = 5, minor = 0;
  if (!XFixesQueryExtension(d, &impl->fixesEventBase, &errorBase) || !XFixesQueryVersion(d, &major, &minor) ||
      major < 1)
    return std::unexpected(std::string("the X server has no XFixes selection events"));
  const char* names[] = {"CLIPBOARD", "UTF8_STRING", "text/plain;charset=utf-8", "TARGETS",
                         "TIMESTAMP", "INCR",        "BROLVURN_CLIPBOARD",       "BROLVURN_TIME"};
  Atom atoms[8];
  // False creates atoms that do not exist yet. The order of the names must match the assignments
  // below.
  XInternAtoms(d, const_cast<char**>(names), 8, False, atoms);
  impl->clipboard = atoms[0];
  impl->utf8 = atoms[1];
  impl->textPlainUtf8 = atoms[2];
  impl->targets = atoms[3];
  impl->timestamp = atoms[4];
  impl->incr = atoms[5];
  impl->transfer = atoms[6];
  impl->timeProbe = atoms[7];
  // Never mapped, so never visible; it exists to own the selection and to receive events.
  impl->window = XCreateSimpleWindow(d, DefaultRootWindow(d), -10, -10, 1, 1, 0, 0, 0);
  XSelectInput(d, impl->window, PropertyChangeMask);
  // Covers a new owner, a destroyed owner window and an owner that disconnected, so losing the
  // clipboard's content counts as a change too.
  XFixesSelectSelectionInput(d, impl->window, impl->clipboard,
                             XFixesSetSelectionOwnerNotifyMask | XFixesSelectionWindowDestroyNotifyMask |
                                 XFixesSelectionClientCloseNotifyMask);
  XSync(d, False);
  if (!impl->wakeFd.ok()) return std::unexpected(std::string("eventfd failed"));
  Impl* raw = impl.get();
  // Started last, when all that loop() uses is set up.
  impl->thread = std::thread([raw] { raw->loop(); });
  return std::shared_ptr<X11Clipboard>(new X11Clipboard(std::move(impl)));
}

int64_t X11Clipboard::changeCount() {
  // Gives 0 once the thread has ended.
  return impl_->run<int64_t>([this] { return impl_->changeCount(); }, 0);
}

Pasteboard::Text X11Clipboard::readText(size_t maxBytes) {
  return impl_->run<Text>([this, maxBytes] { return impl_->readText(maxBytes); }, Text{});
}

void X11Clipboard::writeText(const std::string& text) {
  // run() returns only when the command has run or been dropped, so capturing `text` by reference
  // is sound.
  impl_->run<bool>(
      [this, &text] {
        impl_->writeText(text);
        return true;
      },
      false);
}

// Bypasses the queue through an atomic; a wait already begun keeps its deadline.
void X11Clipboard::setStepTimeout(std::chrono::milliseconds limit) { impl_->stepTimeoutMs = limit.count(); }
