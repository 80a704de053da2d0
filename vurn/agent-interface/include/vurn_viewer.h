/* Viewer C interface of brol-vurn: open one remote-desktop session to a host agent from
 * a pairing string or a share link, poll its events and video frames, and send input.
 *
 * Every call blocks its thread until done; nothing is ever called back. A null handle
 * is accepted everywhere: polls return null, vurn_viewer_is_closed returns true, the
 * rest do nothing. Text arguments are NUL-terminated UTF-8, borrowed for the call; an
 * optional text that is null or not UTF-8 counts as absent. Returned texts are freed
 * with vurn_agent_free_string (vurn_agent.h), frame buffers with vurn_viewer_free_bytes.
 *
 * Polls of different kinds, sends and vurn_viewer_is_closed may run at the same time on
 * one handle from different threads; vurn_viewer_close must be the last call on it.
 *
 * A failure inside a call (an exception, memory running out) never ends the process: an
 * open reports it with code 3 and its text, a poll returns null (the item is lost), the
 * other calls do nothing. */
#ifndef VURN_VIEWER_H
#define VURN_VIEWER_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
#define VURN_VIEWER_NOEXCEPT noexcept
extern "C" {
#else
#define VURN_VIEWER_NOEXCEPT
#endif

/* One open viewer session; valid from vurn_viewer_open until vurn_viewer_close. */
typedef struct VurnViewerSession VurnViewerSession;

/* Result of vurn_viewer_open. error_code: 0 open; 1 null or non-UTF-8 pairing; 2 not a
 * pairing string or share link, or a pairing error; 3 missing cloud values or connection
 * key, network, refusal or runtime error; 4 time-out. error_message is null on success
 * (and when the text would hold a NUL byte); free it with vurn_agent_free_string. */
typedef struct VurnViewerOpenResult {
  VurnViewerSession* handle;
  int32_t error_code;
  char* error_message;
} VurnViewerOpenResult;

/* Opens a session from a pairing string, a share link or a cloud link within timeout_secs
 * (a share link is redeemed first, a cloud link resolved first, each within its own
 * timeout_secs). A null client_name sends "brol-vurn". Direct and QUIC-relay pairings open
 * a QUIC session. The cloud's room pairings and links need cloud_api_base and auth_token
 * (the signed-in account): "c:" and share links open a WebRTC session, "w:" and share
 * links whose invite names the transport "websocket" a stream-relay session, "u:" WebRTC
 * and then the stream relay. A cloud link ("tessiklink://", a desktop's unified link)
 * opens the stream relay its invite names when the transport is "websocket", else WebRTC
 * and then the cloud's stream relay; a failed resolution is code 3 with its text.
 * connection_key stands in for a pairing or invite without a token. */
VurnViewerOpenResult vurn_viewer_open(const char* pairing, const char* client_name, uint32_t width,
                                      uint32_t height, uint32_t timeout_secs, const char* cloud_api_base,
                                      const char* auth_token, const char* connection_key,
                                      float scale) VURN_VIEWER_NOEXCEPT;

/* Makes every vurn_viewer_open in progress in this process return promptly with code 3
 * and "runtime: open cancelled"; opens started afterwards are not affected. For an
 * application that quits while a viewer still connects. */
void vurn_viewer_cancel_opens(void) VURN_VIEWER_NOEXCEPT;

/* The next session event as one JSON object, waiting at most timeout_ms; null when none. */
char* vurn_viewer_poll_event(VurnViewerSession* h, uint32_t timeout_ms) VURN_VIEWER_NOEXCEPT;

/* The next H.264 access unit, waiting at most timeout_ms. Null and nothing written when h
 * or an out-pointer is null; null with *out_len 0 when no frame came. Otherwise writes the
 * length, the timestamp in ms and the key-frame flag (1/0); free the buffer with
 * vurn_viewer_free_bytes(ptr, *out_len). */
uint8_t* vurn_viewer_poll_frame(VurnViewerSession* h, uint32_t timeout_ms, size_t* out_len, uint64_t* out_pts,
                                uint8_t* out_keyframe) VURN_VIEWER_NOEXCEPT;

/* Frees a frame buffer; nothing for a null pointer or a length of 0. */
void vurn_viewer_free_bytes(uint8_t* ptr, size_t len) VURN_VIEWER_NOEXCEPT;

/* True once the session has ended; true for a null handle. */
bool vurn_viewer_is_closed(VurnViewerSession* h) VURN_VIEWER_NOEXCEPT;

/* The capability mask of the host's HelloAck; 0 for a null handle. Bit 2048: the host's
 * desktop can be watched but not controlled (the viewer's input is not applied). */
uint64_t vurn_viewer_agent_caps(VurnViewerSession* h) VURN_VIEWER_NOEXCEPT;

/* Tells the host the viewer is leaving, then destroys the session and frees h; returns
 * once the session's threads have stopped. */
void vurn_viewer_close(VurnViewerSession* h) VURN_VIEWER_NOEXCEPT;

void vurn_viewer_request_keyframe(VurnViewerSession* h) VURN_VIEWER_NOEXCEPT;

/* keycode: macOS virtual key code; modifiers: the viewer's modifier bits. */
void vurn_viewer_send_key(VurnViewerSession* h, uint16_t keycode, uint8_t modifiers, bool down) VURN_VIEWER_NOEXCEPT;

/* Text typed that no key code with the modifier bits carries (a character of a level
 * beyond Shift, a dead key's or compose sequence's result, an input method's text);
 * the host types it in its desktop's layout. NUL-terminated UTF-8; null, empty or not
 * UTF-8 sends nothing. */
void vurn_viewer_send_text(VurnViewerSession* h, const char* text) VURN_VIEWER_NOEXCEPT;

/* button 0 primary, 1 secondary, 2 other; any other value is sent as 0. */
void vurn_viewer_send_mouse_button(VurnViewerSession* h, uint8_t button, bool down) VURN_VIEWER_NOEXCEPT;

/* x, y: the pointer position normalised to 0..1 across the streamed picture. */
void vurn_viewer_send_mouse_move(VurnViewerSession* h, double x, double y) VURN_VIEWER_NOEXCEPT;

void vurn_viewer_send_scroll(VurnViewerSession* h, double dx, double dy) VURN_VIEWER_NOEXCEPT;

void vurn_viewer_set_quality(VurnViewerSession* h, uint8_t level, bool auto_downgrade) VURN_VIEWER_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif /* VURN_VIEWER_H */
