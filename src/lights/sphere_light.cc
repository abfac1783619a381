#include "sphere_light.h"

#include <cmath>

#include "glimra/light_samples.h"

namespace glimra {

namespace {

// Two unit vectors at right angles to the unit vector n and to each other
// (Duff et al., "Building an orthonormal basis, revisited"): no division
// by a small number, and plain float arithmetic.
void Perpendiculars(const Vec3f& n, Vec3f& b1, Vec3f& b2) {
  const float sign = std::copysign(1.0f, n.z());
  const float a = -1.0f / (sign + n.z());
  const float b = n.x() * n.y() * a;
  b1 = Vec3f(1.0f + sign * n.x() * n.x() * a, sign * b, -sign * n.x());
  b2 = Vec3f(b, sign + n.y() * n.y() * a, -n.y());
}

}  // namespace

bool SphereLight::Reach(const Vec3f& point, LightReach& reach) const {
  reach.dir = Normalized(centre_ - point, reach.distance);
  reach.intensity = intensity_;
  return true;
}

void SphereLight::ShadowRays(const Vec3f& point, const LightReach& reach,
                             const ShadingKey& key, int32_t first,
                             int32_t count, ShadowRay* out) const {
  Vec3f across, up;
  Perpendiculars(reach.dir, across, up);
  const DiscPoints disc(LightSeed(key), samples_);
  int32_t i = 0;
#if defined(GLIMRA_SIMD4_SSE)
  // Four rays at a time, each lane the floats of the loop below: the
  // target, then Normalized's squared norm x^2 + (y^2 + z^2), root and
  // divisions.
  static_assert(sizeof(ShadowRay) == 4 * sizeof(float),
                "a shadow ray is its direction and distance, packed");
  for (; i + 4 <= count; i += 4) {
    float px[4], py[4];
    disc.FourPoints(first + i, px, py);
    const __m128 xr = _mm_mul_ps(_mm_loadu_ps(px), _mm_set1_ps(radius_));
    const __m128 yr = _mm_mul_ps(_mm_loadu_ps(py), _mm_set1_ps(radius_));
    __m128 v[3];
    for (int a = 0; a < 3; ++a) {
      const __m128 target = _mm_add_ps(
          _mm_set1_ps(centre_[a]),
          _mm_add_ps(_mm_mul_ps(_mm_set1_ps(across[a]), xr),
                     _mm_mul_ps(_mm_set1_ps(up[a]), yr)));
      v[a] = _mm_sub_ps(target, _mm_set1_ps(point[a]));
    }
    const __m128 z = _mm_add_ps(
        _mm_mul_ps(v[0], v[0]),
        _mm_add_ps(_mm_mul_ps(v[1], v[1]), _mm_mul_ps(v[2], v[2])));
    __m128 distance = _mm_sqrt_ps(z);
    // Where the squared norm is not above 0 the vector stays as it is.
    const __m128 positive = _mm_cmpgt_ps(z, _mm_setzero_ps());
    for (int a = 0; a < 3; ++a) {
      v[a] = _mm_or_ps(_mm_and_ps(positive, _mm_div_ps(v[a], distance)),
                       _mm_andnot_ps(positive, v[a]));
    }
    _MM_TRANSPOSE4_PS(v[0], v[1], v[2], distance);
    float* rays = reinterpret_cast<float*>(out + i);
    _mm_storeu_ps(rays, v[0]);
    _mm_storeu_ps(rays + 4, v[1]);
    _mm_storeu_ps(rays + 8, v[2]);
    _mm_storeu_ps(rays + 12, distance);
  }
#endif
  for (; i < count; ++i) {
    float x, y;
    disc.Point(first + i, x, y);
    const Vec3f target =
        centre_ + (across * (x * radius_) + up * (y * radius_));
    out[i].dir = Normalized(target - point, out[i].distance);
  }
}

}  // namespace glimra
