// A light as the scene describes it: where it is, how bright, its colour,
// its size and, for a spotlight, its beam. A plain value; the render turns
// it into a LightSource (light_source.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "glimra/vec.h"
#include "scene.pb.h"

namespace glimra {

// Most shadow rays one shading point may send towards one light.
constexpr int32_t kMaxShadowSamples = 1024;

// A spotlight's beam: full light within cone_degrees of direction (a half
// angle), fading smoothly to none over the next fade_degrees.
struct Spot {
  Vec3f direction = Vec3f(0.0f, -1.0f, 0.0f);  // any length but 0
  float cone_degrees = 30.0f;                  // 0 to below 180
  float fade_degrees = 10.0f;                  // 0 to below 180
};

struct Light {
  Vec3f position;
  // Multiplies the diffuse and the highlight terms; any value.
  float intensity;
  // Red, green, blue multipliers of the light (the scene's 0-255 colour
  // divided by 255); white leaves the light as bright as its intensity.
  Vec3f color = Vec3f(1.0f, 1.0f, 1.0f);
  // 0: a point. Above 0: a sphere of that radius, whose shadows are soft.
  float radius = 0.0f;
  // Shadow rays a shading point sends towards a sphere light, 1 to 1024.
  int32_t shadow_samples = 16;
  bool has_spot = false;
  Spot spot;
};

// The scene's light entry; absent fields read as the defaults above.
Light LightFromScene(const Scene::Light& entry);

// Throws std::runtime_error naming the first field of the light, as
// light[index].field, that cannot render: a radius that is negative or not
// finite, shadow_samples outside 1 .. 1024, a spot direction that is zero
// or not finite, a cone or fade angle outside [0, 180).
void CheckLight(const Light& light, size_t index);

// CheckLight for each light, in order.
void CheckLights(const std::vector<Light>& lights);

}  // namespace glimra
