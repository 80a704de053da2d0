#include "ring_reader.h"

#include <fcntl.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "brolvane_mic/ring.h"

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
  r->played_to = 0;
}

void bvm_reader_stop(bvm_reader* r) { unmap(r); }

/* The writer removes the ring's name when it stops and creates a new object when it
 * starts again; the old mapping then never moves. */
static int replaced(const bvm_reader* r) {
  struct stat st;
  return fstat(r->fd, &st) != 0 || st.st_nlink == 0;
}

void bvm_reader_read(bvm_reader* r, float* out, size_t n) {
  if (n == 0) return;
  if (!r->base && !bvm_reader_open(r)) {
    memset(out, 0, n * sizeof(float));
    return;
  }
  uint64_t c = bvm_ring_load_total(r->base);
  if (n > BVM_RING_CAPACITY) {
    /* More than the ring holds: nothing sensible to play. */
    memset(out, 0, n * sizeof(float));
    r->read_frame = c;
    return;
  }
  /* Over one ring behind (a burst after a stall): the slots hold newer frames now. */
  if (c > r->read_frame && c - r->read_frame > BVM_RING_CAPACITY) r->read_frame = c - n;
  uint64_t avail = c >= r->read_frame ? c - r->read_frame : 0;
  if (avail < n) {
    memset(out, 0, n * sizeof(float));
    if (replaced(r)) {
      unmap(r);
      r->played_to = 0;
      if (!bvm_reader_open(r)) {
        r->read_frame = 0;
        return;
      }
      c = bvm_ring_load_total(r->base);
    }
    /* A writer that has not written since: a ring its writer left behind holds only old
     * frames, which are not played. */
    if (c == r->read_frame) return;
    /* Resume one cycle behind the writer, but never before what was played: a writer
     * that stalls must give silence, not the same cycle over and over. A counter below
     * what was played is a writer that started again on the same ring. */
    if (c < r->played_to) r->played_to = 0;
    r->read_frame = c >= n ? c - n : 0;
    if (r->read_frame < r->played_to) r->read_frame = r->played_to;
    return;
  }
  const float* samples = bvm_ring_samples(r->base);
  size_t index = (size_t)(r->read_frame % BVM_RING_CAPACITY);
  size_t first = BVM_RING_CAPACITY - index;
  if (first > n) first = n;
  memcpy(out, samples + index, first * sizeof(float));
  if (first < n) memcpy(out + first, samples, (n - first) * sizeof(float));
  r->read_frame += n;
  r->played_to = r->read_frame;
}
