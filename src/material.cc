/*
 * Builds materials from a fixed table or from a scene message, and turns them back into either
 * form. Colours come in on a 0 to 255 scale and are stored divided by 255. The table's order is
 * tied to the Scene::MaterialType values: PresetMaterial uses the value as an index, and
 * MaterialTypeOf casts the index back.
 */
#include "glimra/material.h"

namespace glimra {

Material::Material(const Vec3f& color, const Vec4f& albedo_in,
                   float specular_exponent_in, float refractive_index_in)
    : diffuse_color(color.x() / 255.0f, color.y() / 255.0f,
                    color.z() / 255.0f),
      albedo(albedo_in),
      specular_exponent(specular_exponent_in),
      refractive_index(refractive_index_in),
      specular_color(1.0f, 1.0f, 1.0f) {}

// Exact float comparison, so a tiny difference in one field makes two materials unequal.
// specular_color is left out.
bool Material::operator==(const Material& o) const {
  return diffuse_color.x() == o.diffuse_color.x() &&
         diffuse_color.y() == o.diffuse_color.y() &&
         diffuse_color.z() == o.diffuse_color.z() &&
         albedo[0] == o.albedo[0] && albedo[1] == o.albedo[1] &&
         albedo[2] == o.albedo[2] && albedo[3] == o.albedo[3] &&
         specular_exponent == o.specular_exponent &&
         refractive_index == o.refractive_index && texture == o.texture;
}

const std::array<Material, kPresetCount>& Presets() {
  // Built once, on the first call. Moving an entry changes which material a scene's type value
  // selects.
  static const std::array<Material, kPresetCount> presets = {
      Material(Vec3f(100, 100, 75), Vec4f(0.6f, 0.3f, 0.15f, 0.0f), 50, 1.0f),
      Material(Vec3f(150, 15, 15), Vec4f(0.9f, 0.1f, 0.0f, 0.0f), 10, 1.0f),
      Material(Vec3f(15, 150, 15), Vec4f(0.9f, 0.1f, 0.0f, 0.0f), 10, 1.0f),
      Material(Vec3f(15, 15, 150), Vec4f(0.9f, 0.1f, 0.0f, 0.0f), 10, 1.0f),
      Material(Vec3f(220, 165, 0), Vec4f(0.9f, 0.1f, 0.0f, 0.0f), 10, 1.0f),
      Material(Vec3f(200, 50, 100), Vec4f(0.9f, 0.1f, 0.0f, 0.0f), 10, 1.0f),
      Material(Vec3f(150, 15, 15), Vec4f(0.6f, 0.6f, 0.15f, 0.0f), 250, 1.0f),
      Material(Vec3f(0, 0, 0), Vec4f(0.0f, 0.6f, 0.15f, 0.0f), 300, 1.0f),
      Material(Vec3f(255, 255, 255), Vec4f(0.0f, 10.0f, 0.8f, 0.0f), 1500,
               1.0f),
      Material(Vec3f(150, 180, 205), Vec4f(0.0f, 0.5f, 0.1f, 0.8f), 125, 1.5f),
      Material(Vec3f(120, 80, 40), Vec4f(0.9f, 0.1f, 0.0f, 0.0f), 10, 1.0f),
  };
  return presets;
}

namespace {
// Build the table while the library loads, before any command runs.
const bool presets_built = (Presets(), true);
}  // namespace

// Returns a copy; at() throws std::out_of_range for a value beyond the table.
Material PresetMaterial(Scene::MaterialType type) {
  return Presets().at(static_cast<size_t>(type));
}

// The colour goes in undivided, since the constructor scales it: 51 becomes 0.2.
Material CustomMaterial(const Scene::Material& proto) {
  const auto& c = proto.color();
  const auto& a = proto.albedo();
  return Material(Vec3f(static_cast<float>(c.r()), static_cast<float>(c.g()),
                        static_cast<float>(c.b())),
                  Vec4f(a.a0(), a.a1(), a.a2(), a.a3()), proto.specular_comp(),
                  proto.refractive_index());
}

Scene::MaterialType MaterialTypeOf(const Material& m) {
  const auto& presets = Presets();
  for (int i = 0; i < kPresetCount; ++i) {
    if (presets[i] == m) return static_cast<Scene::MaterialType>(i);
  }
  // No preset matched, so this result alone does not prove that the material is the ivory preset.
  return Scene::ivory;
}

// The caller receives a heap object and must delete it or hand it to an owner. The integer casts
// drop the fraction, so a channel of 0.5 gives 127.5 and is written as 127. The texture is not
// written.
Scene::Material* MaterialToProto(const Material& m) {
  auto* proto = new Scene::Material();
  auto* color = proto->mutable_color();
  color->set_r(static_cast<int32_t>(m.diffuse_color.x() * 255.0f));
  color->set_g(static_cast<int32_t>(m.diffuse_color.y() * 255.0f));
  color->set_b(static_cast<int32_t>(m.diffuse_color.z() * 255.0f));
  auto* albedo = proto->mutable_albedo();
  albedo->set_a0(m.albedo[0]);
  albedo->set_a1(m.albedo[1]);
  albedo->set_a2(m.albedo[2]);
  albedo->set_a3(m.albedo[3]);
  proto->set_specular_comp(m.specular_exponent);
  proto->set_refractive_index(m.refractive_index);
  return proto;
}

}  // namespace glimra
