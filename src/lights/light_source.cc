/*
 * Builds the light source that matches a Light's values. A radius above 0 gives a sphere and any
 * other a point, with intensity already multiplied by color per channel. A spot then wraps either
 * one and takes ownership of it.
 */
#include "glimra/light_source.h"

#include "point_light.h"
#include "sphere_light.h"
#include "spot_light.h"

namespace glimra {

std::unique_ptr<LightSource> MakeLightSource(const Light& light) {
  const Vec3f intensity(light.intensity * light.color.x(),
                        light.intensity * light.color.y(),
                        light.intensity * light.color.z());
  std::unique_ptr<LightSource> source;
  if (light.radius > 0.0f) {
    source = std::make_unique<SphereLight>(light.position, intensity,
                                           light.radius, light.shadow_samples);
  } else {
    source = std::make_unique<PointLight>(light.position, intensity);
  }
  if (light.has_spot) {
    source = std::make_unique<SpotLight>(std::move(source), light.spot);
  }
  return source;
}

}  // namespace glimra
