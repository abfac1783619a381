#include "glimra/frame_buffer.h"

#include <limits>
#include <new>
#include <system_error>
#include <stdexcept>

#include "glimra/file_io.h"
#include "glimra/out_of_memory.h"
#include "glimra/png.h"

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

namespace {

// The encoder's memory error names the file it was for.
OutOfMemory ForFile(const OutOfMemory& e, const std::string& file_name) {
  return OutOfMemory(std::string(e.what()) + " for " + file_name);
}

}  // namespace

void FrameBuffer::WritePng(const std::string& file_name,
                           const CancelCheck& cancel) const {
  std::string png;
  try {
    png = EncodePng(image.data(), width(), height());
  } catch (const OutOfMemory& e) {
    throw ForFile(e, file_name);
  }
  WriteFileBytes(file_name, png.data(), png.size(), cancel);
}

PngWhileDrawing::PngWhileDrawing(const FrameBuffer& frame)
    : frame_(frame), rows_(frame.height()) {
  try {
    thread_ = std::thread([this] { Encode(&rows_); });
  } catch (const std::system_error&) {
    // No thread to be had: Write encodes the finished frame itself.
  }
}

PngWhileDrawing::~PngWhileDrawing() {
  if (thread_.joinable()) {
    rows_.Abandon();
    thread_.join();
  }
}

void PngWhileDrawing::Encode(FinishedRows* rows) {
  try {
    png_ = EncodePng(frame_.image.data(), frame_.width(), frame_.height(),
                     rows != nullptr ? 1 : 0, rows);
  } catch (...) {
    error_ = std::current_exception();
  }
}

void PngWhileDrawing::RowFinished(int32_t row) { rows_.Finish(row); }

void PngWhileDrawing::Write(const std::string& file_name,
                            const CancelCheck& cancel) {
  if (thread_.joinable()) {
    thread_.join();
  } else {
    Encode(nullptr);  // the finished frame, on every core
  }
  if (error_) {
    try {
      std::rethrow_exception(error_);
    } catch (const OutOfMemory& e) {
      throw ForFile(e, file_name);
    }
  }
  WriteFileBytes(file_name, png_.data(), png_.size(), cancel);
}

}  // namespace glimra
