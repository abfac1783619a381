#include "spot_light.h"

#include <algorithm>
#include <cmath>

namespace glimra {

namespace {

float CosDegrees(double degrees) {
  return static_cast<float>(std::cos(degrees * (M_PI / 180.0)));
}

// The direction made unit in double precision, so that a very short or
// very long one (whose squares are lost in single precision) still works.
Vec3f UnitAxis(const Vec3f& v) {
  const double x = v.x(), y = v.y(), z = v.z();
  const double n = std::sqrt(x * x + y * y + z * z);
  return Vec3f(static_cast<float>(x / n), static_cast<float>(y / n),
               static_cast<float>(z / n));
}

}  // namespace

SpotLight::SpotLight(std::unique_ptr<LightSource> inner, const Spot& spot)
    : inner_(std::move(inner)),
      axis_(UnitAxis(spot.direction)),
      cos_cone_(CosDegrees(spot.cone_degrees)),
      cos_outer_(CosDegrees(std::min(
          static_cast<double>(spot.cone_degrees) + spot.fade_degrees,
          180.0))) {}

float SpotLight::Beam(float cos_angle) const {
  if (cos_angle >= cos_cone_) return 1.0f;
  if (!(cos_angle > cos_outer_)) return 0.0f;  // NaN too
  const float t = (cos_angle - cos_outer_) / (cos_cone_ - cos_outer_);
  return t * t * (3.0f - 2.0f * t);
}

bool SpotLight::Reach(const Vec3f& point, LightReach& reach) const {
  if (!inner_->Reach(point, reach)) return false;
  // The way the light leaves towards the point.
  const float beam = Beam(-(axis_.dot(reach.dir)));
  if (!(beam > 0.0f)) return false;
  if (beam < 1.0f) reach.intensity = reach.intensity * beam;
  return true;
}

}  // namespace glimra
