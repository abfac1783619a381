/*
 * Prints a text bar for row numbers divisible by 20, each overwriting the last through its
 * carriage return.
 */
#include "glimra/progress.h"

namespace glimra {

std::string ProgressBar::Text(int32_t row, int32_t height) {
  const float f = static_cast<float>(row) / static_cast<float>(height);
  const int p = static_cast<int>(f * 30.0f);
  std::string bar = "[";
  // Row 100 of 400 gives p = 7: seven '=', one '>', 22 spaces.
  for (int k = 0; k < 30; ++k) bar += k < p ? '=' : (k == p ? '>' : ' ');
  return bar + "] " +
         std::to_string(static_cast<int>(static_cast<double>(f) * 100.0)) +
         " %\r";
}

void ProgressBar::RowFinished(int32_t row) {
  if (row % 20 != 0) return;
  const std::string text = Text(row, height_);
  // Held only for output, so bars from different threads don't interleave.
  std::lock_guard<std::mutex> lock(mutex_);
  out_ << text;
  out_.flush();
}

}  // namespace glimra
