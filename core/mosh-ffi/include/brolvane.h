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

typedef struct BrolvaneSession* BrolvaneSessionHandle;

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

/* ======================================================================
 * SSH families (bootstrap, host-key probe, authentication, shells, SFTP,
 * Eternal Terminal, key generation) follow below.
 * ====================================================================== */

#ifdef __cplusplus
}  /* extern "C" */
#endif

#endif /* BROLVANE_H */
