/* brolvane.h: the C interface of the brolvane client core library.
 *
 * Conventions shared by every family:
 *  - strings passed in are borrowed for the call only (NUL-terminated UTF-8);
 *    NULL or invalid UTF-8 counts as a missing argument;
 *  - everything returned (strings, byte buffers, arrays, handles) belongs to the
 *    caller until it is given back to its matching release function;
 *  - every function blocks its calling thread and never calls back.
 *
 * This header compiles as C (C11) and as C++.
 */
#ifndef BROLVANE_H
#define BROLVANE_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#define BROLVANE_NOEXCEPT noexcept
#else
#define BROLVANE_NOEXCEPT
#endif

/* ======================================================================
 * Release functions and banner
 * ====================================================================== */

/* Releases a C string returned by this library. NULL does nothing. */
void brolvane_free_string(char* s) BROLVANE_NOEXCEPT;

/* Releases a byte buffer of `len` bytes returned by this library (datagrams,
 * overlays, terminal output, frames, shell output). NULL or len 0 does nothing. */
void brolvane_bytes_free(uint8_t* ptr, size_t len) BROLVANE_NOEXCEPT;

/* Releases an array of `count` u32 values. NULL or count 0 does nothing. */
void brolvane_u32_array_free(uint32_t* ptr, size_t count) BROLVANE_NOEXCEPT;

/* Releases an array of `count` u64 values. NULL or count 0 does nothing. */
void brolvane_u64_array_free(uint64_t* ptr, size_t count) BROLVANE_NOEXCEPT;

/* "hello, <name> (from brolvane-core 0.1.0)", or NULL when name is NULL or not
 * UTF-8. Release with brolvane_free_string. */
char* brolvane_hello(const char* name) BROLVANE_NOEXCEPT;

/* ======================================================================
 * Shared result records
 * ====================================================================== */

/* A handle or an error: error_code 0 means success and error_message NULL. */
typedef struct BrolvaneHandleResult {
  void* handle;
  int32_t error_code;
  char* error_message;
} BrolvaneHandleResult;

/* ======================================================================
 * Mosh session
 *
 * One mosh client session without input or output of its own: received
 * datagrams and keystrokes go in; datagrams to send, terminal output,
 * prediction overlays, echo acknowledgements and session requests come out.
 * A handle must not be used by two threads at once.
 *
 * Status codes: 0 success; -1 a required pointer is NULL; -3 prediction mode
 * out of range; -4 datagram could not be opened; -5 bad fragment;
 * -6 decompression failed; -7 bad instruction; -8 bad host message;
 * -9 stale or duplicate datagram.
 * ====================================================================== */

typedef struct BrolvaneMoshSession* BrolvaneSessionHandle;

/* key: 16 bytes; role: 0 client, 1 server. NULL on bad arguments. */
BrolvaneSessionHandle brolvane_session_new(const uint8_t* key, size_t key_len, uint8_t role) BROLVANE_NOEXCEPT;
/* Releases everything and zeroes the key. NULL does nothing. */
void brolvane_session_free(BrolvaneSessionHandle handle) BROLVANE_NOEXCEPT;

int32_t brolvane_session_ingest(BrolvaneSessionHandle handle, const uint8_t* datagram, size_t len) BROLVANE_NOEXCEPT;
int32_t brolvane_session_push_keystroke(BrolvaneSessionHandle handle, const uint8_t* bytes, size_t len) BROLVANE_NOEXCEPT;
int32_t brolvane_session_push_resize(BrolvaneSessionHandle handle, uint32_t columns, uint32_t rows) BROLVANE_NOEXCEPT;
/* Number of datagrams added to the outgoing queue. */
size_t brolvane_session_flush_outgoing(BrolvaneSessionHandle handle) BROLVANE_NOEXCEPT;

/* The take/drain functions return a buffer the caller releases with
 * brolvane_bytes_free(ptr, *out_len) (arrays: brolvane_u64_array_free /
 * brolvane_u32_array_free). NULL with 0 stored when there is nothing. */
uint8_t* brolvane_session_take_next_outgoing(BrolvaneSessionHandle handle, size_t* out_len) BROLVANE_NOEXCEPT;
uint8_t* brolvane_session_take_prediction_overlay(BrolvaneSessionHandle handle, size_t* out_len) BROLVANE_NOEXCEPT;
uint8_t* brolvane_session_drain_host_bytes(BrolvaneSessionHandle handle, size_t* out_len) BROLVANE_NOEXCEPT;
uint64_t* brolvane_session_drain_echo_acks(BrolvaneSessionHandle handle, size_t* out_count) BROLVANE_NOEXCEPT;
/* Request codes: 0 close, 1 suspend. */
uint32_t* brolvane_session_drain_session_requests(BrolvaneSessionHandle handle, size_t* out_count) BROLVANE_NOEXCEPT;

/* Prediction mode: 0 adaptive, 1 always, 2 never. */
uint8_t brolvane_session_prediction_mode(BrolvaneSessionHandle handle) BROLVANE_NOEXCEPT;
int32_t brolvane_session_set_prediction_mode(BrolvaneSessionHandle handle, uint8_t mode) BROLVANE_NOEXCEPT;

/* One block of keystrokes as the predictor saw it: the number of the client
 * state that carries it (an echo acknowledgement of at least that number
 * means the server has taken it), its printable ASCII characters that may be
 * shown before the server echoes them (NULL and 0 when none), and whether
 * every keystroke of the block is among them. text is released with
 * brolvane_bytes_free(text, text_len). */
typedef struct BrolvanePrediction {
  uint64_t state_num;
  uint8_t* text;
  size_t text_len;
  bool complete;
} BrolvanePrediction;

/* Takes the oldest prediction (one per block of keystrokes pushed while the
 * mode is not never): 1 with *out filled, 0 when none is queued, -1 for a
 * NULL argument. brolvane_session_take_prediction_overlay takes from the same
 * queue. */
int32_t brolvane_session_take_prediction(BrolvaneSessionHandle handle, BrolvanePrediction* out) BROLVANE_NOEXCEPT;

/* The client is leaving: every later flush sends the shutdown state until the
 * server acknowledges it (and ends its side of the session); keystrokes and
 * resizes pushed afterwards are dropped. 0, or -1 for NULL. */
int32_t brolvane_session_start_shutdown(BrolvaneSessionHandle handle) BROLVANE_NOEXCEPT;
/* Whether the server has acknowledged the shutdown (false for NULL). */
bool brolvane_session_shutdown_acknowledged(BrolvaneSessionHandle handle) BROLVANE_NOEXCEPT;

/* ======================================================================
 * Viewer session
 *
 * One remote-desktop session to a host agent, opened from a pairing string
 * ("vurnpair:1:..."), a link ("tessiklink://CODE") or a share link
 * ("tessikshare://CODE"): over QUIC (direct and QUIC-relay pairings), WebRTC
 * ("c:" and "u:" pairings, links, share links) or the cloud stream relay
 * ("w:" pairings, invites naming the transport "websocket", and when WebRTC
 * fails for "u:" pairings, links and share links).
 *
 * Error codes of brolvane_vurn_open: 0 open; 1 pairing missing ("null
 * pairing"); 2 not a pairing string ("invalid pairing") or a pairing error;
 * 3 a missing cloud account, connection key or relay value, a failed link
 * resolution, a network or runtime error; 4 time-out; 5 refused; 6 the host
 * does not speak this version; 7 not admitted; 8 approval denied; 9 link
 * expired; 10 link revoked; 11 too many viewers; 12 user not allowed;
 * 13 link full; 14 not booked.
 *
 * Events (brolvane_vurn_poll_event) are one JSON object each, without white
 * space:
 *   {"type":"videoConfig","width":W,"height":H}
 *   {"type":"audioConfig","codec":"opus"|"aac","sampleRate":R,"channels":C,"asc":"hex"}
 *   {"type":"streamConfig","display":D,"width":W,"height":H}
 *   {"type":"closed"}   {"type":"pendingApproval"}
 *   {"active":A,"displays":[{"height":H,"id":I,"name":"N","width":W}],"type":"displays"}
 *   {"text":"T","type":"clipboard"}   {"reason":"R","type":"kicked"}
 *   {"message":"M","type":"error"}   (what went wrong on the host's side; "" once right again)
 *   {"text":"T","type":"textNotTyped"}   (characters of the text sent that the host's desktop could not type)
 *   {"options":[{"label":"L","level":N}],"type":"qualityOptions"}
 *
 * Frames, audio packets and loupe images are malloc'd copies of exactly their
 * length, released with brolvane_bytes_free(ptr, len); events with
 * brolvane_free_string. When nothing comes in time a poll returns NULL with
 * *out_len 0; a NULL handle or out pointer returns NULL at once, writing
 * nothing. Polls of different kinds may wait at the same time on different
 * threads and sends may run beside them; brolvane_vurn_close must not
 * overlap any other call on the handle. A NULL handle: polls NULL, is_closed
 * true, agent_caps 0, the rest nothing. A failure inside a call (an exception,
 * memory running out) never ends the process: open reports code 3 with its
 * runtime text ("runtime: out of memory"), a poll returns NULL with *out_len 0
 * (the item is lost), is_closed true, agent_caps 0, the rest nothing.
 * ====================================================================== */

typedef struct BrolvaneVurnSession* BrolvaneVurnHandle;

/* handle: a BrolvaneVurnHandle. client_name NULL: "brolvane". timeout_secs
 * bounds link resolution or share redemption and, separately, the connection.
 * cloud_api_base and auth_token: the signed-in account (NULL: none; empty is
 * kept as empty). connection_key (NULL or empty: none) stands in for an empty
 * pairing or invite token. The session key is passed to the host as given. */
BrolvaneHandleResult brolvane_vurn_open(const char* pairing, const char* client_name, uint32_t width,
                                        uint32_t height, uint32_t timeout_secs, const char* cloud_api_base,
                                        const char* auth_token, const char* connection_key, float scale,
                                        uint64_t session_key) BROLVANE_NOEXCEPT;

char* brolvane_vurn_poll_event(BrolvaneVurnHandle h, uint32_t timeout_ms) BROLVANE_NOEXCEPT;
/* One encoded H.264 frame with its time stamp (ms), key-frame flag (1/0) and display. */
uint8_t* brolvane_vurn_poll_frame(BrolvaneVurnHandle h, uint32_t timeout_ms, size_t* out_len, uint64_t* out_pts,
                                  uint8_t* out_keyframe, uint32_t* out_display) BROLVANE_NOEXCEPT;
/* One audio packet in the codec of the last audioConfig event. */
uint8_t* brolvane_vurn_poll_audio(BrolvaneVurnHandle h, uint32_t timeout_ms, size_t* out_len,
                                  uint64_t* out_pts) BROLVANE_NOEXCEPT;
/* One loupe (magnifier) image as the host sent it. */
uint8_t* brolvane_vurn_poll_loupe(BrolvaneVurnHandle h, uint32_t timeout_ms, size_t* out_len) BROLVANE_NOEXCEPT;

bool brolvane_vurn_is_closed(BrolvaneVurnHandle h) BROLVANE_NOEXCEPT;
/* The capability bits the host announced. */
uint64_t brolvane_vurn_agent_caps(BrolvaneVurnHandle h) BROLVANE_NOEXCEPT;
/* Tells the host the viewer leaves, stops the session and frees the handle. */
void brolvane_vurn_close(BrolvaneVurnHandle h) BROLVANE_NOEXCEPT;

void brolvane_vurn_resize(BrolvaneVurnHandle h, uint32_t width, uint32_t height, float scale) BROLVANE_NOEXCEPT;
void brolvane_vurn_select_display(BrolvaneVurnHandle h, uint32_t display) BROLVANE_NOEXCEPT;
void brolvane_vurn_subscribe_display(BrolvaneVurnHandle h, uint32_t display) BROLVANE_NOEXCEPT;
void brolvane_vurn_unsubscribe_display(BrolvaneVurnHandle h, uint32_t display) BROLVANE_NOEXCEPT;
/* The display that receives input. */
void brolvane_vurn_set_input_display(BrolvaneVurnHandle h, uint32_t display) BROLVANE_NOEXCEPT;
void brolvane_vurn_send_mouse_move(BrolvaneVurnHandle h, double x, double y) BROLVANE_NOEXCEPT;
/* Buttons 1 and 2 are sent as they are, every other number as 0. */
void brolvane_vurn_send_mouse_button(BrolvaneVurnHandle h, uint8_t button, bool down) BROLVANE_NOEXCEPT;
void brolvane_vurn_send_scroll(BrolvaneVurnHandle h, double dx, double dy) BROLVANE_NOEXCEPT;
void brolvane_vurn_send_key(BrolvaneVurnHandle h, uint16_t keycode, uint8_t modifiers, bool down) BROLVANE_NOEXCEPT;
/* NULL or invalid UTF-8 sends nothing. */
void brolvane_vurn_send_text(BrolvaneVurnHandle h, const char* text) BROLVANE_NOEXCEPT;
/* The viewer's clipboard for the host; NULL or invalid UTF-8 sends nothing. */
void brolvane_vurn_send_clipboard(BrolvaneVurnHandle h, const char* text) BROLVANE_NOEXCEPT;
void brolvane_vurn_send_network_stats(BrolvaneVurnHandle h, uint16_t observed_fps, uint32_t gap_ms) BROLVANE_NOEXCEPT;
void brolvane_vurn_set_quality(BrolvaneVurnHandle h, uint8_t level, bool auto_downgrade) BROLVANE_NOEXCEPT;
void brolvane_vurn_request_keyframe(BrolvaneVurnHandle h) BROLVANE_NOEXCEPT;
void brolvane_vurn_set_audio(BrolvaneVurnHandle h, bool on) BROLVANE_NOEXCEPT;
void brolvane_vurn_set_mic(BrolvaneVurnHandle h, bool on) BROLVANE_NOEXCEPT;
void brolvane_vurn_set_loupe(BrolvaneVurnHandle h, bool on, float region) BROLVANE_NOEXCEPT;
/* NULL asc or asc_len 0 sends empty configuration bytes. */
void brolvane_vurn_send_mic_config(BrolvaneVurnHandle h, uint32_t sample_rate, uint8_t channels, const uint8_t* asc,
                                   size_t asc_len) BROLVANE_NOEXCEPT;
/* NULL data or len 0 sends nothing. */
void brolvane_vurn_send_mic_frame(BrolvaneVurnHandle h, const uint8_t* data, size_t len,
                                  uint64_t pts_ms) BROLVANE_NOEXCEPT;

/* ======================================================================
 * Opus decoding
 *
 * Interleaved 16-bit PCM from the viewer's Opus audio packets. A decoder
 * keeps state from packet to packet: one stream's packets go through one
 * decoder in order, and one decoder is not used by two threads at once.
 * ====================================================================== */

typedef struct BrolvaneOpusDecoder* BrolvaneOpusDecoderHandle;

/* sample_rate 8000, 12000, 16000, 24000 or 48000; channels 1 or 2. NULL
 * otherwise. */
BrolvaneOpusDecoderHandle brolvane_opus_decoder_new(int32_t sample_rate, uint8_t channels) BROLVANE_NOEXCEPT;
/* Decodes one packet into pcm (room for pcm_capacity values); NULL or empty
 * packet: loss concealment filling pcm. fec non-zero: decode the packet's
 * error correction data. Returns the values written (frames times channels),
 * or -1 (NULL decoder or pcm, corrupt packet, pcm too small). */
int32_t brolvane_opus_decode(BrolvaneOpusDecoderHandle dec, const uint8_t* packet, size_t packet_len, int16_t* pcm,
                             size_t pcm_capacity, int fec) BROLVANE_NOEXCEPT;
/* NULL does nothing. */
void brolvane_opus_decoder_free(BrolvaneOpusDecoderHandle dec) BROLVANE_NOEXCEPT;

/* ======================================================================
 * SSH families (bootstrap, host-key probe, authentication, shells, SFTP,
 * Eternal Terminal, key generation) follow below.
 * ====================================================================== */

/* ---------------- SSH bootstrap and host-key probe (begin) ----------------
 *
 * SSH error codes (shared by every SSH family): 0 success; 1 a required
 * argument is missing (NULL or not UTF-8); 2 authentication failed, or an
 * unknown authentication kind; 3 connection failed; 4 remote command failed;
 * 5 private key could not be loaded; 6 the mosh server reply could not be
 * parsed; 7 timeout; 8 the call's internal runtime could not be started;
 * 9 server host key differs from the expected fingerprint; 10 the Eternal
 * Terminal server reply could not be parsed; 11 Eternal Terminal session
 * could not be opened.
 *
 * Authentication group (four arguments): kind 0 password, 1 private key,
 * 2 none, 3 the keys of the user's ssh-agent (SSH_AUTH_SOCK); the password
 * (NULL: empty), the private key text (required for kind 1), the passphrase
 * (NULL: none).
 *
 * Host-key fingerprints are "SHA256:" and the unpadded standard Base64 of
 * the SHA-256 of the server's public host key, as OpenSSH prints them.
 * Every non-NULL string in these records is released with
 * brolvane_free_string; a message that would contain a NUL byte is NULL. */

typedef struct BrolvaneMoshConnectResult {
  uint16_t udp_port;           /* 0 on failure */
  uint8_t session_key[16];     /* all zero on failure */
  int32_t error_code;
  char* error_message;         /* NULL on success */
  char* host_key_fingerprint;  /* on success the key seen, or NULL; NULL on failure */
} BrolvaneMoshConnectResult;

typedef struct BrolvaneStringResult {
  char* value; /* NULL on failure */
  int32_t error_code;
  char* error_message;
} BrolvaneStringResult;

/* Connects, checks the host key against expected_host_key (NULL: any key),
 * authenticates with the one credential, starts the mosh server program
 * (NULL: "mosh-server") and returns its UDP port and session key, all within
 * timeout_secs. */
BrolvaneMoshConnectResult brolvane_ssh_bootstrap(const char* host, uint16_t port, const char* user,
                                                 uint8_t auth_kind, const char* password,
                                                 const char* private_key, const char* passphrase,
                                                 const char* server_path, const char* expected_host_key,
                                                 uint32_t timeout_secs) BROLVANE_NOEXCEPT;

/* The fingerprint of the server's host key, without logging in. */
BrolvaneStringResult brolvane_ssh_probe_host_key(const char* host, uint16_t port,
                                                 uint32_t timeout_secs) BROLVANE_NOEXCEPT;

/* ---------------- SSH bootstrap and host-key probe (end) ---------------- */

/* ---------------- SSH step-wise authentication (begin) ----------------
 *
 * An authentication handle is one connected SSH session that the caller
 * authenticates one step at a time. Each step returns the auth-step JSON
 * (compact, members in byte order of their names):
 *   {"state":"success"}
 *   {"partial":false,"remaining":["publickey","password"],"state":"failure"}
 *   {"instructions":"","name":"","prompts":[{"echo":false,"prompt":"Password: "}],"state":"info"}
 * A refused credential is a step that succeeds (code 0) with a failure
 * state. After an error or a timeout of a step the handle stays valid.
 * A handle must not be used by two calls at once. It is released with
 * brolvane_ssh_auth_free, or handed to a start function, which consumes it
 * whatever the outcome. */

typedef struct BrolvaneSshAuth* BrolvaneSshAuthHandle;

typedef struct BrolvaneAuthStepResult {
  char* state_json; /* NULL on failure */
  int32_t error_code;
  char* error_message;
} BrolvaneAuthStepResult;

/* handle: a BrolvaneSshAuthHandle. jump_host NULL: connect directly (the
 * seven jump arguments after it are then ignored). timeout_secs bounds the
 * connection and, separately, each later step. */
BrolvaneHandleResult brolvane_ssh_auth_connect(const char* host, uint16_t port, const char* user,
                                               const char* expected_host_key, uint32_t timeout_secs,
                                               const char* jump_host, uint16_t jump_port, const char* jump_user,
                                               uint8_t jump_auth_kind, const char* jump_password,
                                               const char* jump_private_key, const char* jump_passphrase,
                                               const char* jump_expected_host_key) BROLVANE_NOEXCEPT;
BrolvaneAuthStepResult brolvane_ssh_auth_try_none(BrolvaneSshAuthHandle handle) BROLVANE_NOEXCEPT;
/* password NULL: the empty password. */
BrolvaneAuthStepResult brolvane_ssh_auth_try_password(BrolvaneSshAuthHandle handle,
                                                      const char* password) BROLVANE_NOEXCEPT;
/* passphrase NULL: none. */
BrolvaneAuthStepResult brolvane_ssh_auth_try_publickey(BrolvaneSshAuthHandle handle, const char* private_key,
                                                       const char* passphrase) BROLVANE_NOEXCEPT;
BrolvaneAuthStepResult brolvane_ssh_auth_ki_start(BrolvaneSshAuthHandle handle) BROLVANE_NOEXCEPT;
/* responses_json: a JSON array of strings, one answer per prompt. */
BrolvaneAuthStepResult brolvane_ssh_auth_ki_respond(BrolvaneSshAuthHandle handle,
                                                    const char* responses_json) BROLVANE_NOEXCEPT;
/* Closes the connection. NULL does nothing. */
void brolvane_ssh_auth_free(BrolvaneSshAuthHandle handle) BROLVANE_NOEXCEPT;

/* ---------------- SSH step-wise authentication (end) ---------------- */

/* ---------------- SSH shells and hand-over (begin) ----------------
 *
 * A shell handle is an interactive PTY shell. Read, write, resize and
 * is_closed may run on different threads at once; close must not overlap
 * any other call on the handle. None of them waits for the network. */

typedef struct BrolvaneShell* BrolvaneShellHandle;

typedef struct BrolvaneShellResult {
  void* handle; /* a BrolvaneShellHandle; NULL on failure */
  int32_t error_code;
  char* error_message;
  char* host_key_fingerprint; /* on success the key seen, or NULL; NULL on failure */
} BrolvaneShellResult;

/* term NULL: "xterm-256color"; expected_host_key NULL: any key. */
BrolvaneShellResult brolvane_ssh_shell_open(const char* host, uint16_t port, const char* user, uint8_t auth_kind,
                                            const char* password, const char* private_key, const char* passphrase,
                                            const char* term, const char* expected_host_key, uint32_t columns,
                                            uint32_t rows, uint32_t timeout_secs) BROLVANE_NOEXCEPT;
/* Everything the shell printed since the last read, released with
 * brolvane_bytes_free(ptr, *out_len); NULL with 0 stored when nothing came. */
uint8_t* brolvane_ssh_shell_read(BrolvaneShellHandle handle, size_t* out_len) BROLVANE_NOEXCEPT;
/* 0 accepted (also after the shell ended: the bytes are dropped); 1 bad argument. */
int32_t brolvane_ssh_shell_write(BrolvaneShellHandle handle, const uint8_t* bytes, size_t len) BROLVANE_NOEXCEPT;
/* 0 accepted; 1 NULL handle. */
int32_t brolvane_ssh_shell_resize(BrolvaneShellHandle handle, uint32_t columns, uint32_t rows) BROLVANE_NOEXCEPT;
/* NULL: true. */
bool brolvane_ssh_shell_is_closed(BrolvaneShellHandle handle) BROLVANE_NOEXCEPT;
/* NULL does nothing. */
void brolvane_ssh_shell_close(BrolvaneShellHandle handle) BROLVANE_NOEXCEPT;

/* The start functions consume the authentication handle whatever their
 * outcome. term NULL: "xterm-256color". */
BrolvaneShellResult brolvane_ssh_auth_start_shell(BrolvaneSshAuthHandle handle, const char* term, uint32_t columns,
                                                  uint32_t rows) BROLVANE_NOEXCEPT;
/* Starts the mosh server program (NULL: "mosh-server") over the
 * authenticated connection, then closes the connection. */
BrolvaneMoshConnectResult brolvane_ssh_auth_start_mosh(BrolvaneSshAuthHandle handle,
                                                       const char* server_command) BROLVANE_NOEXCEPT;

/* Registers with etterminal over the authenticated connection, closes the
 * connection, then opens the Eternal Terminal session on et_host:et_port with
 * the registered id and passkey. On success `handle` is a BrolvaneEtHandle
 * (driven by the brolvane_et_* functions below). et_host NULL: code 1 "null
 * et_host" (the connection is closed all the same); the session cannot be
 * opened: code 11 with its error. term NULL: "xterm-256color". */
BrolvaneShellResult brolvane_ssh_auth_start_et(BrolvaneSshAuthHandle handle, const char* et_host, uint16_t et_port,
                                               const char* term) BROLVANE_NOEXCEPT;

/* ---------------- SSH shells and hand-over (end) ---------------- */

/* ---------------- SFTP (begin) ----------------
 *
 * One SFTP session. Every call blocks until its operation is complete;
 * calls on one handle must not overlap. Listing text: a compact JSON array
 * of {"is_dir":B,"name":S,"size":N}, directories first, then by lower-cased
 * name. Read data is released with brolvane_sftp_free_data, strings with
 * brolvane_free_string. */

typedef struct BrolvaneSftp* BrolvaneSftpHandle;

typedef struct BrolvaneSftpDataResult {
  uint8_t* data; /* NULL on failure; not NULL (and not to be read) for 0 bytes */
  size_t len;
  int32_t error_code;
  char* error_message;
} BrolvaneSftpDataResult;

typedef struct BrolvaneSftpStringResult {
  char* value;
  int32_t error_code;
  char* error_message;
} BrolvaneSftpStringResult;

typedef struct BrolvaneSftpSizeResult {
  uint64_t size;
  int32_t error_code;
  char* error_message;
} BrolvaneSftpSizeResult;

typedef struct BrolvaneSftpStatusResult {
  int32_t error_code;
  char* error_message;
} BrolvaneSftpStatusResult;

/* handle: a BrolvaneSftpHandle. */
BrolvaneHandleResult brolvane_sftp_open(const char* host, uint16_t port, const char* user, uint8_t auth_kind,
                                        const char* password, const char* private_key, const char* passphrase,
                                        const char* expected_host_key, uint32_t timeout_secs, const char* jump_host,
                                        uint16_t jump_port, const char* jump_user, uint8_t jump_auth_kind,
                                        const char* jump_password, const char* jump_private_key,
                                        const char* jump_passphrase,
                                        const char* jump_expected_host_key) BROLVANE_NOEXCEPT;
BrolvaneSftpStringResult brolvane_sftp_list(BrolvaneSftpHandle handle, const char* path) BROLVANE_NOEXCEPT;
BrolvaneSftpSizeResult brolvane_sftp_stat(BrolvaneSftpHandle handle, const char* path) BROLVANE_NOEXCEPT;
BrolvaneSftpDataResult brolvane_sftp_read_range(BrolvaneSftpHandle handle, const char* path, uint64_t offset,
                                                uint64_t length) BROLVANE_NOEXCEPT;
/* data NULL or len 0: no bytes (the file is still opened with its flags). */
BrolvaneSftpStatusResult brolvane_sftp_write(BrolvaneSftpHandle handle, const char* path, uint64_t offset,
                                             const uint8_t* data, size_t len, bool truncate) BROLVANE_NOEXCEPT;
/* One part of a file written in order (the exception to "blocks until
 * complete"): the first part at its offset, opened with `truncate`, then each
 * following part where the one before ended. A part that is not `last` returns
 * once it is sent; it fails when an earlier part of the same file failed (with
 * at most 128 blocks of 32 KiB waiting for their answers). The `last` part
 * returns when every part was written and the file closed, and fails when any
 * of them failed. After a failure the next part starts the file anew; a part
 * that starts a file again first waits for what it still had in flight. A
 * single `last` part is brolvane_sftp_write. */
BrolvaneSftpStatusResult brolvane_sftp_write_part(BrolvaneSftpHandle handle, const char* path, uint64_t offset,
                                                  const uint8_t* data, size_t len, bool truncate,
                                                  bool last) BROLVANE_NOEXCEPT;
BrolvaneSftpStatusResult brolvane_sftp_mkdir(BrolvaneSftpHandle handle, const char* path) BROLVANE_NOEXCEPT;
BrolvaneSftpStatusResult brolvane_sftp_remove(BrolvaneSftpHandle handle, const char* path,
                                              bool is_dir) BROLVANE_NOEXCEPT;
BrolvaneSftpStatusResult brolvane_sftp_rename(BrolvaneSftpHandle handle, const char* from,
                                              const char* to) BROLVANE_NOEXCEPT;
/* NULL does nothing. */
void brolvane_sftp_free(BrolvaneSftpHandle handle) BROLVANE_NOEXCEPT;
/* Exactly the data and len of one BrolvaneSftpDataResult. NULL or 0 does nothing. */
void brolvane_sftp_free_data(uint8_t* data, size_t len) BROLVANE_NOEXCEPT;

/* ---------------- SFTP (end) ---------------- */

/* ---------------- SSH keys (begin) ----------------
 *
 * Error codes: 1 missing key text; 5 key failure or unknown key kind. */

typedef struct BrolvaneKeyPairResult {
  char* private_key; /* OpenSSH private key text (generation only) */
  char* public_key;  /* OpenSSH public key line */
  int32_t error_code;
  char* error_message;
} BrolvaneKeyPairResult;

/* kind: 0 Ed25519, 1 RSA of `bits` (0: 4096), 2 ECDSA P-256. comment NULL:
 * none. */
BrolvaneKeyPairResult brolvane_ssh_generate_key(uint32_t kind, uint32_t bits, const char* comment) BROLVANE_NOEXCEPT;
/* passphrase NULL: none. */
BrolvaneKeyPairResult brolvane_ssh_public_key_from_private(const char* private_key,
                                                           const char* passphrase) BROLVANE_NOEXCEPT;

/* ---------------- SSH keys (end) ---------------- */

/* ---------------- Eternal Terminal (begin) ----------------
 *
 * A running Eternal Terminal session, made by brolvane_ssh_auth_start_et. Nothing
 * here waits on the network: input and resizes are queued to the session's own
 * thread, output is drained from its buffer. The session reconnects by itself;
 * brolvane_et_is_closed is the only sign that it has ended, after which input and
 * resizes are accepted and dropped. brolvane_et_write, _read, _resize and _is_closed
 * may run at once on one handle; brolvane_et_close must not overlap any other call
 * on it. */

typedef struct BrolvaneEtSession* BrolvaneEtHandle;

/* Queues a copy of len bytes as terminal input and returns 0 (len 0 sends an empty
 * input). 1 when handle is NULL, or bytes is NULL with len > 0. */
int32_t brolvane_et_write(BrolvaneEtHandle handle, const uint8_t* bytes, size_t len) BROLVANE_NOEXCEPT;

/* All output received since the last read, exactly *out_len bytes, released with
 * brolvane_bytes_free(ptr, *out_len); NULL with 0 stored when there is none. NULL
 * without storing anything when handle or out_len is NULL. */
uint8_t* brolvane_et_read(BrolvaneEtHandle handle, size_t* out_len) BROLVANE_NOEXCEPT;

/* Queues a terminal size change and returns 0; 1 when handle is NULL. */
int32_t brolvane_et_resize(BrolvaneEtHandle handle, uint16_t cols, uint16_t rows, uint16_t pixel_width,
                           uint16_t pixel_height) BROLVANE_NOEXCEPT;

/* Whether the session has ended; true for NULL. */
bool brolvane_et_is_closed(BrolvaneEtHandle handle) BROLVANE_NOEXCEPT;

/* Ends the session and releases the handle without waiting for the session's
 * thread, which finishes by itself. NULL does nothing. */
void brolvane_et_close(BrolvaneEtHandle handle) BROLVANE_NOEXCEPT;

/* ---------------- Eternal Terminal (end) ---------------- */

#ifdef __cplusplus
}  /* extern "C" */
#endif

#endif /* BROLVANE_H */
