#include "glib_loop.hpp"

#include <gst/gst.h>
#include <openssl/crypto.h>

#include <mutex>
#include <thread>

namespace vurn_webrtc::detail {

namespace {

struct Loop {
  GMainContext* ctx = nullptr;
  GMainLoop* loop = nullptr;
};

Loop* g_loop = nullptr;  // process lifetime
std::once_flag g_once;

gboolean run_fn(gpointer data) {
  auto* fn = static_cast<UniqueFn<void()>*>(data);
  (*fn)();
  return G_SOURCE_REMOVE;
}
void free_fn(gpointer data) { delete static_cast<UniqueFn<void()>*>(data); }

// OpenSSL frees its global and per-thread state from an exit handler of its own. The
// pipeline's streaming threads (DTLS over the ICE sources) use OpenSSL and end on their
// own schedule: a GLib pool thread leaves up to a quarter of a minute after its task
// stopped. One that ends while that handler runs frees its thread state a second time
// and the process crashes on its way out, for example on quit right after a session.
// The process is ending anyway, so its state is left to it. Only the first initialisation
// of OpenSSL in a process decides this, so it runs before any other static initialiser.
[[gnu::constructor(101)]] void keep_openssl_state_until_the_process_ends() {
  OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
}

}  // namespace

void glib_init() {
  std::call_once(g_once, [] {
    gst_init(nullptr, nullptr);
    g_loop = new Loop;
    g_loop->ctx = g_main_context_new();
    g_loop->loop = g_main_loop_new(g_loop->ctx, FALSE);
    std::thread([] {
      g_main_context_push_thread_default(g_loop->ctx);
      g_main_loop_run(g_loop->loop);
    }).detach();
    // Every peer connection of the process signs its DTLS handshakes with one certificate,
    // whose key GStreamer's DTLS elements make when the first of them is created, and the
    // DTLS and SRTP plugins load then too: inside the first offer or answer, where on a
    // busy machine they take seconds of that connection's time limit. They are made and
    // loaded now, on a thread of its own; a connection that comes sooner waits in
    // GStreamer for the same key, as it would have.
    std::thread([] {
      for (const char* element : {"dtlssrtpdec", "dtlssrtpenc"})
        if (GstElement* e = gst_element_factory_make(element, nullptr)) gst_object_unref(e);
    }).detach();
  });
}

void glib_invoke(UniqueFn<void()> fn) {
  glib_after(0, std::move(fn));
}

void glib_after(unsigned ms, UniqueFn<void()> fn) {
  glib_init();
  GSource* src = ms == 0 ? g_idle_source_new() : g_timeout_source_new(ms);
  g_source_set_priority(src, G_PRIORITY_DEFAULT);
  g_source_set_callback(src, run_fn, new UniqueFn<void()>(std::move(fn)), free_fn);
  g_source_attach(src, g_loop->ctx);
  g_source_unref(src);
}

}  // namespace vurn_webrtc::detail
