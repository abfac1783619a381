// The work queue: ordering, stop markers, failures, and many tasks racing
// on many workers (this file is also run under the thread sanitizer).
#include "glimra/thread_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <stdexcept>
#include <vector>

namespace glimra {
namespace {

TEST(ThreadPool, NoWorkersRunsNothingAndBreaksThePromises) {
  std::atomic<int> ran{0};
  std::future<void> kept;
  {
    ThreadPool pool;
    kept = pool.submit([&] { ++ran; });
    pool.submit([&] { ++ran; });
    pool.start(0);
  }
  EXPECT_EQ(ran.load(), 0);
  try {
    kept.get();
    ADD_FAILURE() << "a task destroyed unrun must break its promise";
  } catch (const std::future_error& e) {
    EXPECT_EQ(e.code(), std::make_error_code(std::future_errc::broken_promise));
  }
}

TEST(ThreadPool, OneWorkerRunsTasksQueuedBeforeStartOldestFirst) {
  std::vector<int> order;  // one worker: no lock needed between tasks
  {
    ThreadPool pool;
    for (int i = 0; i < 50; ++i) pool.submit([&order, i] { order.push_back(i); });
    pool.start(1);
  }
  ASSERT_EQ(order.size(), 50u);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(order[i], i);
}

TEST(ThreadPool, ThrowingTaskKeepsItsWorkerAndReachesOnlyItsFuture) {
  std::atomic<int> after{0};
  std::future<void> failing, fine;
  {
    ThreadPool pool;
    failing = pool.submit([] { throw std::runtime_error("row 7 failed"); });
    for (int i = 0; i < 10; ++i) pool.submit([&] { ++after; });
    fine = pool.submit([] {});
    pool.start(1);
  }
  EXPECT_EQ(after.load(), 10);
  EXPECT_NO_THROW(fine.get());
  try {
    failing.get();
    ADD_FAILURE() << "the task's exception was lost";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "row 7 failed");
  }
}

TEST(ThreadPool, IdleWorkersStopOnDestruction) {
  // Nothing queued: each worker must still take its own stop marker, or the
  // destructor would wait forever.
  ThreadPool pool;
  pool.start(8);
}

// Many workers, tasks submitted both before and while they run, every
// future dropped: the destructor alone must wait for all of them, and each
// task's writes must be visible afterwards.
TEST(ThreadPool, DestructorWaitsForEveryTaskSubmittedFromAnyPhase) {
  constexpr int kTasks = 2000;
  std::vector<int> slots(kTasks, 0);
  std::atomic<int> ran{0};
  {
    ThreadPool pool;
    for (int i = 0; i < kTasks / 2; ++i) {
      pool.submit([&slots, &ran, i] {
        slots[i] = i + 1;
        ran.fetch_add(1, std::memory_order_relaxed);
      });
    }
    pool.start(4);
    for (int i = kTasks / 2; i < kTasks; ++i) {
      pool.submit([&slots, &ran, i] {
        slots[i] = i + 1;
        ran.fetch_add(1, std::memory_order_relaxed);
      });
    }
  }
  EXPECT_EQ(ran.load(), kTasks);
  for (int i = 0; i < kTasks; ++i) ASSERT_EQ(slots[i], i + 1) << "task " << i;
}

// Tasks that share a lock of their own, as the row tasks share the
// progress mutex, while the owner keeps submitting.
TEST(ThreadPool, TasksTakingTheirOwnLockWhileOwnerSubmits) {
  std::mutex progress_mutex;
  long long sum = 0;
  std::vector<std::future<void>> futures;
  {
    ThreadPool pool;
    pool.start(3);
    for (int i = 1; i <= 500; ++i) {
      futures.push_back(pool.submit([&, i] {
        std::lock_guard<std::mutex> lock(progress_mutex);
        sum += i;
      }));
    }
    for (auto& f : futures) f.get();  // waiting on futures while workers run
    std::lock_guard<std::mutex> lock(progress_mutex);
    EXPECT_EQ(sum, 500LL * 501 / 2);
  }
}

}  // namespace
}  // namespace glimra
