/*
 * Turns a scene's camera settings into unit ray directions for the samples of each pixel. The
 * settings are copied over the defaults, then checked, with a runtime_error whose message shows
 * the offending value. The CameraRays constructor repeats that check and builds the sample pattern
 * before it derives the picture's half sizes, its depth and three basis vectors. The direction
 * methods only read those stored values, so a direction depends on nothing but the pixel, the
 * sample and the constructor's arguments.
 */
#include "glimra/camera.h"

#include <cmath>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string>

namespace glimra {

namespace {

// The basis is worked out in double and narrowed once at the end. Squares of differences between
// finite floats neither overflow nor vanish in this range.
struct Vec3d {
  double x, y, z;
};

Vec3d Widen(const Vec3f& v) { return {v.x(), v.y(), v.z()}; }
Vec3f Narrow(const Vec3d& v) {
  return Vec3f(static_cast<float>(v.x), static_cast<float>(v.y),
               static_cast<float>(v.z));
}
Vec3d Minus(const Vec3d& a, const Vec3d& b) {
  return {a.x - b.x, a.y - b.y, a.z - b.z};
}
Vec3d Cross(const Vec3d& a, const Vec3d& b) {
  return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}
double Length(const Vec3d& v) {
  return std::sqrt(v.x * v.x + v.y * v.y + v.z * v.z);
}
// Divides without testing for zero length, so callers must rule that out first, as CheckCamera
// does.
Vec3d Unit(const Vec3d& v) {
  const double n = Length(v);
  return {v.x / n, v.y / n, v.z / n};
}

std::string Show(const Vec3f& v) {
  std::ostringstream out;
  out << "(" << v.x() << ", " << v.y() << ", " << v.z() << ")";
  return out.str();
}

Vec3f FromPos(const Scene::Pos& p) { return Vec3f(p.x(), p.y(), p.z()); }

void CheckFinite(const Vec3f& v, const char* field) {
  if (!v.allFinite()) {
    throw std::runtime_error(std::string("camera.") + field + " is " +
                             Show(v) + ": every coordinate must be a finite "
                             "number");
  }
}

// The part of up across the view, relative to up's length, below which up
// counts as parallel to the view: the picture could turn on a rounding.
constexpr double kParallel = 1e-6;

}  // namespace

Camera CameraFromScene(const Scene& scene) {
  Camera camera;
  if (!scene.has_camera()) return camera;
  const Scene::Camera& c = scene.camera();
  if (c.has_position()) camera.position = FromPos(c.position());
  if (c.has_look_at()) camera.look_at = FromPos(c.look_at());
  if (c.has_up()) camera.up = FromPos(c.up());
  // Copied without a presence test, unlike the three vectors: once the scene has a camera, the
  // accessor's value replaces the default angle.
  camera.fov_degrees = c.fov_degrees();
  return camera;
}

void CheckCamera(const Camera& camera) {
  CheckFinite(camera.position, "position");
  CheckFinite(camera.look_at, "look_at");
  CheckFinite(camera.up, "up");
  // Must come before Unit below, which would divide zero by zero for equal points.
  if (camera.look_at == camera.position) {
    throw std::runtime_error(
        "camera.look_at " + Show(camera.look_at) +
        " is the same point as camera.position: the camera needs a point to "
        "look at away from where it stands");
  }
  const Vec3d view =
      Unit(Minus(Widen(camera.look_at), Widen(camera.position)));
  const Vec3d up = Widen(camera.up);
  // The cross product's length is up's length times the sine of the angle between them, so the
  // scale of up does not matter: view (0, 0, -1) and up (0, 2, 0) give 2 against a threshold of
  // 2e-6. The negated comparison also rejects a zero up, since 0 > 0 is false.
  if (!(Length(Cross(view, up)) > kParallel * Length(up))) {
    throw std::runtime_error(
        "camera.up " + Show(camera.up) +
        " is parallel to the view direction from camera.position to "
        "camera.look_at (or zero): give an up that points across the view");
  }
  const float fov = camera.fov_degrees;
  // Written as a negation so that NaN, which fails both comparisons, is rejected too.
  if (!(fov > 0.0f && fov < 180.0f)) {
    std::ostringstream out;
    out << "camera.fov_degrees is " << fov
        << ": the vertical field of view must be more than 0 and less than "
           "180 degrees";
    throw std::runtime_error(out.str());
  }
}

void CheckSamplesPerPixel(int32_t samples_per_pixel) {
  if (samples_per_pixel < 1 || samples_per_pixel > kMaxSamplesPerPixel) {
    throw std::runtime_error(
        "samples_per_pixel is " + std::to_string(samples_per_pixel) +
        ": it must be from 1 to " + std::to_string(kMaxSamplesPerPixel));
  }
}

namespace {

// k when n = k * k, else 0.
int32_t SquareSide(int32_t n) {
  // Stops at the first k whose square reaches n: 9 gives 3, while 8 also stops at 3 and returns 0
  // because 9 is not 8.
  int32_t k = 1;
  while (k * k < n) ++k;
  return k * k == n ? k : 0;
}

}  // namespace

std::vector<SampleOffset> SamplePattern(int32_t samples_per_pixel) {
  CheckSamplesPerPixel(samples_per_pixel);
  const int32_t n = samples_per_pixel;
  std::vector<SampleOffset> offsets;
  offsets.reserve(static_cast<size_t>(n));
  if (const int32_t k = SquareSide(n)) {
    // Row by row, so sample s sits at column s % k and row s / k, the numbering Direction relies
    // on. Four samples start (0.25, 0.25), (0.75, 0.25).
    for (int32_t b = 0; b < k; ++b) {
      for (int32_t a = 0; a < k; ++a) {
        offsets.push_back({static_cast<float>((a + 0.5) / k),
                           static_cast<float>((b + 0.5) / k)});
      }
    }
    return offsets;
  }
  constexpr double kGoldenFraction = 0.6180339887498949;
  // Each sample gets its own of n equal columns, while its height advances by the fraction and
  // wraps at 1: two samples give (0.25, 0.5) and about (0.75, 0.118).
  for (int32_t s = 0; s < n; ++s) {
    offsets.push_back(
        {static_cast<float>((s + 0.5) / n),
         static_cast<float>(std::fmod(0.5 + s * kGoldenFraction, 1.0))});
  }
  return offsets;
}

CameraRays::CameraRays(const Camera& camera, int32_t width, int32_t height,
                       int32_t samples_per_pixel)
    : origin_(camera.position), samples_(samples_per_pixel) {
  CheckCamera(camera);
  offsets_ = SamplePattern(samples_per_pixel);
  grid_ = SquareSide(samples_per_pixel);
  // With a square pattern, lengths are measured in subpixels: 4 samples at 640 by 480 give half
  // sizes 640 and 480. Otherwise the unit is a whole pixel. The 64-bit type keeps the products
  // below from overflowing.
  const int64_t scale = grid_ != 0 ? grid_ : 1;
  half_width_ = static_cast<float>(scale * width) * 0.5f;
  half_height_ = static_cast<float>(scale * height) * 0.5f;
  // Degrees to radians in double, narrowed: 60 gives 1.0471976f, the
  // fixed camera's angle. The tangent is taken in double, as it always was.
  const float fov = static_cast<float>(
      static_cast<double>(camera.fov_degrees) * (M_PI / 180.0));
  const double t = std::tan(static_cast<double>(fov) * 0.5);
  // The distance at which the picture's height exactly fills the angle, in the same unit as the
  // half sizes: 90 degrees and 480 rows at one sample give about 240.
  depth_ = static_cast<float>(static_cast<double>(scale * height) / (t + t));

  // For the default camera every step below is exact: the basis comes out
  // as (1, -0, 0), (0, 1, 0), (0, 0, -1).
  const Vec3d forward =
      Unit(Minus(Widen(camera.look_at), Widen(camera.position)));
  // The given up need be neither unit length nor perpendicular to the view; the second cross
  // product replaces it with one that is.
  const Vec3d right = Unit(Cross(forward, Widen(camera.up)));
  const Vec3d up = Unit(Cross(right, forward));
  right_ = Narrow(right);
  up_ = Narrow(up);
  forward_ = Narrow(forward);
  back_ = Narrow({-forward.x, -forward.y, -forward.z});
}

// Row i counts down from the top and column j from the left, hence dy is subtracted the other way
// round from dx. s must be below the sample count.
Vec3f CameraRays::Direction(int32_t i, int32_t j, int32_t s) const {
  float dx, dy;
  if (grid_ == 1) {  // one sample: the general grid's values, no division
    dx = (static_cast<float>(j) + 0.5f) - half_width_;
    dy = half_height_ - (static_cast<float>(i) + 0.5f);
  } else if (grid_ != 0) {
    // The column among all subpixels: with grid_ 2, pixel 3 and sample 1 give 7, whose centre 7.5
    // is 3.75 pixels, matching the pattern's offset 0.75.
    const int64_t col = int64_t{grid_} * j + s % grid_;
    const int64_t row = int64_t{grid_} * i + s / grid_;
    dx = (static_cast<float>(col) + 0.5f) - half_width_;
    dy = half_height_ - (static_cast<float>(row) + 0.5f);
  } else {
    const SampleOffset& o = offsets_[static_cast<size_t>(s)];
    dx = (static_cast<float>(j) + o.x) - half_width_;
    dy = half_height_ - (static_cast<float>(i) + o.y);
  }
  // Component by component, in this order, so that zero and unit basis
  // components leave dx, dy and -depth as they are.
  const Vec3f d((right_.x() * dx + up_.x() * dy) + forward_.x() * depth_,
                (right_.y() * dx + up_.y() * dy) + forward_.y() * depth_,
                (right_.z() * dx + up_.z() * dy) + forward_.z() * depth_);
  return Normalized(d);
}

// Pixel centres of columns j to j + 3 in row i. No subpixel scaling is applied here, so the half
// sizes and depth fit only when grid_ is 1.
void CameraRays::FourDirections(int32_t i, int32_t j, Vec3f out[4]) const {
  using simd4::Float4;
  using simd4::Set1;
  const Float4 dx =
      (simd4::Set(static_cast<float>(j), static_cast<float>(int64_t{j} + 1),
                  static_cast<float>(int64_t{j} + 2),
                  static_cast<float>(int64_t{j} + 3)) +
       Set1(0.5f)) -
      Set1(half_width_);
  const float dy = half_height_ - (static_cast<float>(i) + 0.5f);
  Float4 d[3];
  for (int a = 0; a < 3; ++a) {
    // Summed in the same order as in Direction; the up and forward terms are constant along a row,
    // so they are computed once per axis.
    d[a] = (Set1(right_[a]) * dx + Set1(up_[a] * dy)) +
           Set1(forward_[a] * depth_);
  }
  // Normalised as Normalized does it: x^2 + (y^2 + z^2), one square root,
  // and the vector kept where that sum is not above zero.
  const Float4 z = d[0] * d[0] + (d[1] * d[1] + d[2] * d[2]);
  const Float4 positive = simd4::Greater(z, simd4::Zero());
  const Float4 n = simd4::Sqrt(z);
  alignas(16) float c[3][4];
  for (int a = 0; a < 3; ++a) {
    // Every lane is divided, even by zero; the mask then discards that quotient and keeps the
    // undivided vector.
    const Float4 q = d[a] / n;
    simd4::Store(c[a], simd4::Or(simd4::And(positive, q),
                                 simd4::AndNot(positive, d[a])));
  }
  for (int k = 0; k < 4; ++k) out[k] = Vec3f(c[0][k], c[1][k], c[2][k]);
}

}  // namespace glimra
