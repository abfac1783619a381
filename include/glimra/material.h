// The render-side material, the eleven presets and the conversions to and
// from the scene format.
#pragma once

#include <array>
#include <memory>

#include "glimra/texture.h"
#include "glimra/vec.h"
#include "scene.pb.h"

namespace glimra {

struct Material {
  Vec3f diffuse_color = Vec3f::Zero();
  // [0] diffuse light, [1] specular highlight, [2] reflection, [3] refraction.
  Vec4f albedo = Vec4f::Zero();
  float specular_exponent = 0.0f;
  float refractive_index = 0.0f;
  Vec3f specular_color = Vec3f::Ones();
  // When set, the diffuse colour at a hit is the texture's colour at the
  // shape's texture coordinates times diffuse_color (shapes without
  // coordinates there keep diffuse_color).
  std::shared_ptr<const Texture> texture;

  Material() = default;
  // color is in 0..255 channel units; each channel is divided by 255.
  Material(const Vec3f& color, const Vec4f& albedo, float specular_exponent,
           float refractive_index);

  // Compares colour, albedo, exponent, index and texture (the same one)
  // exactly; specular_color is not compared. NaN in any of them makes the values unequal.
  bool operator==(const Material& other) const;
  bool operator!=(const Material& other) const { return !(*this == other); }
};

constexpr int kPresetCount = 11;

// The presets, indexed by Scene::MaterialType.
const std::array<Material, kPresetCount>& Presets();

Material PresetMaterial(Scene::MaterialType type);
Material CustomMaterial(const Scene::Material& proto);

// Material of a sphere, triangle, rectangle or obj entry.
template <typename Entry>
Material ShapeMaterial(const Entry& entry) {
  if (entry.custom_material_enabled()) {
    return CustomMaterial(entry.custom_material());
  }
  return PresetMaterial(entry.material());
}

// First preset equal to m, or ivory when none is.
Scene::MaterialType MaterialTypeOf(const Material& m);

// m as a newly allocated scene material with every field set; the caller
// owns it.
Scene::Material* MaterialToProto(const Material& m);

}  // namespace glimra
