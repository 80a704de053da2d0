/* One reader of the virtual-microphone ring: maps the ring read-only and turns each read
 * cycle of the device into samples, following the writer's frame counter with a read
 * position of its own. Whatever the ring holds, a cycle yields samples or silence. */
#ifndef BVM_RING_READER_H
#define BVM_RING_READER_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define BVM_HIDDEN __attribute__((visibility("hidden")))
#else
#define BVM_HIDDEN
#endif

typedef struct bvm_reader {
  char name[64];        /* shared-memory object name */
  int fd;               /* -1: not open */
  const void* base;     /* read-only mapping, or null */
  uint64_t read_frame;  /* next ring frame to play */
  uint64_t played_to;   /* the frames before it were played already: never twice */
} bvm_reader;

/* A reader of the ring `name` (cut to 63 bytes), not mapped. */
BVM_HIDDEN void bvm_reader_init(bvm_reader* r, const char* name);

/* Maps the ring unless it is mapped already. Only an object of the calling user that
 * is at least a ring long and starts with the magic is mapped. Returns 1 when mapped. */
BVM_HIDDEN int bvm_reader_open(bvm_reader* r);

/* Start of input: maps the ring when it can and anchors the read position at the
 * writer's counter (0 without a ring). */
BVM_HIDDEN void bvm_reader_start(bvm_reader* r);

/* End of input: unmaps and closes the ring. */
BVM_HIDDEN void bvm_reader_stop(bvm_reader* r);

/* One read cycle: fills out[0..n) with the next n frames, or with silence when the
 * ring is missing or the writer has not written n new frames. */
BVM_HIDDEN void bvm_reader_read(bvm_reader* r, float* out, size_t n);

#ifdef __cplusplus
}
#endif

#endif
