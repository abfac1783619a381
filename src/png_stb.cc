// The reference PNG encoder: stb's, with its allocations made to throw.
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <string>

#include "glimra/frame_buffer.h"
#include "glimra/out_of_memory.h"
#include "glimra/png.h"
#include "glimra/png_stb.h"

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

std::string EncodePngStb(const uint8_t* rgb, int32_t width, int32_t height) {
  CheckPngPicture(width, height);
  StbScope blocks;
  int length = 0;
  unsigned char* png = nullptr;
  try {
    png = stbi_write_png_to_mem(rgb, width * 3, width, height, 3, &length);
    if (png != nullptr) {
      return std::string(reinterpret_cast<const char*>(png),
                         static_cast<size_t>(length));
    }
  } catch (const std::bad_alloc&) {
  }
  throw OutOfMemory("Not enough memory to encode the " +
                    std::to_string(width) + "x" + std::to_string(height) +
                    " picture as PNG");
}

std::string ZlibCompressStb(const uint8_t* data, int32_t size) {
  StbScope blocks;
  int length = 0;
  // stb's signature takes the data as writable but only reads it.
  unsigned char* zlib =
      stbi_zlib_compress(const_cast<uint8_t*>(data), size, &length,
                         stbi_write_png_compression_level);
  if (zlib == nullptr) throw std::bad_alloc();
  return std::string(reinterpret_cast<const char*>(zlib), static_cast<size_t>(length));
}

}  // namespace glimra
