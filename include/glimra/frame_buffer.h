// The 8-bit RGB picture and its PNG writer.
#pragma once

#include <Eigen/Core>
#include <cstdint>
#include <string>

namespace glimra {

class FrameBuffer {
 public:
  FrameBuffer(int32_t width, int32_t height);

  // Gives the picture y rows of x pixels, all bytes 0. Throws
  // std::logic_error "Invalid values for Resize(x,y)" for a negative size,
  // std::runtime_error when a row's bytes do not fit in an int32, and
  // OutOfMemory when the bytes cannot be allocated.
  void Resize(int32_t x, int32_t y);

  // Encodes the picture as PNG in memory and writes it to file_name, which
  // is replaced only once the whole file is written. Throws
  // std::runtime_error naming the file when it cannot be written or the
  // picture is too large for PNG (see CheckPngSize), OutOfMemory when the
  // encoder runs out of memory.
  void WritePng(std::string file_name) const;

  // Row i is picture row i (row 0 on top); columns 3j..3j+2 are the red,
  // green and blue bytes of pixel j.
  Eigen::Matrix<unsigned char, -1, -1, Eigen::RowMajor> image;
  int32_t height = 0;
  int32_t width = 0;
  int32_t channels = 3;
};

// Throws std::runtime_error when the PNG encoder cannot take a picture of
// this size: its byte counts are ints, so the picture data that it filters
// and compresses must stay well below 2 GiB. Sizes must not be negative.
void CheckPngSize(int32_t width, int32_t height);

// Writes bytes to path so that a failure never leaves a truncated file nor
// destroys the file that was there: they go to a new file beside it, which
// is flushed to disk and then renamed over path. A new file gets the mode
// an ordinary fopen would give it; a replaced one keeps its mode. A device
// or a pipe, and a writable file in a folder where no new file may be
// created, are written in place as fopen would. Throws
// std::runtime_error naming the path and the reason on any failure.
void WriteFileBytes(const std::string& path, const void* data, size_t size);

}  // namespace glimra
