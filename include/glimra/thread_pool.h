// A first-in, first-out work queue on a fixed set of worker threads.
//
// Workers are stopped by queuing one empty task per worker, so the
// destructor returns only after every task submitted before it has run.
#pragma once

#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <utility>
#include <vector>

namespace glimra {

class ThreadPool {
 public:
  ThreadPool() = default;
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;
  ~ThreadPool();

  // Queues a task; it runs once workers exist. The future reports its end
  // and rethrows what it threw; dropping it cancels nothing.
  template <typename F>
  std::future<void> submit(F&& f) {
    std::packaged_task<void()> task(std::forward<F>(f));
    std::future<void> result = task.get_future();
    {
      std::lock_guard<std::mutex> lock(queue_mutex);
      tasks.push_back(std::move(task));
    }
    condition.notify_one();
    return result;
  }

  // Starts n workers, each on a thread of its own.
  void start(unsigned long n);

 private:
  void Work();

  std::mutex queue_mutex;
  std::condition_variable condition;
  std::deque<std::packaged_task<void()>> tasks;
  std::vector<std::future<void>> workers;
};

}  // namespace glimra
