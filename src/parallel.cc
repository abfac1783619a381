#include "glimra/parallel.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace glimra {

namespace {

using Clock = std::chrono::steady_clock;

// How often the calling thread asks whether to stop: well inside the half
// second in which an interrupt should take effect, and rare enough to cost
// nothing.
constexpr std::chrono::milliseconds kCancelPoll(10);
constexpr std::chrono::milliseconds kProgressPoll(100);

// What the workers share with the calling thread.
struct Loop {
  std::atomic<int64_t> next{0};
  std::atomic<int64_t> done{0};
  std::atomic<bool> stop{false};
  std::mutex mutex;
  std::condition_variable finished;
  unsigned running = 0;            // workers not yet returned
  int64_t failed_index = -1;       // lowest index whose body threw
  std::exception_ptr failure;
};

void Work(Loop& loop, int64_t count, const ParallelBody& body) {
  for (;;) {
    if (loop.stop.load(std::memory_order_relaxed)) break;
    const int64_t i = loop.next.fetch_add(1);
    if (i >= count) break;
    try {
      body(i, loop.stop);
    } catch (...) {
      std::lock_guard<std::mutex> lock(loop.mutex);
      if (loop.failed_index < 0 || i < loop.failed_index) {
        loop.failed_index = i;
        loop.failure = std::current_exception();
      }
    }
    loop.done.fetch_add(1);
  }
  std::lock_guard<std::mutex> lock(loop.mutex);
  if (--loop.running == 0) loop.finished.notify_all();
}

}  // namespace

unsigned WorkerCount(unsigned threads) {
  if (threads != 0) return threads;
  const unsigned hardware = std::thread::hardware_concurrency();
  return hardware == 0 ? 1 : hardware;
}

void ParallelFor(int64_t count, const ParallelBody& body,
                 const ParallelOptions& options) {
  Loop loop;
  const unsigned workers = static_cast<unsigned>(
      std::min<int64_t>(WorkerCount(options.threads), std::max<int64_t>(count, 0)));
  std::vector<std::thread> threads;
  threads.reserve(workers);
  loop.running = workers;
  // Joins whatever was started, also when starting a thread or asking the
  // cancel check throws.
  struct Joiner {
    Loop& loop;
    std::vector<std::thread>& threads;
    ~Joiner() {
      for (auto& t : threads) t.join();
    }
  } joiner{loop, threads};
  try {
    for (unsigned i = 0; i < workers; ++i) {
      threads.emplace_back(Work, std::ref(loop), count, std::cref(body));
    }
  } catch (...) {
    loop.stop.store(true);
    std::lock_guard<std::mutex> lock(loop.mutex);
    loop.running -= workers - static_cast<unsigned>(threads.size());
    throw;
  }

  bool stopped = false;
  int64_t reported = -1;
  auto next_cancel = Clock::now() + kCancelPoll;
  auto next_progress = Clock::now() + kProgressPoll;
  try {
    std::unique_lock<std::mutex> lock(loop.mutex);
    while (loop.running > 0) {
      const auto ended = [&] { return loop.running == 0; };
      // Wake only for a question that is asked at all.
      if (options.cancel && options.progress) {
        loop.finished.wait_until(lock, std::min(next_cancel, next_progress),
                                 ended);
      } else if (options.cancel) {
        loop.finished.wait_until(lock, next_cancel, ended);
      } else if (options.progress) {
        loop.finished.wait_until(lock, next_progress, ended);
      } else {
        loop.finished.wait(lock, ended);
      }
      if (loop.running == 0) break;
      const auto now = Clock::now();
      lock.unlock();
      if (options.cancel && now >= next_cancel) {
        if (options.cancel()) {
          stopped = true;
          loop.stop.store(true);
          lock.lock();
          break;
        }
        next_cancel = Clock::now() + kCancelPoll;
      }
      if (options.progress && now >= next_progress) {
        const int64_t done = loop.done.load();
        if (done != reported) {
          options.progress(done);
          reported = done;
        }
        next_progress = Clock::now() + kProgressPoll;
      }
      lock.lock();
    }
  } catch (...) {
    loop.stop.store(true);
    throw;  // the joiner waits for the workers first
  }
  for (auto& t : threads) t.join();
  threads.clear();
  if (stopped) throw RenderCancelled();
  if (options.cancel && options.cancel()) throw RenderCancelled();
  if (loop.failure) std::rethrow_exception(loop.failure);
  if (options.progress) options.progress(loop.done.load());
}

}  // namespace glimra
