// One parallel-for over the indices 0 .. count - 1 (picture rows, pieces of
// a tree build): workers take the next index from a shared counter, so
// indices are started in order and no task is queued per index.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>

#include "glimra/cancel.h"

namespace glimra {

struct ParallelOptions {
  // Workers; 0 = one per hardware thread (one when that is unknown). Never
  // more than there are indices.
  unsigned threads = 0;
  // Asked on the calling thread about every 10 ms while the workers run,
  // and once more after every index has ended. See ParallelFor.
  CancelCheck cancel;
  // Called on the calling thread with the number of indices that have
  // ended: about every 0.1 s while it changes, and once at the end (unless
  // the loop was stopped or failed).
  std::function<void(int64_t done)> progress;
};

// body(index, stop) for every index on the worker threads; stop becomes
// true when the loop is being abandoned, and a long body may leave early
// when it sees it.
//
// A body that throws does not stop the others: every index still runs, and
// once all have ended the failure of the lowest index leaves the call.
// When cancel answers true (or throws), indices not yet started are
// dropped, stop is set for the running ones, every worker is joined, and
// RenderCancelled (or what the check threw) leaves the call.
using ParallelBody = std::function<void(int64_t index,
                                        const std::atomic<bool>& stop)>;
void ParallelFor(int64_t count, const ParallelBody& body,
                 const ParallelOptions& options = {});

// threads as ParallelOptions reads it: 0 becomes the hardware thread count.
unsigned WorkerCount(unsigned threads);

}  // namespace glimra
