// The render context: picture, camera, lights, shapes, and the operations
// that turn them into pixels.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "glimra/bvh.h"
#include "glimra/cancel.h"
#include "glimra/frame_buffer.h"
#include "glimra/material.h"
#include "glimra/shapes.h"
#include "glimra/vec.h"

namespace glimra {

struct Light {
  Vec3f position;
  float intensity;
};

class Render {
 public:
  // Adds one light at (-20, 20, 20) of intensity 1.5 when lights is empty.
  // Throws std::logic_error for a negative size.
  Render(int32_t width, int32_t height, const Vec3f& camera,
         std::vector<Light> lights);
  Render(const Render&) = delete;
  Render& operator=(const Render&) = delete;

  // Nearest hit closer than 1000 among the shapes and, when shown, the
  // checkerboard floor; of shapes at the same distance the earlier one in
  // the list. Use hit, N and material only after a true result. Searches
  // through bvh when it was built for shapes (and use_plain_search is
  // off), else tests every shape in list order; the answers are the same.
  bool SceneIntersect(const Vec3f& orig, const Vec3f& dir, Vec3f& hit,
                      Vec3f& N, Material& material) const;

  // Builds bvh over the current shapes. RenderSceneMultiThread does it
  // when the tree does not match the shapes; rebuild after changing them.
  void BuildBvh();

  // Colour seen along a ray: Whitted shading with shadows, reflection and
  // refraction up to depth 5. Not clamped.
  Vec3f CastRay(const Vec3f& orig, const Vec3f& dir, uint64_t depth) const;

  // Renders rows start_row .. start_row + row_count - 1 and prints the
  // progress bar when start_row is a multiple of 20.
  void RenderRows(const int32_t& start_row, const int32_t& row_count);

  // Takes the shapes over and renders every row on one worker per hardware
  // thread. Rethrows the first failure of a row once all rows have ended.
  //
  // While the workers run, the calling thread asks cancel_requested (when
  // given) every few milliseconds, and once more at the end. When it
  // answers true or throws, rows not yet started are dropped, the running
  // ones stop at their next pixel, every worker is joined, and
  // RenderCancelled (or what the check threw) leaves the call.
  void RenderSceneMultiThread(ShapeList shapes_in,
                              const CancelCheck& cancel_requested = {});

  // Writes the picture as PNG.
  void SaveImage(std::string file_name) const;

  bool show_checkerboard = false;
  FrameBuffer frame_buffer;
  Vec3f background_color;
  float fov;
  Vec3f camera;
  ShapeList shapes;
  Bvh bvh;
  // Test every shape for every ray: the reference the tree is checked
  // against, kept for tests and the benchmark.
  bool use_plain_search = false;
  std::vector<Light> lights;
  int32_t width;
  int32_t height;
  std::mutex mutex;
  // Set when a render is stopped; RenderRows then leaves at the next pixel.
  std::atomic<bool> cancelled{false};
};

// SceneIntersect calls made by threads that have ended plus those of the
// calling thread: the rays a render traced, for the benchmark.
uint64_t SceneQueryCount();

// Refuses, with OutOfMemory, a render of width x height whose picture and
// per-row bookkeeping together need more memory than the machine has: such
// a render could only end with the system killing the process. Sizes that
// the frame buffer refuses anyway (negative, or rows too wide) pass.
void CheckRenderMemory(int32_t width, int32_t height);

// Colour channel to byte: truncation below 255, 255 from there on (NaN
// included), 0 for negative values.
inline unsigned char ChannelByte(float c) {
  const float v = c * 255.0f;
  if (!(v < 255.0f)) return 255;
  if (v <= 0.0f) return 0;
  return static_cast<unsigned char>(static_cast<int>(v));
}

}  // namespace glimra
