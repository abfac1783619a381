// A light from one point: one shadow ray, straight to it.
#pragma once

#include "glimra/light_source.h"

namespace glimra {

class PointLight : public LightSource {
 public:
  PointLight(const Vec3f& position, const Vec3f& intensity)
      : position_(position), intensity_(intensity) {}

  bool Reach(const Vec3f& point, LightReach& reach) const override;
  int32_t shadow_rays() const override { return 1; }
  // The one ray: straight to the light.
  void ShadowRays(const Vec3f& point, const LightReach& reach,
                  const ShadingKey& key, int32_t first, int32_t count,
                  ShadowRay* out) const override;

 private:
  Vec3f position_;
  Vec3f intensity_;
};

}  // namespace glimra
