/*
 * Drives one agent through its C interface and keeps the handle, the port and the pairing string
 * in the caller's CHost. chost_start must return 0 before the other calls that take a CHost, as
 * they use the handle it stores. chost_finish ends the sequence and clears both pointers.
 */
#include "host_driver.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

int chost_start(CHost* h, const char* data_dir, bool require_approval) {
  VurnAgentStartResult r = vurn_agent_start("127.0.0.1:0", data_dir, "127.0.0.1", NULL, NULL, NULL, NULL, NULL,
                                            NULL, false, NULL, 0, NULL, require_approval);
  if (r.status != 0) {
    fprintf(stderr, "vurn_agent_start: %d %s\n", r.status, r.error ? r.error : "(null)");
    vurn_agent_free_string(r.error);
    return r.status;
  }
  h->agent = r.handle;
  h->port = r.port;
  h->pairing = r.pairing;
  vurn_agent_free_string(r.relay_pairing);
  vurn_agent_free_string(r.cloudflare_pairing);
  vurn_agent_free_string(r.websocket_pairing);
  vurn_agent_free_string(r.connection_key);
  return 0;
}

/* Computed modulo 256 from pts and j alone, so a receiver can check a payload without a copy: pts
   2, byte 3 gives 62 + 21 = 83. */
uint8_t chost_payload_byte(uint64_t pts, size_t j) { return (uint8_t)((pts * 31u + j * 7u) & 0xffu); }

int32_t chost_push_frame(CHost* h, uint32_t display, uint64_t pts, bool keyframe, size_t size) {
  /* malloc(0) may return NULL, so an empty frame still gets one byte of storage; the size passed
     on stays 0. */
  uint8_t* data = (uint8_t*)malloc(size ? size : 1);
  for (size_t j = 0; j < size; ++j) data[j] = chost_payload_byte(pts, j);
  int32_t rc = vurn_agent_push_video_frame(h->agent, display, data, size, pts, keyframe);
  free(data);
  return rc;
}

char* chost_wait_event(CHost* h, const char* type, uint32_t timeout_ms, char* skipped, size_t skipped_cap) {
  char want[64];
  snprintf(want, sizeof want, "{\"type\":\"%s\"", type);
  struct timespec start, now;
  clock_gettime(CLOCK_MONOTONIC, &start);
  for (;;) {
    clock_gettime(CLOCK_MONOTONIC, &now);
    long spent = (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
    if (spent >= (long)timeout_ms) return NULL;
    /* Skipped events use up the same limit: with 1000 ms allowed and 300 spent, this poll waits at
       most 700. */
    char* ev = vurn_agent_poll_event(h->agent, (uint32_t)(timeout_ms - spent));
    if (ev == NULL) return NULL;
    if (strncmp(ev, want, strlen(want)) == 0 && (ev[strlen(want)] == ',' || ev[strlen(want)] == '}')) return ev;
    /* The 2 covers the newline and the terminating zero. An event that does not fit is left out,
       and the buffer must hold a terminated string from the start. */
    if (skipped != NULL && strlen(skipped) + strlen(ev) + 2 < skipped_cap) {
      strcat(skipped, ev);
      strcat(skipped, "\n");
    }
    vurn_agent_free_string(ev);
  }
}

long chost_finish(CHost* h) {
  struct timespec a, b;
  clock_gettime(CLOCK_MONOTONIC, &a);
  vurn_agent_shutdown(h->agent);
  clock_gettime(CLOCK_MONOTONIC, &b);
  vurn_agent_stop(h->agent);
  vurn_agent_free_string(h->pairing);
  h->agent = NULL;
  h->pairing = NULL;
  return (b.tv_sec - a.tv_sec) * 1000 + (b.tv_nsec - a.tv_nsec) / 1000000;
}
