/*
 * Each test submits small tasks that count, record or throw, and most let an inner scope end
 * before checking the result. The ThreadPool destructor is the point of synchronisation, so
 * counters and futures are declared outside that scope and read after it.
 */
#include "glimra/thread_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <vector>

namespace glimra {
namespace {

TEST(ThreadPool, QueuedTasksRunInOrderOnOneWorker) {
  std::vector<int> order;
  {
    ThreadPool pool;
    for (int i = 0; i < 50; ++i) pool.submit([&order, i] { order.push_back(i); });
    // Starting after all 50 submissions means the single worker meets a full queue.
    pool.start(1);
  }
  ASSERT_EQ(order.size(), 50u);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(order[i], i);
}

TEST(ThreadPool, DestructorWaitsForEveryTask) {
  std::atomic<int> done{0};
  {
    ThreadPool pool;
    pool.start(3);
    for (int i = 0; i < 200; ++i) pool.submit([&done] { ++done; });
  }
  EXPECT_EQ(done.load(), 200);
}

TEST(ThreadPool, NoWorkersMeansNothingRuns) {
  std::atomic<int> ran{0};
  std::future<void> kept;
  {
    ThreadPool pool;
    kept = pool.submit([&ran] { ++ran; });
    pool.start(0);
  }
  EXPECT_EQ(ran.load(), 0);
  EXPECT_THROW(kept.get(), std::future_error);  // broken promise
}

TEST(ThreadPool, ThrowingTaskDoesNotStopItsWorker) {
  std::atomic<int> after{0};
  std::future<void> failing;
  {
    ThreadPool pool;
    failing = pool.submit([] { throw std::runtime_error("boom"); });
    for (int i = 0; i < 10; ++i) pool.submit([&after] { ++after; });
    pool.start(1);
  }
  EXPECT_EQ(after.load(), 10);
  EXPECT_THROW(failing.get(), std::runtime_error);
}

// There is nothing to assert: a destructor that failed to wake its idle workers would hang here.
TEST(ThreadPool, IdlePoolStops) {
  ThreadPool pool;
  pool.start(4);
}

}  // namespace
}  // namespace glimra
