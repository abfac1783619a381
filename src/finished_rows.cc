/*
 * Tracks which rows are done, in whatever order they finish, so that readers can take them from
 * the top. Finish extends the unbroken run of finished rows, WaitFor sleeps until that run holds n
 * rows, and Abandon ends the waits that can no longer be met. One mutex guards all of this state.
 */
#include "glimra/finished_rows.h"

#include <algorithm>

namespace glimra {

FinishedRows::FinishedRows(int32_t height)
    : finished_(static_cast<size_t>(std::max(height, 0)), false) {}

void FinishedRows::Finish(int32_t row) {
  std::lock_guard<std::mutex> lock(mutex_);
  finished_[static_cast<size_t>(row)] = true;
  const int32_t before = first_unfinished_;
  // With rows 0 and 2 done the count stands at 1; finishing row 1 moves it to 3.
  while (static_cast<size_t>(first_unfinished_) < finished_.size() &&
         finished_[static_cast<size_t>(first_unfinished_)]) {
    ++first_unfinished_;
  }
  // Readers are woken only when what one of them waits for is there.
  if (first_unfinished_ != before && first_unfinished_ >= awaited_) {
    awaited_ = kNobodyWaits;
    changed_.notify_all();
  }
}

void FinishedRows::Abandon() {
  std::lock_guard<std::mutex> lock(mutex_);
  abandoned_ = true;
  changed_.notify_all();
}

void FinishedRows::WaitFor(int32_t n) {
  std::unique_lock<std::mutex> lock(mutex_);
  while (first_unfinished_ < n && !abandoned_) {
    // Keeps the smallest count waited for. Finish resets it on waking everybody, so a reader still
    // short must register again on each turn.
    awaited_ = std::min(awaited_, n);
    changed_.wait(lock);
  }
  if (first_unfinished_ < n) throw RowsAbandoned();
}

}  // namespace glimra
