#pragma once
// Conversion of captured 32-bit BGRX pictures into I420 (BT.709, limited range) at the
// stream's output size, with libswscale.
#include <cstdint>
#include <cstdlib>
#include <memory>

struct I420Buffer {
  I420Buffer() = default;
  I420Buffer(int width, int height);
  int width = 0;
  int height = 0;
  int strides[3] = {0, 0, 0};
  uint8_t* planes[3] = {nullptr, nullptr, nullptr};

 private:
  struct Free {
    void operator()(uint8_t* p) const { std::free(p); }
  };
  std::unique_ptr<uint8_t, Free> storage_;
};

class I420Converter {
 public:
  I420Converter(int sourceWidth, int sourceHeight, int outputWidth, int outputHeight);
  ~I420Converter();
  I420Converter(const I420Converter&) = delete;
  I420Converter& operator=(const I420Converter&) = delete;

  bool valid() const { return context_ != nullptr; }
  // `bgrx` holds sourceHeight rows of `stride` bytes; `out` must have the output size.
  bool convert(const uint8_t* bgrx, int stride, I420Buffer& out);

 private:
  struct SwsContext* context_ = nullptr;
  int sourceWidth_, sourceHeight_;
};
