// Whole files in and out: the scene and mesh texts that are read, the
// pictures and scene texts that are written.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "glimra/cancel.h"

namespace glimra {

// What is read, for the wording of its errors.
enum class InputKind { kScene, kMesh, kTexture };

// The most a scene or mesh file may hold: 1 GiB, far beyond any real scene
// or mesh, and a clear end for a path that never ends (/dev/zero).
constexpr size_t kMaxInputBytes = size_t{1} << 30;

// The whole content of path. Throws std::runtime_error naming the path and
// the reason when it cannot be opened or read, or holds more than
// max_bytes. A pipe or device is read without blocking: while it has
// nothing to give (a FIFO whose writer has not come yet, or is silent),
// cancel is asked about every 10 ms, and a true answer throws
// RenderCancelled. Regular files are read in pieces with the same question
// at most every 10 ms in between.
std::string ReadWholeFile(const std::string& path, InputKind kind,
                          const CancelCheck& cancel = {},
                          size_t max_bytes = kMaxInputBytes);

// Writes bytes to path so that a failure never leaves a truncated file nor
// destroys the file that was there: they go to a new file beside it, which
// is flushed to disk and then renamed over path. A new file gets the mode
// an ordinary fopen would give it; a replaced one keeps its mode. A device
// or a pipe, and a writable file in a folder where no new file may be
// created, are written in place as fopen would; a pipe without a reader is
// waited for. cancel is asked between pieces and while waiting; a true
// answer removes the new file and throws RenderCancelled. Throws
// std::runtime_error naming the path and the reason on any failure.
void WriteFileBytes(const std::string& path, const void* data, size_t size,
                    const CancelCheck& cancel = {});

// Asks a cancel check at most every 10 ms however often Poll is called, so
// that loops can call it for every piece of work.
class CancelPoller {
 public:
  explicit CancelPoller(const CancelCheck& cancel) : cancel_(cancel) {}
  // Throws RenderCancelled when the check answers true.
  void Poll();
  // Asks now, whenever it was asked last.
  void PollNow();

 private:
  const CancelCheck& cancel_;
  int64_t next_ns_ = 0;
};

}  // namespace glimra
