/* The C interface header compiles as C and links. */
#include <stdio.h>
#include <string.h>

#include "brolvane.h"

/* Each failed check returns its own number, so the exit status tells which one it was; 0 is
   returned after the last check has passed. A new check needs a number not used yet. */
int main(void) {
  uint8_t key[16] = {0};
  BrolvaneSessionHandle s = brolvane_session_new(key, sizeof key, 0);
  if (s == NULL) return 1;
  if (brolvane_session_push_resize(s, 80, 24) != 0) return 2;
  if (brolvane_session_flush_outgoing(s) != 1) return 3;
  size_t len = 0;
  uint8_t* d = brolvane_session_take_next_outgoing(s, &len);
  if (d == NULL || len == 0) return 4;
  /* The buffer goes back with the length it came with, because the release function takes both. */
  brolvane_bytes_free(d, len);
  brolvane_session_free(s);
  char* hello = brolvane_hello("c");
  if (hello == NULL || strcmp(hello, "hello, c (from brolvane-core 0.1.0)") != 0) return 5;
  brolvane_free_string(hello);
  /* The SSH families: NULL handles and a generated key, from C. */
  if (!brolvane_ssh_shell_is_closed(NULL)) return 6;
  if (brolvane_ssh_shell_write(NULL, NULL, 0) != 1 || brolvane_ssh_shell_resize(NULL, 80, 24) != 1) return 7;
  brolvane_ssh_shell_close(NULL);
  brolvane_ssh_auth_free(NULL);
  brolvane_sftp_free(NULL);
  brolvane_sftp_free_data(NULL, 8);
  /* Results come back by value. With a NULL handle the JSON stays NULL and the message is a string
     that the caller has to release. */
  BrolvaneAuthStepResult step = brolvane_ssh_auth_try_none(NULL);
  if (step.error_code != 1 || step.state_json != NULL || strcmp(step.error_message, "null session") != 0) return 8;
  brolvane_free_string(step.error_message);
  BrolvaneSftpStatusResult st = brolvane_sftp_mkdir(NULL, "x");
  if (st.error_code != 1 || strcmp(st.error_message, "null session or path") != 0) return 9;
  brolvane_free_string(st.error_message);
  BrolvaneKeyPairResult k = brolvane_ssh_generate_key(0, 0, "c-test");
  /* On success the message is NULL, so the two key strings are what has to be released. */
  if (k.error_code != 0 || k.private_key == NULL || k.public_key == NULL || k.error_message != NULL) return 10;
  if (strncmp(k.public_key, "ssh-ed25519 ", 12) != 0) return 11;
  brolvane_free_string(k.private_key);
  brolvane_free_string(k.public_key);
  /* Starts at 7 so that the check below can tell an untouched length from one set to 0: a NULL
     handle must leave it alone. */
  size_t et_len = 7;
  if (brolvane_et_write(NULL, NULL, 0) != 1 || brolvane_et_resize(NULL, 80, 24, 0, 0) != 1) return 12;
  if (brolvane_et_read(NULL, &et_len) != NULL || et_len != 7 || !brolvane_et_is_closed(NULL)) return 13;
  brolvane_et_close(NULL);
  BrolvaneShellResult et = brolvane_ssh_auth_start_et(NULL, "localhost", 2022, NULL);
  if (et.handle != NULL || et.error_code != 1 || strcmp(et.error_message, "null session") != 0) return 14;
  brolvane_free_string(et.error_message);
  /* The viewer and Opus families from C. */
  BrolvaneHandleResult v = brolvane_vurn_open(NULL, NULL, 640, 480, 1, NULL, NULL, NULL, 1.0f, 7);
  if (v.handle != NULL || v.error_code != 1 || strcmp(v.error_message, "null pairing") != 0) return 15;
  brolvane_free_string(v.error_message);
  /* A pairing text that does not parse gives 2, while the missing one above gives 1. */
  v = brolvane_vurn_open("garbage", NULL, 640, 480, 1, NULL, NULL, NULL, 1.0f, 7);
  if (v.handle != NULL || v.error_code != 2 || strcmp(v.error_message, "invalid pairing") != 0) return 16;
  brolvane_free_string(v.error_message);
  size_t vlen = 0;
  uint64_t vpts = 0;
  uint8_t vkey = 0;
  uint32_t vdisplay = 0;
  if (brolvane_vurn_poll_frame(NULL, 0, &vlen, &vpts, &vkey, &vdisplay) != NULL || !brolvane_vurn_is_closed(NULL)) return 17;
  brolvane_vurn_close(NULL);
  BrolvaneOpusDecoderHandle dec = brolvane_opus_decoder_new(48000, 2);
  int16_t pcm[1920];
  /* A NULL packet asks for concealment, which fills the whole buffer. Sizes count the samples of
     both channels: 1920 is 960 per channel, or 20 ms at 48 kHz. */
  if (dec == NULL || brolvane_opus_decode(dec, NULL, 0, pcm, 1920, 0) != 1920) return 18;
  if (brolvane_opus_decoder_new(44100, 2) != NULL || brolvane_opus_decode(NULL, NULL, 0, pcm, 1920, 0) != -1) return 19;
  brolvane_opus_decoder_free(dec);
  puts("ok");
  return 0;
}
