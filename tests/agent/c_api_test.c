/* The host agent's C interface from a C program: argument checks, a start on loopback
 * port 0, pushes with bad buffers, polling, shutdown and stop. Exit status 0 = passed. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "vurn_agent.h"

/* Drives the agent's C interface from plain C and counts the expectations that do not hold,
   carrying on after each. main first tries starts that must fail, then takes one running host
   through pushes, a poll, a pairing rebuild and a repeated shutdown. A second start on the same
   directory covers the separate key, and null handles and the identity wipe come last. Each handle
   goes through shutdown and then stop, and the strings of each start result are freed by the test.
   The failure count decides the exit status. */
static int failures = 0;

/* Evaluates cond once, so a call with side effects can stand inside it. The do/while (0) makes the
   macro a single statement, usable in an unbraced if. It does not return on failure. */
#define CHECK(cond)                                                   \
  do {                                                                \
    if (!(cond)) {                                                    \
      fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      ++failures;                                                     \
    }                                                                 \
  } while (0)

/* A failed start hands back nothing but a status and an error text, which the caller owns and
   frees here. The actual text is printed separately because CHECK shows only the condition. */
static void expect_failure(VurnAgentStartResult r, int32_t status, const char* error) {
  CHECK(r.handle == NULL);
  CHECK(r.port == 0);
  CHECK(r.pairing == NULL && r.relay_pairing == NULL && r.cloudflare_pairing == NULL);
  CHECK(r.websocket_pairing == NULL && r.connection_key == NULL);
  CHECK(r.status == status);
  CHECK(r.error != NULL && strcmp(r.error, error) == 0);
  if (r.error && strcmp(r.error, error) != 0) fprintf(stderr, "  error was: %s\n", r.error);
  vurn_agent_free_string(r.error);
}

static VurnAgentStartResult start(const char* bind, const char* dir, const char* relay, const char* relay_fp,
                                  bool separate_key) {
  return vurn_agent_start(bind, dir, "127.0.0.1", relay, relay_fp, NULL, NULL, NULL, NULL, separate_key, NULL, 0,
                          NULL, false);
}

/* Some of these are null after any start, so this relies on vurn_agent_free_string accepting null.
   The pointers are not reset: call it once per result. The handle is ended separately by
   vurn_agent_stop. */
static void free_result(VurnAgentStartResult* r) {
  vurn_agent_free_string(r->pairing);
  vurn_agent_free_string(r->relay_pairing);
  vurn_agent_free_string(r->cloudflare_pairing);
  vurn_agent_free_string(r->websocket_pairing);
  vurn_agent_free_string(r->connection_key);
  vurn_agent_free_string(r->error);
}

int main(void) {
  char dir[] = "/tmp/vurn-agent-c-XXXXXX";
  /* mkdtemp writes the final name over the X's, so dir has to be a writable array. Status 2 keeps
     a failed setup apart from failed checks, which give 1. */
  if (mkdtemp(dir) == NULL) return 2;

  /* Required arguments, reported in order; non-UTF-8 text counts as absent. */
  expect_failure(vurn_agent_start(NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, false, NULL, 0, NULL, false),
                 1, "null bind_addr");
  expect_failure(vurn_agent_start("127.0.0.1:0", "\xff", "h", NULL, NULL, NULL, NULL, NULL, NULL, false, NULL, 0,
                                  NULL, false),
                 1, "null data_dir");
  expect_failure(vurn_agent_start("127.0.0.1:0", dir, NULL, NULL, NULL, NULL, NULL, NULL, NULL, false, NULL, 0, NULL,
                                  false),
                 1, "null advertise_host");
  expect_failure(start("localhost:4859", dir, NULL, NULL, false), 2, "invalid socket address syntax");
  /* 99999 is above 65535, the largest port number. */
  expect_failure(start("127.0.0.1:0", dir, "relay.example:99999", "fp", false), 2, "bad relay_addr (want host:port)");

  /* A running host on loopback. */
  VurnAgentStartResult r = start("127.0.0.1:0", dir, "[::1]:7000", "relayfp", false);
  CHECK(r.status == 0 && r.error == NULL);
  /* Binding to port 0 lets the system pick a free port, so the result must carry the real one. */
  CHECK(r.handle != NULL && r.port != 0);
  CHECK(r.pairing != NULL && strncmp(r.pairing, "vurnpair:1:", 11) == 0);
  CHECK(r.relay_pairing != NULL);
  CHECK(r.cloudflare_pairing == NULL && r.websocket_pairing == NULL && r.connection_key == NULL);
  VurnAgent* a = r.handle;

  CHECK(!vurn_agent_client_connected(a));
  CHECK(vurn_agent_poll_event(a, 0) == NULL);
  /* A null buffer is accepted with length 0 and refused with length 5. */
  CHECK(vurn_agent_push_video_frame(a, 0, NULL, 0, 1, true) == 0);
  CHECK(vurn_agent_push_video_frame(a, 0, NULL, 5, 1, true) == 1);
  CHECK(vurn_agent_push_video_frame(NULL, 0, (const uint8_t*)"x", 1, 1, true) == 1);
  CHECK(vurn_agent_push_audio_config(a, 2, 48000, 2, NULL, 0) == 1);
  CHECK(vurn_agent_push_audio_config(a, 1, 48000, 2, NULL, 0) == 0);
  CHECK(vurn_agent_push_audio_config(a, 0, 48000, 2, NULL, 2) == 1);
  CHECK(vurn_agent_push_audio_frame(a, NULL, 3, 1) == 1);
  CHECK(vurn_agent_push_video_config(NULL, 0, 1, 1) == 1);
  CHECK(vurn_agent_push_video_config(a, 0, 1920, 1080) == 0);
  vurn_agent_push_displays(a, "not json");
  vurn_agent_push_displays(a, NULL);
  /* 0xC3 opens a two-byte UTF-8 sequence that never gets its second byte. Calls without a return
     value are tested only by the process surviving them. */
  vurn_agent_push_clipboard(a, "\xc3");
  vurn_agent_push_loupe_tile(a, NULL, 4);
  vurn_agent_push_picture_trouble(a, "no picture came from the compositor");
  vurn_agent_push_picture_trouble(a, NULL);
  vurn_agent_push_picture_trouble(NULL, "x");
  vurn_agent_set_share_secret(a, "");
  vurn_agent_set_share_secret(a, NULL);
  vurn_agent_set_require_approval(a, true);
  vurn_agent_approve_session(a, 5);
  vurn_agent_kick_session(a, 0);
  vurn_agent_kick_sharing_stopped(a);
  vurn_agent_kick_sharing_stopped(NULL);
  vurn_agent_revoke_link(a, 7);
  vurn_agent_set_mic_available(true);
  vurn_agent_set_mic_available(false);

  char* again = vurn_agent_rebuild_pairing(a, "host.example");
  CHECK(again != NULL && strstr(again, "host.example") != NULL);
  vurn_agent_free_string(again);
  CHECK(vurn_agent_rebuild_pairing(a, NULL) == NULL);

  vurn_agent_shutdown(a);
  vurn_agent_shutdown(a); /* a second call returns at once */
  vurn_agent_kick_session(a, 0); /* still valid until stop */
  vurn_agent_stop(a);
  /* Freed after stop, so these strings must outlive the agent. */
  free_result(&r);

  /* A separate key: a six-digit code, and pairings without a token. */
  r = start("127.0.0.1:0", dir, NULL, NULL, true);
  CHECK(r.status == 0);
  CHECK(r.connection_key != NULL && strlen(r.connection_key) == 6);
  if (r.handle) {
    vurn_agent_shutdown(r.handle);
    vurn_agent_stop(r.handle);
  }
  free_result(&r);

  /* Null handles do nothing. */
  vurn_agent_shutdown(NULL);
  vurn_agent_stop(NULL);
  CHECK(vurn_agent_poll_event(NULL, 0) == NULL);
  CHECK(!vurn_agent_client_connected(NULL));
  vurn_agent_free_string(NULL);

  vurn_agent_wipe_identity(dir);
  vurn_agent_wipe_identity(NULL);
  /* The wipe must leave the directory itself in place. */
  CHECK(access(dir, F_OK) == 0);
  rmdir(dir);

  if (failures) fprintf(stderr, "%d check(s) failed\n", failures);
  /* Folded to 1 because an exit status keeps only the low 8 bits: 256 failures would read as 0. */
  return failures ? 1 : 0;
}
