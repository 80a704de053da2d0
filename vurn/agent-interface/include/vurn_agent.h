/* Host agent C interface of brol-vurn: start, steer, observe and feed one host agent
 * that serves remote-desktop viewers over QUIC and relays. Nothing is ever called back
 * into the application; every result is returned or polled.
 *
 * Strings returned by these functions are NUL-terminated UTF-8 owned by the caller and
 * released with vurn_agent_free_string. Text arguments are borrowed; a null or non-UTF-8
 * text counts as absent. Every function taking a handle does nothing (and returns null,
 * false, 1 or nothing) for a null handle. */
#ifndef VURN_AGENT_H
#define VURN_AGENT_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
#define VURN_AGENT_NOEXCEPT noexcept
extern "C" {
#else
#define VURN_AGENT_NOEXCEPT
#endif

/* One running host agent; valid from vurn_agent_start until vurn_agent_stop. */
typedef struct VurnAgent VurnAgent;

/* One Opus encoder with its packet queue; used by one thread at a time. */
typedef struct VurnOpusEncoder VurnOpusEncoder;

/* Result of vurn_agent_start. On failure the seven leading fields are zero/null and only
 * status (1: a required text argument missing, 2: any other failure) and error are set. */
typedef struct VurnAgentStartResult {
  VurnAgent* handle;
  uint16_t port;
  char* pairing;
  char* relay_pairing;
  char* cloudflare_pairing;
  char* websocket_pairing;
  char* connection_key;
  int32_t status;
  char* error;
} VurnAgentStartResult;

/* ---- lifecycle and control ---- */

VurnAgentStartResult vurn_agent_start(const char* bind_addr, const char* data_dir,
                                      const char* advertise_host, const char* relay_addr,
                                      const char* relay_fingerprint, const char* cloud_api_base,
                                      const char* cloud_token, const char* relay_websocket_url,
                                      const char* relay_shared_secret, bool separate_key,
                                      const char* custom_key, uint64_t kicked_session_key,
                                      const char* allowlist, bool require_approval) VURN_AGENT_NOEXCEPT;

/* Asks the serve loop to stop and waits for it, at most about 1 s. */
void vurn_agent_shutdown(VurnAgent* agent) VURN_AGENT_NOEXCEPT;

/* Destroys the agent; blocks until its runtime threads have ended. */
void vurn_agent_stop(VurnAgent* agent) VURN_AGENT_NOEXCEPT;

/* The next event (one JSON object), waiting at most timeout_ms; null on time-out. */
char* vurn_agent_poll_event(VurnAgent* agent, uint32_t timeout_ms) VURN_AGENT_NOEXCEPT;

/* Releases a string returned by this library (vurn_agent_* and vurn_viewer_*); null is ignored. */
void vurn_agent_free_string(char* s) VURN_AGENT_NOEXCEPT;

void vurn_agent_approve_session(VurnAgent* agent, uint64_t session_key) VURN_AGENT_NOEXCEPT;

bool vurn_agent_client_connected(VurnAgent* agent) VURN_AGENT_NOEXCEPT;

/* Ends the session with that key; key 0 ends every session. */
void vurn_agent_kick_session(VurnAgent* agent, uint64_t session_key) VURN_AGENT_NOEXCEPT;

/* Ends every session because the screen sharing was stopped on this computer: each viewer
   is told so (Kicked "sharing was stopped on this computer") as its session ends. */
void vurn_agent_kick_sharing_stopped(VurnAgent* agent) VURN_AGENT_NOEXCEPT;

void vurn_agent_set_require_approval(VurnAgent* agent, bool require) VURN_AGENT_NOEXCEPT;

/* Installs the share secret verifying guest tickets; null clears it. */
void vurn_agent_set_share_secret(VurnAgent* agent, const char* secret) VURN_AGENT_NOEXCEPT;

/* Process-wide: the capability mask announced to viewers becomes 2047 (true) or 1983
 * (with the view-only bit below kept as it is). */
void vurn_agent_set_mic_available(bool available) VURN_AGENT_NOEXCEPT;

/* Process-wide: whether the mask announced to viewers has bit 2048, which tells them that
 * this desktop can be watched but not controlled (their input is not applied). */
void vurn_agent_set_desktop_view_only(bool view_only) VURN_AGENT_NOEXCEPT;

/* A new direct pairing string for another advertised host; null when host is absent. */
char* vurn_agent_rebuild_pairing(VurnAgent* agent, const char* advertise_host) VURN_AGENT_NOEXCEPT;

/* Removes the identity files of data_dir; errors are ignored. */
void vurn_agent_wipe_identity(const char* data_dir) VURN_AGENT_NOEXCEPT;

/* Revokes a share link and ends its live sessions. */
void vurn_agent_revoke_link(VurnAgent* agent, uint64_t link_id) VURN_AGENT_NOEXCEPT;

/* ---- pushes (copy and enqueue; never wait for a viewer) ---- */

/* 1 for a null handle, else 0. */
int32_t vurn_agent_push_video_config(VurnAgent* agent, uint32_t display_id, uint32_t width,
                                     uint32_t height) VURN_AGENT_NOEXCEPT;

/* 1 for a null handle or null data with non-zero len, else 0 (also when dropped). */
int32_t vurn_agent_push_video_frame(VurnAgent* agent, uint32_t display_id, const uint8_t* data,
                                    size_t len, uint64_t pts, bool keyframe) VURN_AGENT_NOEXCEPT;

/* codec 0 AAC-LC, 1 Opus; 1 for a null handle, null config with non-zero len, or another codec. */
int32_t vurn_agent_push_audio_config(VurnAgent* agent, int32_t codec, uint32_t sample_rate,
                                     uint8_t channels, const uint8_t* config, size_t config_len) VURN_AGENT_NOEXCEPT;

int32_t vurn_agent_push_audio_frame(VurnAgent* agent, const uint8_t* data, size_t len,
                                    uint64_t pts) VURN_AGENT_NOEXCEPT;

/* {"displays":[{"id","name","width","height"},...],"active":id} */
void vurn_agent_push_displays(VurnAgent* agent, const char* displays_json) VURN_AGENT_NOEXCEPT;

void vurn_agent_push_clipboard(VurnAgent* agent, const char* text) VURN_AGENT_NOEXCEPT;

void vurn_agent_push_loupe_tile(VurnAgent* agent, const uint8_t* data, size_t len) VURN_AGENT_NOEXCEPT;

/* Why the host's picture does not come (its capture could not start), told to every
 * viewer as an error (AgentMsg::Error with the text), and to each viewer that comes
 * later; an empty text (or null) says that the picture comes again. */
void vurn_agent_push_picture_trouble(VurnAgent* agent, const char* text) VURN_AGENT_NOEXCEPT;

/* Characters of a viewer's text that this desktop could not type (no key of its keyboard
 * types them, nor does a compose sequence of its keys): told to the viewers that sent text
 * in the last 10 s and announce numeric rejections (capability bit 512), as
 * AgentMsg::Rejected with code 20 and the characters as the reason. Null or empty sends
 * nothing. */
void vurn_agent_push_text_not_typed(VurnAgent* agent, const char* text) VURN_AGENT_NOEXCEPT;

/* ---- Opus encoder (needs no running agent) ---- */

/* voice 1: VOIP profile, voice signal, 24 kbit/s; voice 0: AUDIO, music, 64 kbit/s.
 * Null when libopus refuses the parameters. */
VurnOpusEncoder* vurn_agent_opus_encoder_new(uint32_t sample_rate, uint8_t channels, int32_t voice) VURN_AGENT_NOEXCEPT;

/* count = number of floats, all channels together. 0 done; 1 bad arguments; 3 encoding error. */
int32_t vurn_agent_opus_encode_push(VurnOpusEncoder* enc, const float* samples, size_t count,
                                    uint64_t pts) VURN_AGENT_NOEXCEPT;

/* Length of the packet copied out; 0 when none is queued; -1 for null arguments or a
 * capacity smaller than the next packet (which then stays queued). */
int64_t vurn_agent_opus_encode_next(VurnOpusEncoder* enc, uint8_t* out, size_t capacity,
                                    uint64_t* pts_out) VURN_AGENT_NOEXCEPT;

void vurn_agent_opus_encoder_free(VurnOpusEncoder* enc) VURN_AGENT_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif /* VURN_AGENT_H */
