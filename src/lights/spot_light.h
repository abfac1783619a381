// A light that shines only within a beam: full within the cone round its
// direction, fading smoothly to none over the fade beyond it. Wraps any
// other light, whose shadow rays it keeps.
#pragma once

#include <memory>

#include "glimra/light_source.h"

namespace glimra {

class SpotLight : public LightSource {
 public:
  SpotLight(std::unique_ptr<LightSource> inner, const Spot& spot);

  bool Reach(const Vec3f& point, LightReach& reach) const override;
  int32_t shadow_rays() const override { return inner_->shadow_rays(); }
  void ShadowRays(const Vec3f& point, const LightReach& reach,
                  const ShadingKey& key, int32_t first, int32_t count,
                  ShadowRay* out) const override {
    inner_->ShadowRays(point, reach, key, first, count, out);
  }

  // How much of the light leaves at an angle whose cosine from the beam's
  // axis is cos_angle: 1 within the cone, 0 beyond the fade, smoothstep in
  // the cosine between them.
  float Beam(float cos_angle) const;

 private:
  std::unique_ptr<LightSource> inner_;
  Vec3f axis_;       // unit
  float cos_cone_;   // the cosine of the cone's half angle
  float cos_outer_;  // of the cone and the fade together
};

}  // namespace glimra
