// The camera: where primary rays start and which way each one goes, for
// every pixel and every sample inside it.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "glimra/vec.h"
#include "scene.pb.h"

namespace glimra {

// A camera as the scene file places it. The defaults are the fixed camera
// every scene had before cameras could move: at the origin, looking along
// -z with +y up, 60 degrees of vertical view.
struct Camera {
  Vec3f position = Vec3f(0.0f, 0.0f, 0.0f);
  Vec3f look_at = Vec3f(0.0f, 0.0f, -1.0f);
  // Need not be perpendicular to the view; only the part across it counts.
  Vec3f up = Vec3f(0.0f, 1.0f, 0.0f);
  float fov_degrees = 60.0f;  // vertical opening angle
};

// Most samples one pixel may take.
constexpr int32_t kMaxSamplesPerPixel = 1024;

// The scene's camera block, absent fields (or the whole block) read as the
// defaults above.
Camera CameraFromScene(const Scene& scene);

// Throws std::runtime_error naming the field for a camera that cannot
// render: a non-finite coordinate, look_at on position, up along the view,
// fov_degrees outside (0, 180).
void CheckCamera(const Camera& camera);

// Throws std::runtime_error for samples_per_pixel outside 1 .. 1024.
void CheckSamplesPerPixel(int32_t samples_per_pixel);

// Where sample s of an n-sample pixel lies inside it, as offsets from the
// pixel's left and top edges, each in (0, 1).
//
// A square n = k x k takes the centres of a k x k grid of sub-cells, row by
// row from the top left: ((a + 0.5) / k, (b + 0.5) / k) for s = b * k + a.
// Any other n takes ((s + 0.5) / n, frac(0.5 + s * 0.618...)), a golden
// ratio lattice: one sample per column strip, rows spread evenly.
struct SampleOffset {
  float x;
  float y;
};
std::vector<SampleOffset> SamplePattern(int32_t samples_per_pixel);

// The primary rays of one picture. Built once per render; Direction is
// cheap and allocates nothing.
class CameraRays {
 public:
  CameraRays(const Camera& camera, int32_t width, int32_t height,
             int32_t samples_per_pixel);

  const Vec3f& origin() const { return origin_; }
  int32_t samples_per_pixel() const { return samples_; }

  // Unit direction of sample s (0 .. samples_per_pixel - 1) of the pixel at
  // row i, column j.
  //
  // In camera terms, before normalising, it is (dx, dy, -depth) with
  // dx = (j + 0.5) - width / 2, dy = height / 2 - (i + 0.5) and
  // depth = height / (2 tan(fov / 2)), the tangent in double precision. A
  // k x k pattern takes the sub-cell centres as the pixel centres of a
  // picture k times as wide and high, in that picture's units, so 4 samples
  // trace exactly the rays of a picture of twice the size. The camera
  // basis then turns (dx, dy, -depth) into scene space; the default camera's
  // basis is exactly the unit axes, which leaves the vector untouched.
  Vec3f Direction(int32_t i, int32_t j, int32_t s) const;

  // Direction(i, j + k, 0) for k = 0 to 3 into out[k], the four side by
  // side in the same floats; for one sample per pixel only.
  void FourDirections(int32_t i, int32_t j, Vec3f out[4]) const;

  // The camera's backward axis, from the picture towards the viewer:
  // (0, 0, 1) for the fixed camera.
  const Vec3f& back() const { return back_; }

 private:
  Vec3f origin_;
  Vec3f right_, up_, forward_, back_;
  int32_t samples_;
  // Square patterns: the side k, and the half size of the k-fold picture.
  // Other patterns: grid_ 0, the offsets, and the half size of this one.
  int32_t grid_;
  float half_width_;
  float half_height_;
  float depth_;
  std::vector<SampleOffset> offsets_;
};

}  // namespace glimra
