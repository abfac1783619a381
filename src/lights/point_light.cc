/*
 * Answers for a light without size: Reach stores the direction and distance to it, and ShadowRays
 * copies them into every ray asked for, so Reach must have filled the same reach first.
 */
#include "point_light.h"

namespace glimra {

bool PointLight::Reach(const Vec3f& point, LightReach& reach) const {
  reach.dir = Normalized(position_ - point, reach.distance);
  reach.intensity = intensity_;
  return true;
}

void PointLight::ShadowRays(const Vec3f&, const LightReach& reach,
                            const ShadingKey&, int32_t, int32_t count,
                            ShadowRay* out) const {
  for (int32_t i = 0; i < count; ++i) out[i] = {reach.dir, reach.distance};
}

}  // namespace glimra
