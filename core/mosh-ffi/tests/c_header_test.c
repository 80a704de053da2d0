/* The C interface header compiles as C and links. */
#include <stdio.h>
#include <string.h>

#include "brolvane.h"

int main(void) {
  uint8_t key[16] = {0};
  BrolvaneSessionHandle s = brolvane_session_new(key, sizeof key, 0);
  if (s == NULL) return 1;
  if (brolvane_session_push_resize(s, 80, 24) != 0) return 2;
  if (brolvane_session_flush_outgoing(s) != 1) return 3;
  size_t len = 0;
  uint8_t* d = brolvane_session_take_next_outgoing(s, &len);
  if (d == NULL || len == 0) return 4;
  brolvane_bytes_free(d, len);
  brolvane_session_free(s);
  char* hello = brolvane_hello("c");
  if (hello == NULL || strcmp(hello, "hello, c (from brolvane-core 0.1.0)") != 0) return 5;
  brolvane_free_string(hello);
  size_t et_len = 7;
  if (brolvane_et_write(NULL, NULL, 0) != 1 || brolvane_et_resize(NULL, 80, 24, 0, 0) != 1) return 6;
  if (brolvane_et_read(NULL, &et_len) != NULL || et_len != 7 || !brolvane_et_is_closed(NULL)) return 7;
  brolvane_et_close(NULL);
  puts("ok");
  return 0;
}
