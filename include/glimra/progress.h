// The text progress bar that RenderScene draws while the rows render.
#pragma once

#include <cstdint>
#include <mutex>
#include <ostream>
#include <string>

namespace glimra {

// Fed by the rows as they finish, from any thread. A row whose index is a
// multiple of 20 redraws the bar (ending in "\r", so the next one draws
// over it) with the share that its index is of the height.
class ProgressBar {
 public:
  ProgressBar(std::ostream& out, int32_t height) : out_(out), height_(height) {}

  void RowFinished(int32_t row);

  // The bar for row of height, as RowFinished draws it.
  static std::string Text(int32_t row, int32_t height);

 private:
  std::ostream& out_;
  const int32_t height_;
  std::mutex mutex_;
};

}  // namespace glimra
