// A light the size of a sphere: a shading point sends its shadow rays to
// points spread over the sphere's disc as seen from there, so a shadow's
// edge fades over the band where the light is partly hidden.
#pragma once

#include "glimra/light_source.h"

namespace glimra {

class SphereLight : public LightSource {
 public:
  SphereLight(const Vec3f& centre, const Vec3f& intensity, float radius,
              int32_t shadow_samples)
      : centre_(centre),
        intensity_(intensity),
        radius_(radius),
        samples_(shadow_samples) {}

  // Towards the centre, as from a point light there.
  bool Reach(const Vec3f& point, LightReach& reach) const override;
  int32_t shadow_rays() const override { return samples_; }
  // Ray k to DiscPoint(LightSeed(key), k, n) on the disc of the sphere's
  // radius through its centre, facing the point.
  void ShadowRays(const Vec3f& point, const LightReach& reach,
                  const ShadingKey& key, int32_t first, int32_t count,
                  ShadowRay* out) const override;

 private:
  Vec3f centre_;
  Vec3f intensity_;
  float radius_;
  int32_t samples_;
};

}  // namespace glimra
