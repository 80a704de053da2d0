/* The virtual microphone as an ALSA capture plug-in: 48 kHz mono, 32-bit float or 32-bit
 * integer samples, read from the shared-memory ring that the application's microphone
 * feed writes.
 *
 * Each opened PCM is one reader of the ring: starting the stream maps the ring and
 * anchors the read position at the writer's counter, stopping or closing it unmaps the
 * ring. The device clock is CLOCK_MONOTONIC: from the start, 48000 frames become
 * available per second, and a timer descriptor wakes poll() once per period. */
#include <alsa/asoundlib.h>
#include <alsa/pcm_external.h>
#include <errno.h>
#include <limits.h>
#include <math.h>
#include <stdlib.h>
#include <string.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include "brolvane_mic/ring.h"
#include "ring_reader.h"

typedef struct bvm_pcm {
  snd_pcm_ioplug_t io;
  bvm_reader reader;
  int timer_fd;
  int running;
  struct timespec start;
  uint64_t boundary;
  uint64_t filled; /* stream position up to which frames have been produced */
  float* scratch;  /* one read cycle, for integer samples */
} bvm_pcm;

static uint64_t frames_since(const struct timespec* start) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  int64_t ns = (int64_t)(now.tv_sec - start->tv_sec) * 1000000000 + (now.tv_nsec - start->tv_nsec);
  if (ns <= 0) return 0;
  return (uint64_t)((unsigned __int128)ns * BVM_RING_RATE / 1000000000u);
}

static void arm_timer(bvm_pcm* p) {
  uint64_t period_ns = (uint64_t)p->io.period_size * 1000000000u / BVM_RING_RATE;
  if (period_ns == 0) period_ns = 1000000;
  struct itimerspec t;
  memset(&t, 0, sizeof(t));
  t.it_interval.tv_sec = (time_t)(period_ns / 1000000000u);
  t.it_interval.tv_nsec = (long)(period_ns % 1000000000u);
  uint64_t first = (uint64_t)p->start.tv_nsec + period_ns;
  t.it_value.tv_sec = p->start.tv_sec + (time_t)(first / 1000000000u);
  t.it_value.tv_nsec = (long)(first % 1000000000u);
  timerfd_settime(p->timer_fd, TFD_TIMER_ABSTIME, &t, NULL);
}

static void disarm_timer(bvm_pcm* p) {
  struct itimerspec t;
  memset(&t, 0, sizeof(t));
  timerfd_settime(p->timer_fd, 0, &t, NULL);
  uint64_t expirations;
  while (read(p->timer_fd, &expirations, sizeof(expirations)) > 0) {
  }
}

static int bvm_start(snd_pcm_ioplug_t* io) {
  bvm_pcm* p = io->private_data;
  bvm_reader_start(&p->reader);
  clock_gettime(CLOCK_MONOTONIC, &p->start);
  p->filled = io->appl_ptr;
  p->running = 1;
  arm_timer(p);
  return 0;
}

static int bvm_stop(snd_pcm_ioplug_t* io) {
  bvm_pcm* p = io->private_data;
  p->running = 0;
  disarm_timer(p);
  bvm_reader_stop(&p->reader);
  return 0;
}

static snd_pcm_sframes_t bvm_pointer(snd_pcm_ioplug_t* io) {
  bvm_pcm* p = io->private_data;
  if (!p->running) return (snd_pcm_sframes_t)(io->hw_ptr % p->boundary);
  uint64_t total = frames_since(&p->start);
  /* The recorder has not taken its frames for longer than the buffer holds. */
  if (total > (uint64_t)io->appl_ptr + io->buffer_size) return -EPIPE;
  return (snd_pcm_sframes_t)(total % p->boundary);
}

/* Writes the frames of stream positions from..to-1 at frame `offset` of `area`: one read
 * cycle, unless a recorder that fell far behind asks for more than a cycle may hold. */
static void produce(bvm_pcm* p, const snd_pcm_channel_area_t* area, snd_pcm_uframes_t offset, uint64_t from,
                    uint64_t to) {
  char* base = (char*)area->addr + area->first / 8;
  const size_t stride = area->step / 8;
  /* Where the device clock is: the reader keeps the newest frame due a cushion behind
   * the writer. */
  const uint64_t due = frames_since(&p->start);
  while (from < to) {
    const size_t n = to - from > BVM_READER_MAX_CYCLE ? BVM_READER_MAX_CYCLE : (size_t)(to - from);
    from += n;
    char* out = base + offset * stride;
    const uint64_t due_after = due > from ? due - from : 0;
    if (p->io.format == SND_PCM_FORMAT_FLOAT_LE) {
      bvm_reader_read_due(&p->reader, out, n, stride, due_after);
    } else {
      bvm_reader_read_due(&p->reader, p->scratch, n, sizeof(float), due_after);
      for (size_t i = 0; i < n; ++i) {
        const float x = p->scratch[i] > 1.0f ? 1.0f : p->scratch[i] < -1.0f ? -1.0f : p->scratch[i];
        const int32_t v = (int32_t)lrint((double)x * 2147483647.0);
        memcpy(out + i * stride, &v, sizeof(v));
      }
    }
    offset += n;
  }
}

static snd_pcm_sframes_t bvm_transfer(snd_pcm_ioplug_t* io, const snd_pcm_channel_area_t* areas,
                                      snd_pcm_uframes_t offset, snd_pcm_uframes_t size) {
  bvm_pcm* p = io->private_data;
  /* Stream position of the first frame asked for. Read access hands in the caller's
   * buffer at the application pointer; mapped access names a place in the ring buffer,
   * and the same region may be asked for again before it is committed. */
  uint64_t pos = io->appl_ptr;
  if (io->access != SND_PCM_ACCESS_RW_INTERLEAVED && io->buffer_size > 0) {
    uint64_t appl_offset = io->appl_ptr % io->buffer_size;
    pos += (offset + io->buffer_size - appl_offset) % io->buffer_size;
  }
  uint64_t end = pos + size;
  if (end <= p->filled) return (snd_pcm_sframes_t)size;
  uint64_t from = pos > p->filled ? pos : p->filled;
  produce(p, &areas[0], offset + (snd_pcm_uframes_t)(from - pos), from, end);
  p->filled = end;
  return (snd_pcm_sframes_t)size;
}

static int bvm_prepare(snd_pcm_ioplug_t* io) {
  bvm_pcm* p = io->private_data;
  snd_pcm_sw_params_t* sw;
  snd_pcm_uframes_t boundary = 0;
  snd_pcm_sw_params_alloca(&sw);
  if (snd_pcm_sw_params_current(io->pcm, sw) == 0) snd_pcm_sw_params_get_boundary(sw, &boundary);
  if (boundary == 0) {
    boundary = io->buffer_size ? io->buffer_size : 1;
    while (boundary * 2 <= (snd_pcm_uframes_t)(LONG_MAX - io->buffer_size)) boundary *= 2;
  }
  p->boundary = boundary;
  p->filled = 0;
  /* After an overrun the stream is prepared again without a stop: the clock restarts
   * with the next start. */
  if (p->running) {
    p->running = 0;
    disarm_timer(p);
  }
  return 0;
}

static int bvm_hw_params(snd_pcm_ioplug_t* io, snd_pcm_hw_params_t* params) {
  bvm_pcm* p = io->private_data;
  (void)params;
  if (io->format != SND_PCM_FORMAT_FLOAT_LE && !p->scratch) {
    p->scratch = malloc(BVM_READER_MAX_CYCLE * sizeof(float));
    if (!p->scratch) return -ENOMEM;
  }
  return 0;
}

static int bvm_poll_revents(snd_pcm_ioplug_t* io, struct pollfd* pfds, unsigned int nfds, unsigned short* revents) {
  bvm_pcm* p = io->private_data;
  *revents = 0;
  if (nfds < 1) return 0;
  uint64_t expirations;
  while (read(p->timer_fd, &expirations, sizeof(expirations)) > 0) {
  }
  *revents = pfds[0].revents & (POLLIN | POLLERR | POLLNVAL);
  return 0;
}

static int bvm_close(snd_pcm_ioplug_t* io) {
  bvm_pcm* p = io->private_data;
  bvm_reader_stop(&p->reader);
  if (p->timer_fd >= 0) close(p->timer_fd);
  free(p->scratch);
  free(p);
  return 0;
}

static const snd_pcm_ioplug_callback_t bvm_callbacks = {
    .start = bvm_start,
    .stop = bvm_stop,
    .pointer = bvm_pointer,
    .transfer = bvm_transfer,
    .close = bvm_close,
    .prepare = bvm_prepare,
    .hw_params = bvm_hw_params,
    .poll_revents = bvm_poll_revents,
};

static int set_constraints(snd_pcm_ioplug_t* io) {
  static const unsigned int access[] = {SND_PCM_ACCESS_RW_INTERLEAVED, SND_PCM_ACCESS_MMAP_INTERLEAVED};
  /* Float as the ring holds it, and 32-bit integers for a configuration that converts
   * from them (see MicHelper::alsaConfig) where format conversion is not allowed, as
   * sound servers open the device. */
  static const unsigned int formats[] = {SND_PCM_FORMAT_FLOAT_LE, SND_PCM_FORMAT_S32_LE};
  int err;
  if ((err = snd_pcm_ioplug_set_param_list(io, SND_PCM_IOPLUG_HW_ACCESS, 2, access)) < 0) return err;
  if ((err = snd_pcm_ioplug_set_param_list(io, SND_PCM_IOPLUG_HW_FORMAT, 2, formats)) < 0) return err;
  if ((err = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_CHANNELS, 1, 1)) < 0) return err;
  if ((err = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_RATE, BVM_RING_RATE, BVM_RING_RATE)) < 0)
    return err;
  /* Periods from 1.33 ms to half a second; the buffer holds at most one second. The
   * buffer need not be a whole number of periods: "plug" converting from rates such as
   * 11025 Hz rounds the two sizes apart. */
  if ((err = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_PERIOD_BYTES, 64 * 4, BVM_RING_RATE / 2 * 4)) < 0)
    return err;
  return snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_BUFFER_BYTES, 128 * 4, BVM_RING_RATE * 4);
}

SND_PCM_PLUGIN_DEFINE_FUNC(brolvanemic) {
  snd_config_iterator_t i, next;
  (void)root;
  snd_config_for_each(i, next, conf) {
    snd_config_t* n = snd_config_iterator_entry(i);
    const char* id;
    if (snd_config_get_id(n, &id) < 0) continue;
    if (strcmp(id, "comment") == 0 || strcmp(id, "type") == 0 || strcmp(id, "hint") == 0) continue;
    SNDERR("Unknown field %s", id);
    return -EINVAL;
  }
  if (stream != SND_PCM_STREAM_CAPTURE) {
    SNDERR("brolvanemic is a capture device");
    return -EINVAL;
  }
  bvm_pcm* p = calloc(1, sizeof(*p));
  if (!p) return -ENOMEM;
  bvm_reader_init(&p->reader, BVM_RING_NAME);
  p->boundary = 1;
  p->timer_fd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  if (p->timer_fd < 0) {
    int err = -errno;
    free(p);
    return err;
  }
  p->io.version = SND_PCM_IOPLUG_VERSION;
  p->io.name = "Brolvane Mic";
  p->io.callback = &bvm_callbacks;
  p->io.private_data = p;
  p->io.poll_fd = p->timer_fd;
  p->io.poll_events = POLLIN;
  p->io.mmap_rw = 0;
  p->io.flags = SND_PCM_IOPLUG_FLAG_MONOTONIC | SND_PCM_IOPLUG_FLAG_BOUNDARY_WA;
  int err = snd_pcm_ioplug_create(&p->io, name, stream, mode);
  if (err < 0) {
    close(p->timer_fd);
    free(p);
    return err;
  }
  if ((err = set_constraints(&p->io)) < 0) {
    snd_pcm_ioplug_delete(&p->io);
    return err;
  }
  *pcmp = p->io.pcm;
  return 0;
}

SND_PCM_PLUGIN_SYMBOL(brolvanemic);
