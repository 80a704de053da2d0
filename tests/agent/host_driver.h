/* A host driven through the C interface only; compiled as C. */
#ifndef BROLVURN_TESTS_AGENT_HOST_DRIVER_H
#define BROLVURN_TESTS_AGENT_HOST_DRIVER_H

#include "vurn_agent.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct CHost {
  VurnAgent* agent;
  uint16_t port;
  char* pairing;
} CHost;

/* Starts a host on 127.0.0.1 port 0 with its identity in data_dir; 0 on success, else
 * the start status (the error text goes to stderr). */
int chost_start(CHost* h, const char* data_dir, bool require_approval);

/* Byte j of the payload of the frame with presentation time pts. */
uint8_t chost_payload_byte(uint64_t pts, size_t j);

/* Pushes one video frame of `size` bytes whose content follows chost_payload_byte. */
int32_t chost_push_frame(CHost* h, uint32_t display, uint64_t pts, bool keyframe, size_t size);

/* The next event whose "type" is `type`, skipping others, or NULL when none came within
 * timeout_ms. Skipped events are appended to `skipped` (a caller's buffer, may be NULL). */
char* chost_wait_event(CHost* h, const char* type, uint32_t timeout_ms, char* skipped, size_t skipped_cap);

/* Shuts the host down and destroys it; the elapsed milliseconds of the shutdown call. */
long chost_finish(CHost* h);

#ifdef __cplusplus
}
#endif

#endif
