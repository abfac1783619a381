#include "glimra/finished_rows.h"

#include <algorithm>

namespace glimra {

FinishedRows::FinishedRows(int32_t height)
    : finished_(static_cast<size_t>(std::max(height, 0)), false) {}

void FinishedRows::Finish(int32_t row) {
  std::lock_guard<std::mutex> lock(mutex_);
  finished_[static_cast<size_t>(row)] = true;
  const int32_t before = first_unfinished_;
  while (static_cast<size_t>(first_unfinished_) < finished_.size() &&
         finished_[static_cast<size_t>(first_unfinished_)]) {
    ++first_unfinished_;
  }
  if (first_unfinished_ != before) changed_.notify_all();
}

void FinishedRows::Abandon() {
  std::lock_guard<std::mutex> lock(mutex_);
  abandoned_ = true;
  changed_.notify_all();
}

void FinishedRows::WaitFor(int32_t n) {
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait(lock, [&] { return first_unfinished_ >= n || abandoned_; });
  if (first_unfinished_ < n) throw RowsAbandoned();
}

}  // namespace glimra
