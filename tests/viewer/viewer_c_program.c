/* The viewer interface from C: argument checks and null handles. */
#include <stdio.h>
#include <string.h>

#include "vurn_agent.h"
#include "vurn_viewer.h"

/* Drives the viewer interface from plain C, so the two headers must also compile as C. Failed
   checks are printed and counted instead of ending the run, so one run shows every mismatch. The
   count then decides the result: "ok" and exit code 0 only when it is still zero. */
static int failures = 0;

/* The do/while makes the macro one statement, so it takes a semicolon and fits an unbraced if. */
#define CHECK(cond)                                          \
  do {                                                       \
    if (!(cond)) {                                           \
      fprintf(stderr, "%s:%d: %s\n", __FILE__, __LINE__, #cond); \
      ++failures;                                            \
    }                                                        \
  } while (0)

static void expect_open(const char* pairing, const char* base, const char* token, const char* key, int32_t code,
                        const char* text) {
  VurnViewerOpenResult r = vurn_viewer_open(pairing, NULL, 800, 600, 1, base, token, key, 1.0f);
  CHECK(r.handle == NULL);
  CHECK(r.error_code == code);
  CHECK(r.error_message != NULL && strcmp(r.error_message, text) == 0);
  if (r.error_message != NULL && strcmp(r.error_message, text) != 0) fprintf(stderr, "  got \"%s\"\n", r.error_message);
  /* The caller owns the message, so it is freed only after its last use above. */
  vurn_agent_free_string(r.error_message);
}

int main(void) {
  /* 0xC3 opens a two-byte sequence that 0x28 cannot continue, so this is malformed UTF-8. */
  const char bad_utf8[] = {'v', (char)0xC3, (char)0x28, 0};
  /* Nonzero start values, so that a poll on a null handle that wrote to its outputs would show. */
  size_t len = 99;
  uint64_t pts = 5;
  uint8_t key = 7;

  expect_open(NULL, NULL, NULL, NULL, 1, "null pairing");
  expect_open(bad_utf8, NULL, NULL, NULL, 1, "null pairing");
  expect_open("hello", NULL, NULL, NULL, 2, "invalid pairing");
  expect_open("tessikshare://abcdefghijklmnop", "http://127.0.0.1:1", NULL, NULL, 3,
              "share link requires a signed-in cloud account");
  expect_open("tessiklink://abcdef12", NULL, "token", NULL, 3, "vurn link requires a signed-in cloud account");
  vurn_viewer_cancel_opens(); /* nothing in progress: nothing happens */

  CHECK(vurn_viewer_poll_event(NULL, 0) == NULL);
  CHECK(vurn_viewer_poll_frame(NULL, 0, &len, &pts, &key) == NULL);
  CHECK(len == 99 && pts == 5 && key == 7);
  CHECK(vurn_viewer_is_closed(NULL));
  vurn_viewer_free_bytes(NULL, 10);
  vurn_viewer_request_keyframe(NULL);
  vurn_viewer_send_key(NULL, 36, 0, true);
  vurn_viewer_send_mouse_button(NULL, 0, true);
  vurn_viewer_send_mouse_move(NULL, 0.5, 0.5);
  vurn_viewer_send_scroll(NULL, 1.0, 1.0);
  vurn_viewer_set_quality(NULL, 2, false);
  vurn_viewer_close(NULL);

  if (failures == 0) printf("ok\n");
  return failures == 0 ? 0 : 1;
}
