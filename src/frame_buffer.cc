#include "glimra/frame_buffer.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>

#include "glimra/file_io.h"
#include "glimra/out_of_memory.h"

namespace glimra {

namespace {

// stb's compressor carries on with a null buffer when a reallocation fails,
// so its blocks come from here instead: a failure throws, and the blocks
// that the failed call still held are released on the way out (StbScope).
struct alignas(16) StbBlock {
  StbBlock* prev;
  StbBlock* next;
};

// The blocks of the encoding running on this thread.
thread_local StbBlock* stb_blocks = nullptr;

void Link(StbBlock* block) {
  block->prev = nullptr;
  block->next = stb_blocks;
  if (stb_blocks != nullptr) stb_blocks->prev = block;
  stb_blocks = block;
}

void Unlink(StbBlock* block) {
  if (block->prev != nullptr) block->prev->next = block->next;
  if (block->next != nullptr) block->next->prev = block->prev;
  if (stb_blocks == block) stb_blocks = block->next;
}

void* StbMalloc(size_t size) {
  if (size > std::numeric_limits<size_t>::max() - sizeof(StbBlock)) {
    throw std::bad_alloc();
  }
  auto* block = static_cast<StbBlock*>(std::malloc(sizeof(StbBlock) + size));
  if (block == nullptr) throw std::bad_alloc();
  Link(block);
  return block + 1;
}

void StbFree(void* p) {
  if (p == nullptr) return;
  StbBlock* block = static_cast<StbBlock*>(p) - 1;
  Unlink(block);
  std::free(block);
}

void* StbRealloc(void* p, size_t size) {
  if (p == nullptr) return StbMalloc(size);
  if (size > std::numeric_limits<size_t>::max() - sizeof(StbBlock)) {
    throw std::bad_alloc();
  }
  StbBlock* block = static_cast<StbBlock*>(p) - 1;
  Unlink(block);
  auto* moved =
      static_cast<StbBlock*>(std::realloc(block, sizeof(StbBlock) + size));
  if (moved == nullptr) {
    Link(block);  // still ours: the scope frees it
    throw std::bad_alloc();
  }
  Link(moved);
  return moved + 1;
}

// Frees whatever the encoding left behind, the result included.
class StbScope {
 public:
  StbScope() : outer_(stb_blocks) { stb_blocks = nullptr; }
  ~StbScope() {
    while (stb_blocks != nullptr) StbFree(stb_blocks + 1);
    stb_blocks = outer_;
  }
  StbScope(const StbScope&) = delete;
  StbScope& operator=(const StbScope&) = delete;

 private:
  StbBlock* outer_;
};

}  // namespace

}  // namespace glimra

#define STBIW_MALLOC(size) glimra::StbMalloc(size)
#define STBIW_REALLOC(p, size) glimra::StbRealloc(p, size)
#define STBIW_FREE(p) glimra::StbFree(p)
#define STB_IMAGE_WRITE_STATIC
#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb/stb_image_write.h>

namespace glimra {

FrameBuffer::FrameBuffer(int32_t width, int32_t height) {
  Resize(width, height);
}

void FrameBuffer::Resize(int32_t x, int32_t y) {
  if (x < 0 || y < 0) throw std::logic_error("Invalid values for Resize(x,y)");
  const int64_t row_bytes = static_cast<int64_t>(x) * 3;
  if (row_bytes > std::numeric_limits<int32_t>::max()) {
    throw std::runtime_error("A picture " + std::to_string(x) +
                             " pixels wide is too wide: a row of " +
                             std::to_string(row_bytes) +
                             " bytes does not fit in a 32-bit integer");
  }
  try {
    image.setZero(y, static_cast<Eigen::Index>(row_bytes));
  } catch (const std::bad_alloc&) {
    throw OutOfMemory("Not enough memory for a " + std::to_string(x) + "x" +
                      std::to_string(y) + " picture (" +
                      std::to_string(row_bytes * y) + " bytes)");
  }
}

namespace {

// The encoder filters (3w + 1) x h bytes and compresses them into a buffer
// that it doubles as it grows, all counted in int; compressed data can be
// 9/8 of its input. Under this limit no count comes near 2^31.
constexpr int64_t kMaxPngDataBytes = int64_t{768} << 20;

int64_t PngDataBytes(int32_t width, int32_t height) {
  return (int64_t{width} * 3 + 1) * height;
}

}  // namespace

void CheckPngSize(int32_t width, int32_t height) {
  if (PngDataBytes(width, height) > kMaxPngDataBytes) {
    throw std::runtime_error(
        "Cannot save a " + std::to_string(width) + "x" +
        std::to_string(height) + " picture as PNG: its " +
        std::to_string(PngDataBytes(width, height)) +
        " bytes of image data are more than the encoder's limit of " +
        std::to_string(kMaxPngDataBytes));
  }
}

void FrameBuffer::WritePng(const std::string& file_name,
                           const CancelCheck& cancel) const {
  const int32_t width = this->width();
  const int32_t height = this->height();
  CheckPngSize(width, height);
  StbScope blocks;
  int length = 0;
  unsigned char* png = nullptr;
  try {
    png = stbi_write_png_to_mem(image.data(), width * 3, width, height, 3,
                                &length);
  } catch (const std::bad_alloc&) {
  }
  if (png == nullptr) {
    throw OutOfMemory("Not enough memory to encode the " +
                      std::to_string(width) + "x" + std::to_string(height) +
                      " picture as PNG for " + file_name);
  }
  WriteFileBytes(file_name, png, static_cast<size_t>(length), cancel);
}

}  // namespace glimra
