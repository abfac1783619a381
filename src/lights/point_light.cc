#include "point_light.h"

namespace glimra {

bool PointLight::Reach(const Vec3f& point, LightReach& reach) const {
  reach.dir = Normalized(position_ - point, reach.distance);
  reach.intensity = intensity_;
  return true;
}

ShadowRay PointLight::ShadowRayTo(const Vec3f&, const LightReach& reach,
                                  const ShadingKey&, int32_t) const {
  return {reach.dir, reach.distance};
}

}  // namespace glimra
