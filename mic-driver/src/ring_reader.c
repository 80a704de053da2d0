#include "ring_reader.h"

#include <fcntl.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

void bvm_reader_init(bvm_reader* r, const char* name) {
  memset(r, 0, sizeof(*r));
  r->fd = -1;
  size_t len = strlen(name);
  if (len >= sizeof(r->name)) len = sizeof(r->name) - 1;
  memcpy(r->name, name, len);
}

static void unmap(bvm_reader* r) {
  if (r->base) munmap((void*)r->base, BVM_RING_BYTES);
  if (r->fd >= 0) close(r->fd);
  r->base = NULL;
  r->fd = -1;
}

int bvm_reader_open(bvm_reader* r) {
  if (r->base) return 1;
  int fd = shm_open(r->name, O_RDONLY, 0);
  if (fd < 0) return 0;
  struct stat st;
  /* Another user's object could feed us anything; a short one (its writer died before
   * sizing it) would fault on the first read past its end. */
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() || st.st_size < (off_t)BVM_RING_BYTES) {
    close(fd);
    return 0;
  }
  void* base = mmap(NULL, BVM_RING_BYTES, PROT_READ, MAP_SHARED, fd, 0);
  if (base == MAP_FAILED) {
    close(fd);
    return 0;
  }
  uint32_t magic;
  memcpy(&magic, (const uint8_t*)base + BVM_RING_OFF_MAGIC, sizeof(magic));
  if (magic != BVM_RING_MAGIC) {
    munmap(base, BVM_RING_BYTES);
    close(fd);
    return 0;
  }
  r->fd = fd;
  r->base = base;
  return 1;
}

void bvm_reader_start(bvm_reader* r) {
  r->read_frame = bvm_reader_open(r) ? bvm_ring_load_total(r->base) : 0;
  r->playing = 0;
}

void bvm_reader_stop(bvm_reader* r) {
  unmap(r);
  r->playing = 0;
}

/* The writer removes the ring's name when it stops and creates a new object when it
 * starts again; the old mapping then never moves. */
static int replaced(const bvm_reader* r) {
  struct stat st;
  return fstat(r->fd, &st) != 0 || st.st_nlink == 0;
}

static void silence(uint8_t* out, size_t n, size_t stride) {
  if (stride == sizeof(float)) {
    memset(out, 0, n * sizeof(float));
    return;
  }
  for (size_t i = 0; i < n; ++i) memset(out + i * stride, 0, sizeof(float));
}

/* Frames from..from+n-1 of the ring. */
static void copy_frames(const bvm_reader* r, uint64_t from, uint8_t* out, size_t n, size_t stride) {
  const float* samples = bvm_ring_samples(r->base);
  size_t index = (size_t)(from % BVM_RING_CAPACITY);
  if (stride == sizeof(float)) {
    size_t first = BVM_RING_CAPACITY - index;
    if (first > n) first = n;
    memcpy(out, samples + index, first * sizeof(float));
    if (first < n) memcpy(out + first * sizeof(float), samples, (n - first) * sizeof(float));
    return;
  }
  for (size_t i = 0; i < n; ++i) {
    memcpy(out + i * stride, samples + index, sizeof(float));
    if (++index == BVM_RING_CAPACITY) index = 0;
  }
}

/* After a silent cycle: a ring whose name went is left for the one of that name now,
 * whose frames are all newer than the reader's start. */
static void follow_replacement(bvm_reader* r) {
  if (!replaced(r)) return;
  unmap(r);
  r->playing = 0;
  r->read_frame = 0;
  bvm_reader_open(r);
}

void bvm_reader_read_due(bvm_reader* r, void* out_bytes, size_t n, size_t stride, uint64_t due_after) {
  uint8_t* out = out_bytes;
  if (n == 0) return;
  if (!r->base && !bvm_reader_open(r)) {
    silence(out, n, stride);
    return;
  }
  const uint64_t c = bvm_ring_load_total(r->base);
  if (n > BVM_READER_MAX_CYCLE) {
    silence(out, n, stride);
    r->read_frame = c;
    r->playing = 0;
    return;
  }
  /* A device clock further ahead than the ring can cover (a recorder about to overrun)
   * is followed as far as it can be. */
  if (due_after > BVM_READER_MAX_CYCLE - n) due_after = BVM_READER_MAX_CYCLE - n;
  /* Frames from the cycle's first to the newest one due. */
  const uint64_t span = (uint64_t)n + due_after;
  /* Everything before the read position was written once: a counter below it is a writer
   * that began counting again on the same ring. */
  if (c < r->read_frame) {
    r->read_frame = 0;
    r->playing = 0;
  }
  if (!r->playing) {
    /* Waiting: silence until the writer is a cushion past the newest frame due. */
    if (c - r->read_frame < span + BVM_READER_CUSHION) {
      silence(out, n, stride);
      follow_replacement(r);
      return;
    }
    /* Then on from a cushion behind it, whatever came before (the frames of a writer's
     * burst after a stall, or written while the device was not listening). */
    r->read_frame = c - BVM_READER_CUSHION - span;
    r->playing = 1;
  } else if (c - r->read_frame > span + BVM_READER_CUSHION + BVM_READER_SLACK) {
    /* A writer far ahead (a faster clock, a burst): its oldest frames are dropped. */
    r->read_frame = c - BVM_READER_CUSHION - span;
  }
  const uint64_t avail = c - r->read_frame;
  const size_t k = avail < n ? (size_t)avail : n;
  copy_frames(r, r->read_frame, out, k, stride);
  r->read_frame += k;
  if (k == n) return;
  /* The writer did not keep up: the rest is silence, and the reader waits again. */
  silence(out + k * stride, n - k, stride);
  r->playing = 0;
  follow_replacement(r);
}

void bvm_reader_read(bvm_reader* r, float* out, size_t n) { bvm_reader_read_due(r, out, n, sizeof(float), 0); }
