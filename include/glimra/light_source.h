// The render's side of a light: for a shading point, the direction and
// distance to the light, the light that arrives there, and the shadow rays
// to test. A new kind of light is one more class behind this interface;
// the shading loop and the shadow search stay as they are.
#pragma once

#include <cstdint>
#include <memory>

#include "glimra/light.h"
#include "glimra/light_samples.h"
#include "glimra/vec.h"

namespace glimra {

// What a light sends towards one shading point, shadows aside.
struct LightReach {
  // Unit direction from the point to the light's centre (zero at the
  // centre itself), and the distance between them.
  Vec3f dir;
  float distance;
  // Red, green and blue strength arriving there.
  Vec3f intensity;
};

// A ray from the shading point towards the light that the shadow search
// tests: blocked when something lies closer than distance along dir.
struct ShadowRay {
  Vec3f dir;
  float distance;
};

class LightSource {
 public:
  virtual ~LightSource() = default;

  // Fills reach for point; false when the light sends nothing that way
  // (outside a spotlight's beam), and nothing need be traced.
  virtual bool Reach(const Vec3f& point, LightReach& reach) const = 0;

  // How many shadow rays a shading point sends towards the light; the lit
  // fraction of them scales its diffuse and highlight terms.
  virtual int32_t shadow_rays() const = 0;

  // Shadow rays first .. first + count - 1 (of 0 .. shadow_rays() - 1)
  // from point, whose Reach is reach, into out[0 .. count - 1]. A sized
  // light picks its rays by key alone (LightSeed): the same key gives the
  // same rays, however they are asked for. What the rays of one point
  // share is worked out once a call.
  virtual void ShadowRays(const Vec3f& point, const LightReach& reach,
                          const ShadingKey& key, int32_t first, int32_t count,
                          ShadowRay* out) const = 0;
};

// The source for a light that CheckLights accepts: a point, or a sphere
// for a radius above 0, within a spotlight's beam when it has one.
std::unique_ptr<LightSource> MakeLightSource(const Light& light);

}  // namespace glimra
