// The parallel-for: order, joins, failures, cancellation and progress.
#include "glimra/parallel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace glimra {
namespace {

// Runs ParallelFor with small bodies that record what happened, then checks the records after it
// has returned or thrown. Together the tests pin down that each index runs once, that workers have
// ended by the return, which exception leaves, how cancelling cuts a run short and where progress
// is reported. Records shared between workers are atomic or guarded by a mutex.
TEST(ParallelFor, EveryIndexOnceAndStartedInOrder) {
  for (unsigned threads : {1u, 2u, 3u, 8u}) {
    for (int64_t count : {0, 1, 5, 200}) {
      std::mutex mutex;
      std::vector<int64_t> started;
      std::vector<int> runs(static_cast<size_t>(count), 0);
      ParallelOptions options;
      options.threads = threads;
      ParallelFor(
          count,
          [&](int64_t i, const std::atomic<bool>&) {
            {
              std::lock_guard<std::mutex> lock(mutex);
              started.push_back(i);
            }
            // No lock is needed here, since each index has its own element.
            ++runs[static_cast<size_t>(i)];
          },
          options);
      for (int r : runs) EXPECT_EQ(r, 1);
      ASSERT_EQ(started.size(), static_cast<size_t>(count));
      // With more threads, a worker can take a lower index yet reach the mutex later, so the
      // recorded order is checked for one thread only.
      if (threads == 1) {
        for (size_t k = 0; k < started.size(); ++k) {
          EXPECT_EQ(started[k], static_cast<int64_t>(k));
        }
      }
    }
  }
}

TEST(ParallelFor, EveryWorkerIsJoinedBeforeItReturns) {
  std::atomic<int> running{0};
  std::atomic<int> ended{0};
  ParallelOptions options;
  options.threads = 4;
  ParallelFor(
      8,
      [&](int64_t, const std::atomic<bool>&) {
        ++running;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        --running;
        ++ended;
      },
      options);
  // A return before the join would likely catch bodies still in their sleep, leaving running above
  // 0 or ended below 8.
  EXPECT_EQ(running.load(), 0);
  EXPECT_EQ(ended.load(), 8);
}

TEST(ParallelFor, TheLowestFailedIndexLeavesAfterEveryIndexRan) {
  for (unsigned threads : {1u, 4u}) {
    std::atomic<int> ran{0};
    ParallelOptions options;
    options.threads = threads;
    try {
      ParallelFor(
          50,
          [&](int64_t i, const std::atomic<bool>&) {
            ++ran;
            // out_of_range is a logic_error, so if index 31 won, the handler below would not catch
            // it and the test would fail.
            if (i == 31) throw std::out_of_range("index 31");
            if (i == 7) throw std::runtime_error("index 7");
          },
          options);
      ADD_FAILURE();
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "index 7");
    }
    EXPECT_EQ(ran.load(), 50) << threads << " threads";
  }
}

TEST(ParallelFor, CancelStopsTheRunningBodiesAndDropsTheRest) {
  std::mutex mutex;
  std::vector<int64_t> started;
  std::atomic<int> saw_stop{0};
  ParallelOptions options;
  options.threads = 2;
  int asked = 0;
  // Says yes on the third call only. The count checked below also shows that it is not asked again
  // after that.
  options.cancel = [&] { return ++asked == 3; };
  EXPECT_THROW(ParallelFor(
                   1000,
                   [&](int64_t i, const std::atomic<bool>& stop) {
                     {
                       std::lock_guard<std::mutex> lock(mutex);
                       started.push_back(i);
                     }
                     while (!stop.load()) std::this_thread::yield();
                     // Reached only once stop is set. Until then each body holds its worker, so
                     // two threads can start no more than two indices.
                     ++saw_stop;
                   },
                   options),
               RenderCancelled);
  EXPECT_EQ(asked, 3);
  // One index per worker, the first ones; the rest were dropped.
  std::sort(started.begin(), started.end());
  EXPECT_EQ(started, (std::vector<int64_t>{0, 1}));
  EXPECT_EQ(saw_stop.load(), 2);
}

TEST(ParallelFor, ProgressOnTheCallingThreadRisesToTheCount) {
  std::vector<int64_t> reports;
  ParallelOptions options;
  options.threads = 2;
  const auto caller = std::this_thread::get_id();
  options.progress = [&](int64_t done) {
    EXPECT_EQ(std::this_thread::get_id(), caller);
    // Needs no lock as long as the callback stays on the calling thread, which the line above
    // checks.
    reports.push_back(done);
  };
  ParallelFor(
      30,
      [](int64_t, const std::atomic<bool>&) {
        // Thirty sleeps of 10 ms on two workers take at least 150 ms, which leaves time for
        // reports during the run.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      },
      options);
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(reports.back(), 30);
  for (size_t k = 1; k < reports.size(); ++k) {
    // Equal neighbours are allowed: a report may repeat the last count but not fall below it.
    EXPECT_LE(reports[k - 1], reports[k]);
  }
  // Reported while running too, not only at the end.
  EXPECT_GE(reports.size(), 2u);
}

TEST(ParallelFor, WorkerCount) {
  EXPECT_EQ(WorkerCount(3), 3u);
  // Zero names no fixed number, so only the lower bound of one worker is checked.
  EXPECT_GE(WorkerCount(0), 1u);
}

}  // namespace
}  // namespace glimra
