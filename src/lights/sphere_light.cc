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
  for (int32_t i = 0; i < count; ++i) {
    float x, y;
    disc.Point(first + i, x, y);
    const Vec3f target =
        centre_ + (across * (x * radius_) + up * (y * radius_));
    out[i].dir = Normalized(target - point, out[i].distance);
  }
}

}  // namespace glimra
