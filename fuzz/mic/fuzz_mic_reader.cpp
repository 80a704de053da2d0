// The virtual microphone's read cycles over whatever the ring holds. The ring is a
// shared-memory object of this process with a chosen length, header and counter:
//   [length class][header flags][32 header bytes, when flagged]
//   then operations, each a kind byte and its arguments:
//     0: set the counter (8 bytes)        1: read a cycle (2 bytes: frame count)
//     2: write frames (2 bytes: count)    3: replace the ring, or stop and start the reader
// Every cycle fills exactly its frames; nothing is read outside the mapping.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "brolvane_mic/ring.h"
#include "ring_reader.h"

namespace {
struct FuzzRing {
  std::string name = "/bvm-fuzz-reader-" + std::to_string(getpid());
  int fd = -1;
  uint8_t* base = nullptr;
  size_t length = 0;
  uint64_t total = 0;

  void create(size_t bytes, const uint8_t* header, bool validMagic) {
    destroy();
    shm_unlink(name.c_str());
    fd = shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    if (fd < 0 || ftruncate(fd, static_cast<off_t>(bytes)) != 0) return;
    length = bytes;
    if (bytes >= BVM_RING_HEADER_BYTES) {
      base = static_cast<uint8_t*>(mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
      if (base == MAP_FAILED) base = nullptr;
    }
    if (!base) return;
    if (header) std::memcpy(base, header, BVM_RING_HEADER_BYTES);
    if (validMagic) {
      const uint32_t magic = BVM_RING_MAGIC;
      std::memcpy(base, &magic, 4);
    }
    std::memcpy(&total, base + BVM_RING_OFF_TOTAL, 8);
  }
  void setCounter(uint64_t c) {
    total = c;
    if (base) std::memcpy(base + BVM_RING_OFF_TOTAL, &c, 8);
  }
  void write(size_t frames) {
    if (!base || length < BVM_RING_BYTES) return;
    auto* samples = reinterpret_cast<float*>(base + BVM_RING_HEADER_BYTES);
    for (size_t i = 0; i < frames; ++i) samples[(total + i) % BVM_RING_CAPACITY] = 0.25f;
    setCounter(total + frames);
  }
  void destroy() {
    if (base) munmap(base, length);
    if (fd >= 0) close(fd);
    shm_unlink(name.c_str());
    base = nullptr;
    fd = -1;
  }
  ~FuzzRing() { destroy(); }
};

size_t lengthFor(uint8_t c) {
  switch (c % 6) {
    case 1: return 0;
    case 2: return BVM_RING_HEADER_BYTES;
    case 3: return BVM_RING_BYTES - 1;
    case 4: return BVM_RING_BYTES + 4096;
    case 5: return 4096;
    default: return BVM_RING_BYTES;
  }
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  static std::vector<float> out(65536);
  FuzzRing ring;
  const size_t length = lengthFor(data[0]);
  const bool validMagic = !(data[1] & 1);
  const bool withHeader = (data[1] & 2) && size >= 2 + BVM_RING_HEADER_BYTES;
  size_t pos = 2;
  ring.create(length, withHeader ? data + pos : nullptr, validMagic);
  if (withHeader) pos += BVM_RING_HEADER_BYTES;

  bvm_reader reader;
  bvm_reader_init(&reader, ring.name.c_str());
  bvm_reader_start(&reader);
  while (pos < size) {
    const uint8_t kind = data[pos++];
    if (kind % 4 == 0 && pos + 8 <= size) {
      uint64_t c;
      std::memcpy(&c, data + pos, 8);
      pos += 8;
      ring.setCounter(c);
    } else if (kind % 4 == 1 && pos + 2 <= size) {
      const size_t n = data[pos] | (data[pos + 1] << 8);
      pos += 2;
      out[n] = 12345.0f;  // a sentinel just past the cycle
      bvm_reader_read(&reader, out.data(), n);
      if (out[n] != 12345.0f) __builtin_trap();
    } else if (kind % 4 == 2 && pos + 2 <= size) {
      ring.write(data[pos] | (data[pos + 1] << 8));
      pos += 2;
    } else if (kind % 4 == 3) {
      if (kind & 4) {
        ring.create(lengthFor(kind >> 3), nullptr, !(kind & 8));
      } else {
        bvm_reader_stop(&reader);
        bvm_reader_start(&reader);
      }
    } else {
      break;
    }
  }
  bvm_reader_stop(&reader);
  return 0;
}
