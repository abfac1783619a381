#include "glimra/frame_buffer.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <stdexcept>

#define STB_IMAGE_WRITE_STATIC
#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb/stb_image_write.h>

namespace glimra {

FrameBuffer::FrameBuffer(int32_t width, int32_t height) {
  channels = 3;
  Resize(width, height);
}

void FrameBuffer::Resize(int32_t x, int32_t y) {
  if (x < 0 || y < 0) throw std::logic_error("Invalid values for Resize(x,y)");
  if (static_cast<int64_t>(x) * channels >
      std::numeric_limits<int32_t>::max()) {
    throw std::runtime_error("A picture " + std::to_string(x) +
                            " pixels wide is too wide: a row of " +
                            std::to_string(static_cast<int64_t>(x) * channels) +
                            " bytes does not fit in a 32-bit integer");
  }
  image.setZero(y, static_cast<Eigen::Index>(x) * channels);
  width = x;
  height = y;
}

void WriteFileBytes(const std::string& path, const void* data, size_t size) {
  auto fail = [&](const char* what, int err) {
    throw std::runtime_error(std::string("Failed to ") + what + " " + path +
                             ": " + std::strerror(err));
  };
  FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) fail("open", errno);
  if (std::fwrite(data, 1, size, file) != size) {
    const int err = errno;
    std::fclose(file);
    fail("write", err);
  }
  if (std::fclose(file) != 0) fail("write", errno);
}

void FrameBuffer::WritePng(std::string file_name) const {
  int length = 0;
  std::unique_ptr<unsigned char, void (*)(void*)> png(
      stbi_write_png_to_mem(image.data(), width * channels, width, height,
                            channels, &length),
      &std::free);
  if (!png) throw std::bad_alloc();
  WriteFileBytes(file_name, png.get(), static_cast<size_t>(length));
}

}  // namespace glimra
