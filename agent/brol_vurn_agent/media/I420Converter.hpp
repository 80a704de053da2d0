#pragma once
// Conversion of captured 32-bit BGRX pictures into I420 (BT.709, limited range) at the
// stream's output size, with libswscale.
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "media/MediaTypes.hpp"
#include "media/PictureMemory.hpp"

struct I420Buffer {
  I420Buffer() = default;
  I420Buffer(int width, int height);
  int width = 0;
  int height = 0;
  int strides[3] = {0, 0, 0};
  uint8_t* planes[3] = {nullptr, nullptr, nullptr};
  // Names this buffer's storage for as long as it lives (never reused; 0 without storage).
  uint64_t serial = 0;

 private:
  PictureMemory::Pointer storage_;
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

  // Pictures that change in places. Each new source picture is first announced with
  // what changed since the previous one; `update` then brings a buffer up to date with
  // it, converting only what changed since that buffer last got a picture from this
  // converter (all of it for a buffer it does not know). The result equals `convert`
  // byte for byte. Only unscaled pictures of even height are converted in parts; other
  // sizes are converted whole.
  void sourceChanged(std::span<const PixelRect> rects);
  void sourceChangedEverywhere();
  bool update(const uint8_t* bgrx, int stride, I420Buffer& out);

  // Parts are whole cells of this many pixels (columns, rows): chroma rows stay aligned.
  static constexpr int kCellWidth = 64;
  static constexpr int kCellHeight = 16;
  // The buffers whose changed cells are followed at the same time.
  static constexpr size_t kTrackedBuffers = 4;

 private:
  struct Tracked {
    uint64_t serial = 0;
    bool all = true;
    std::vector<uint8_t> dirty;  // one flag per cell, row by row
  };
  bool convertCells(const uint8_t* bgrx, int stride, const std::vector<uint8_t>& dirty, I420Buffer& out);
  bool convertTile(const uint8_t* bgrx, int stride, int x, int y, int width, int height, I420Buffer& out);
  struct SwsContext* tileContext(int width, int height);

  struct SwsContext* context_ = nullptr;
  int sourceWidth_, sourceHeight_;
  bool inParts_ = false;  // pictures may be converted in cells
  int columns_ = 0, rows_ = 0;
  std::vector<Tracked> tracked_;  // least recently updated first
  std::map<std::pair<int, int>, struct SwsContext*> tileContexts_;
  std::unique_ptr<I420Buffer> scratch_;
};
