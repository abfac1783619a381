// Which rows of a picture still being drawn are final, for a reader that
// works through them top to bottom while they are drawn (the PNG encoder).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <vector>

namespace glimra {

// Thrown to a waiting reader when the picture will not be completed.
class RowsAbandoned : public std::runtime_error {
 public:
  RowsAbandoned() : std::runtime_error("The picture was not completed") {}
};

class FinishedRows {
 public:
  explicit FinishedRows(int32_t height);

  // Row `row` is written and will not change; any thread, any order.
  void Finish(int32_t row);

  // The rest of the rows will not come: readers waiting now or later throw
  // RowsAbandoned.
  void Abandon();

  // Returns once rows 0 to n - 1 are all finished.
  void WaitFor(int32_t n);

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<bool> finished_;
  int32_t first_unfinished_ = 0;  // every row above it is finished
  // The fewest finished rows a waiting reader needs.
  static constexpr int32_t kNobodyWaits = INT32_MAX;
  int32_t awaited_ = kNobodyWaits;
  bool abandoned_ = false;
};

}  // namespace glimra
