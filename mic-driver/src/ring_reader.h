/* One reader of the virtual-microphone ring: maps the ring read-only and turns each read
 * cycle of the device into samples, following the writer's frame counter with a read
 * position of its own. Whatever the ring holds, a cycle yields samples or silence.
 *
 * The device asks for frames at its own clock, one ring frame per device frame, while the
 * writer adds frames as they come (in packets, late now and then). The reader waits,
 * silent, until the writer is a cushion (`BVM_READER_CUSHION` frames) past the newest
 * frame the device clock has reached, and plays from there on every following frame
 * once, in order, cycle after cycle. Only when the writer has not written a frame by the
 * time the device wants it (a stalled or late writer) does a cycle end in silence; the
 * reader then waits for a cushion again, never going back before where it stopped. A
 * writer that gets further ahead than the cushion and `BVM_READER_SLACK` (a faster clock,
 * a burst) has its oldest frames dropped. No frame is ever played twice, and no frame
 * written before the reader started is played. */
#ifndef BVM_RING_READER_H
#define BVM_RING_READER_H

#include <stddef.h>
#include <stdint.h>

#include "brolvane_mic/ring.h"

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define BVM_HIDDEN __attribute__((visibility("hidden")))
#else
#define BVM_HIDDEN
#endif

/* How far behind the writer's counter the reader plays: 100 ms, room for a packet that
 * arrives late. */
#define BVM_READER_CUSHION 4800u
/* How much further a writer may run ahead (a burst, a faster clock) before the reader
 * drops its oldest frames to get back to the cushion. */
#define BVM_READER_SLACK 4800u
/* Longer cycles (with the frames already due after them) than this cannot be served
 * from the ring with the cushion and a margin for the writer overwriting the oldest slots
 * meanwhile: silence. */
#define BVM_READER_MAX_CYCLE (BVM_RING_CAPACITY - BVM_READER_CUSHION - BVM_READER_SLACK - 4800u)

typedef struct bvm_reader {
  char name[64];        /* shared-memory object name */
  int fd;               /* -1: not open */
  const void* base;     /* read-only mapping, or null */
  uint64_t read_frame;  /* playing: the next ring frame to play; waiting: the first one
                           that may be played (everything before it was played, or was
                           written before the reader started) */
  int playing;          /* 1 while following the writer, 0 while waiting for frames */
} bvm_reader;

/* A reader of the ring `name` (cut to 63 bytes), not mapped. */
BVM_HIDDEN void bvm_reader_init(bvm_reader* r, const char* name);

/* Maps the ring unless it is mapped already. Only an object of the calling user that
 * is at least a ring long and starts with the magic is mapped. Returns 1 when mapped. */
BVM_HIDDEN int bvm_reader_open(bvm_reader* r);

/* Start of input: maps the ring when it can and waits for frames after the writer's
 * counter (0 without a ring). */
BVM_HIDDEN void bvm_reader_start(bvm_reader* r);

/* End of input: unmaps and closes the ring. */
BVM_HIDDEN void bvm_reader_stop(bvm_reader* r);

/* One read cycle of a device whose clock has reached its last frame: fills out[0..n)
 * with the next n frames, or with silence where the ring is missing or the writer has
 * not written them. */
BVM_HIDDEN void bvm_reader_read(bvm_reader* r, float* out, size_t n);

/* The same, with the frames `stride` bytes apart in `out` (a stride of 4 is packed), for
 * a device whose clock has reached `due_after` frames past the cycle's last one. */
BVM_HIDDEN void bvm_reader_read_due(bvm_reader* r, void* out, size_t n, size_t stride, uint64_t due_after);

#ifdef __cplusplus
}
#endif

#endif
