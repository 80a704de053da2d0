#pragma once
// A connection to PipeWire on a thread of its own: the thread's loop, its context, the
// core and one stream, torn down in the reverse order with the loop stopped first, so
// that no callback runs during the tear-down. An owner whose callbacks use its other
// members declares this one last, so that it goes first.
#include <pipewire/pipewire.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <expected>
#include <mutex>
#include <string>

struct PipeWireThread {
  pw_thread_loop* loop = nullptr;
  pw_context* context = nullptr;
  pw_core* core = nullptr;
  pw_stream* stream = nullptr;

  PipeWireThread() = default;
  PipeWireThread(const PipeWireThread&) = delete;
  PipeWireThread& operator=(const PipeWireThread&) = delete;
  ~PipeWireThread() {
    if (loop) pw_thread_loop_stop(loop);
    if (stream) pw_stream_destroy(stream);
    if (core) pw_core_disconnect(core);
    if (context) pw_context_destroy(context);
    if (loop) pw_thread_loop_destroy(loop);
  }

  // Makes and starts the thread named `name` and connects the core: through `fd` when one
  // is given (taken, closed on failure too), else to the session's PipeWire. On success
  // the loop is left locked, for the stream to be made and connected under the lock.
  std::expected<void, std::string> start(const char* name, int fd = -1) {
    static std::once_flag once;
    std::call_once(once, [] { pw_init(nullptr, nullptr); });
    auto fail = [&](const char* why) {
      if (fd >= 0) close(fd);
      return std::unexpected(std::string(why));
    };
    loop = pw_thread_loop_new(name, nullptr);
    if (!loop) return fail("cannot make the PipeWire loop");
    context = pw_context_new(pw_thread_loop_get_loop(loop), nullptr, 0);
    if (!context) return fail("cannot make the PipeWire context");
    if (pw_thread_loop_start(loop) < 0) return fail("cannot start the PipeWire loop");
    pw_thread_loop_lock(loop);
    // PipeWire closes a descriptor it was given, on failure too.
    core = fd >= 0 ? pw_context_connect_fd(context, fd, nullptr, 0) : pw_context_connect(context, nullptr, 0);
    if (!core) {
      const int error = errno;
      pw_thread_loop_unlock(loop);
      return std::unexpected(std::string("cannot reach PipeWire: ") + std::strerror(error));
    }
    return {};
  }
};
