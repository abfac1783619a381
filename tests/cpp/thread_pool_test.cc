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

TEST(ThreadPool, IdlePoolStops) {
  ThreadPool pool;
  pool.start(4);
}

// Many workers, tasks submitted both before and while they run, every
// future dropped: the destructor alone must wait for all of them, and each
// task's writes must be visible afterwards. Also run under the thread
// sanitizer, like the tests below.
TEST(ThreadPool, DestructorWaitsForTasksSubmittedBeforeAndAfterStart) {
  constexpr int kTasks = 2000;
  std::vector<int> slots(kTasks, 0);
  std::atomic<int> ran{0};
  auto task = [&slots, &ran](int i) {
    return [&slots, &ran, i] {
      slots[i] = i + 1;
      ran.fetch_add(1, std::memory_order_relaxed);
    };
  };
  {
    ThreadPool pool;
    for (int i = 0; i < kTasks / 2; ++i) pool.submit(task(i));
    pool.start(4);
    for (int i = kTasks / 2; i < kTasks; ++i) pool.submit(task(i));
  }
  EXPECT_EQ(ran.load(), kTasks);
  for (int i = 0; i < kTasks; ++i) ASSERT_EQ(slots[i], i + 1) << "task " << i;
}

// Tasks that share a lock of their own, as the row tasks share the
// progress mutex, while the owner keeps submitting and waits on futures.
TEST(ThreadPool, TasksTakingTheirOwnLockWhileOwnerSubmits) {
  std::mutex progress_mutex;
  long long sum = 0;
  std::vector<std::future<void>> futures;
  ThreadPool pool;
  pool.start(3);
  for (int i = 1; i <= 500; ++i) {
    futures.push_back(pool.submit([&, i] {
      std::lock_guard<std::mutex> lock(progress_mutex);
      sum += i;
    }));
  }
  for (auto& f : futures) f.get();
  std::lock_guard<std::mutex> lock(progress_mutex);
  EXPECT_EQ(sum, 500LL * 501 / 2);
}

}  // namespace
}  // namespace glimra
