/*
 * Workers take tasks in order from one mutex-guarded queue until each draws an empty one, which
 * the destructor queues once per worker behind the pending work.
 */
#include "glimra/thread_pool.h"

namespace glimra {

void ThreadPool::start(unsigned long n) {
  for (unsigned long i = 0; i < n; ++i) {
    workers.push_back(std::async(std::launch::async, [this] { Work(); }));
  }
}

void ThreadPool::Work() {
  for (;;) {
    std::packaged_task<void()> task;
    {
      std::unique_lock<std::mutex> lock(queue_mutex);
      condition.wait(lock, [this] { return !tasks.empty(); });
      task = std::move(tasks.front());
      tasks.pop_front();
    }
    if (!task.valid()) return;  // stop marker
    // Runs with the lock released, so other workers can take tasks meanwhile.
    task();
  }
}

ThreadPool::~ThreadPool() {
  {
    std::lock_guard<std::mutex> lock(queue_mutex);
    for (size_t i = 0; i < workers.size(); ++i) tasks.emplace_back();
  }
  condition.notify_all();
  workers.clear();  // each future's destruction joins its thread
}

}  // namespace glimra
