/*
 * Converts a scene's light entry into a Light and checks the values a light may hold.
 * LightFromScene copies without judging, so CheckLight or CheckLights has to run before the values
 * are relied on. The first broken rule throws a runtime_error that names the light by index, the
 * field and the value.
 */
#include "glimra/light.h"

#include <cmath>
#include <sstream>
#include <stdexcept>
#include <string>


namespace glimra {

namespace {

// A radius of -1 in the third light reads "light[2].radius is -1: " and then the rule.
[[noreturn]] void Refuse(size_t index, const char* field,
                         const std::string& value, const char* rule) {
  throw std::runtime_error("light[" + std::to_string(index) + "]." + field +
                           " is " + value + ": " + rule);
}

template <typename T>
std::string Show(T value) {
  std::ostringstream out;
  out << value;
  return out.str();
}

std::string Show(const Vec3f& v) {
  std::ostringstream out;
  out << "(" << v.x() << ", " << v.y() << ", " << v.z() << ")";
  return out.str();
}

Vec3f FromPos(const Scene::Pos& p) { return Vec3f(p.x(), p.y(), p.z()); }

// NaN fails both comparisons, so it is refused as well.
bool IsAngle(float degrees) { return degrees >= 0.0f && degrees < 180.0f; }

}  // namespace

Light LightFromScene(const Scene::Light& entry) {
  Light light;
  light.position = FromPos(entry.position());
  light.intensity = entry.intensity();
  // Without a color the Light keeps its default one. Channels are scaled so that 255 becomes 1 and
  // 51 becomes 0.2, with no clamping here.
  if (entry.has_color()) {
    const auto& c = entry.color();
    light.color = Vec3f(static_cast<float>(c.r()) / 255.0f,
                        static_cast<float>(c.g()) / 255.0f,
                        static_cast<float>(c.b()) / 255.0f);
  }
  light.radius = entry.radius();
  light.shadow_samples = entry.shadow_samples();
  if (entry.has_spot()) {
    const Scene::Light::Spot& s = entry.spot();
    light.has_spot = true;
    // A spot without a direction keeps the default of Spot, while both angles are copied even when
    // unset.
    if (s.has_direction()) light.spot.direction = FromPos(s.direction());
    light.spot.cone_degrees = s.cone_degrees();
    light.spot.fade_degrees = s.fade_degrees();
  }
  return light;
}

void CheckLight(const Light& light, size_t index) {
  // Written as a negated comparison so that NaN is refused too; infinity needs the second test.
  if (!(light.radius >= 0.0f) || !std::isfinite(light.radius)) {
    Refuse(index, "radius", Show(light.radius),
           "it must be a finite number, 0 (a point) or more");
  }
  if (light.shadow_samples < 1 || light.shadow_samples > kMaxShadowSamples) {
    Refuse(index, "shadow_samples", Show(light.shadow_samples),
           ("it must be from 1 to " + std::to_string(kMaxShadowSamples))
               .c_str());
  }
  // The spot's fields are checked only when there is a spot.
  if (!light.has_spot) return;
  const Spot& spot = light.spot;
  const Vec3f& d = spot.direction;
  // Summed in double because float squares overflow or vanish: a coordinate of 1e-30 squares to 0
  // in float but to 1e-60 here, so a short direction is not mistaken for zero.
  const double length_squared = static_cast<double>(d.x()) * d.x() +
                                static_cast<double>(d.y()) * d.y() +
                                static_cast<double>(d.z()) * d.z();
  if (!d.allFinite() || !(length_squared > 0.0) ||
      !std::isfinite(length_squared)) {
    Refuse(index, "spot.direction", Show(d),
           "it must be a direction with finite coordinates, not zero");
  }
  if (!IsAngle(spot.cone_degrees)) {
    Refuse(index, "spot.cone_degrees", Show(spot.cone_degrees),
           "the half angle of the beam must be from 0 to less than 180 "
           "degrees");
  }
  if (!IsAngle(spot.fade_degrees)) {
    Refuse(index, "spot.fade_degrees", Show(spot.fade_degrees),
           "the fade beyond the cone must be from 0 to less than 180 "
           "degrees");
  }
}

void CheckLights(const std::vector<Light>& lights) {
  for (size_t i = 0; i < lights.size(); ++i) CheckLight(lights[i], i);
}

}  // namespace glimra
