// The 8-bit RGB picture and its PNG writer.
#pragma once

#include <Eigen/Core>
#include <cstdint>
#include <exception>
#include <string>
#include <thread>

#include "glimra/cancel.h"
#include "glimra/finished_rows.h"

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
  // is replaced only once the whole file is written (WriteFileBytes, which
  // asks cancel while it writes). Throws
  // std::runtime_error naming the file when it cannot be written or the
  // picture is too large for PNG (see CheckPngSize), OutOfMemory when the
  // encoder runs out of memory.
  void WritePng(const std::string& file_name,
                const CancelCheck& cancel = {}) const;

  int32_t width() const { return static_cast<int32_t>(image.cols() / 3); }
  int32_t height() const { return static_cast<int32_t>(image.rows()); }

  // Row i is picture row i (row 0 on top); columns 3j..3j+2 are the red,
  // green and blue bytes of pixel j.
  Eigen::Matrix<unsigned char, -1, -1, Eigen::RowMajor> image;
};

// Encodes a frame as PNG on a thread of its own while the frame is being
// rendered, each row as soon as it and the rows above it are finished.
class PngWhileDrawing {
 public:
  // frame must outlive this and keep its size.
  explicit PngWhileDrawing(const FrameBuffer& frame);
  // An unfinished picture is abandoned: the thread stops and is joined.
  ~PngWhileDrawing();
  PngWhileDrawing(const PngWhileDrawing&) = delete;
  PngWhileDrawing& operator=(const PngWhileDrawing&) = delete;

  // Row `row` of the frame is final; any thread.
  void RowFinished(int32_t row);

  // Once every row is finished: writes the file as frame.WritePng would,
  // with the same bytes and the same errors.
  void Write(const std::string& file_name, const CancelCheck& cancel = {});

 private:
  // rows: follow the rows as they are drawn; nullptr: the frame is done.
  void Encode(FinishedRows* rows);

  const FrameBuffer& frame_;
  FinishedRows rows_;
  std::thread thread_;
  std::string png_;
  std::exception_ptr error_;
};

// Throws std::runtime_error when the PNG encoder cannot take a picture of
// this size: its byte counts are ints, so the picture data that it filters
// and compresses must stay well below 2 GiB. Sizes must not be negative.
void CheckPngSize(int32_t width, int32_t height);

}  // namespace glimra
