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
  // and std::runtime_error when a row's bytes do not fit in an int32.
  void Resize(int32_t x, int32_t y);

  // Encodes the picture as PNG in memory and writes it to file_name.
  // Throws std::runtime_error naming the file when it cannot be written.
  void WritePng(std::string file_name) const;

  // Row i is picture row i (row 0 on top); columns 3j..3j+2 are the red,
  // green and blue bytes of pixel j.
  Eigen::Matrix<unsigned char, -1, -1, Eigen::RowMajor> image;
  int32_t height = 0;
  int32_t width = 0;
  int32_t channels = 3;
};

// Writes bytes to path in one piece. Throws std::runtime_error naming the
// path and the reason when it cannot be opened, written or closed.
void WriteFileBytes(const std::string& path, const void* data, size_t size);

}  // namespace glimra
