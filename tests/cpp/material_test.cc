/*
 * Checks the values of the preset materials and the conversions between the renderer's Material
 * and the scene's protobuf messages. Scene colours are integers on a 0 to 255 scale and become
 * floats through division by 255; the way back multiplies and truncates. A preset is recognised
 * again by comparing values, so the tests also pin down what equality looks at.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <memory>

#include "glimra/material.h"

namespace glimra {
namespace {

TEST(Materials, PresetTable) {
  const Material& mirror = Presets()[Scene::mirror];
  EXPECT_EQ(mirror.diffuse_color, Vec3f(1, 1, 1));
  EXPECT_EQ(mirror.albedo, Vec4f(0, 10, 0.8f, 0));
  EXPECT_EQ(mirror.specular_exponent, 1500.0f);
  EXPECT_EQ(mirror.refractive_index, 1.0f);
  EXPECT_EQ(mirror.specular_color, Vec3f(1, 1, 1));
  const Material& glass = PresetMaterial(Scene::glass);
  EXPECT_EQ(glass.diffuse_color, Vec3f(150 / 255.0f, 180 / 255.0f, 205 / 255.0f));
  EXPECT_EQ(glass.albedo, Vec4f(0, 0.5f, 0.1f, 0.8f));
  EXPECT_EQ(glass.refractive_index, 1.5f);
  EXPECT_EQ(PresetMaterial(Scene::ivory).diffuse_color,
            Vec3f(100 / 255.0f, 100 / 255.0f, 75 / 255.0f));
}

TEST(Materials, PresetsConvertBackToTheirType) {
  for (int i = 0; i < kPresetCount; ++i) {
    const auto type = static_cast<Scene::MaterialType>(i);
    EXPECT_EQ(MaterialTypeOf(PresetMaterial(type)), type) << i;
    // MaterialTypeOf can only tell presets apart by value, so two equal presets would make one of
    // them impossible to get back. Running j below i compares each pair once.
    for (int j = 0; j < i; ++j) EXPECT_NE(Presets()[i], Presets()[j]);
  }
}

// Builds a message with its fields set, taking the colour as integers on the 255 scale and the
// other values as they are.
Scene::Material Proto(int r, int g, int b, float a0, float a1, float a2,
                      float a3, float specular, float index) {
  Scene::Material m;
  m.mutable_color()->set_r(r);
  m.mutable_color()->set_g(g);
  m.mutable_color()->set_b(b);
  m.mutable_albedo()->set_a0(a0);
  m.mutable_albedo()->set_a1(a1);
  m.mutable_albedo()->set_a2(a2);
  m.mutable_albedo()->set_a3(a3);
  m.set_specular_comp(specular);
  m.set_refractive_index(index);
  return m;
}

TEST(Materials, CustomMaterial) {
  const Material m = CustomMaterial(Proto(255, 0, 128, 1, 2, 3, 4, 7, 1.3f));
  EXPECT_EQ(m.diffuse_color, Vec3f(1, 0, 128.0f / 255.0f));
  EXPECT_EQ(m.specular_color, Vec3f(1, 1, 1));
  EXPECT_EQ(m.albedo, Vec4f(1, 2, 3, 4));
  // Nothing clamps channels.
  const Material wide = CustomMaterial(Proto(510, -10, 0, 0, 0, 0, 0, 0, 0));
  // 510 / 255 = 2 and -10 / 255 is negative: out-of-range channels pass through unchanged.
  EXPECT_EQ(wide.diffuse_color, Vec3f(2, -10.0f / 255.0f, 0));
  // An absent custom material is all zeros.
  const Material zero = CustomMaterial(Scene::Material());
  EXPECT_EQ(zero.diffuse_color, Vec3f(0, 0, 0));
  EXPECT_EQ(zero.albedo, Vec4f(0, 0, 0, 0));
  EXPECT_EQ(zero.specular_exponent, 0.0f);
  EXPECT_EQ(zero.specular_color, Vec3f(1, 1, 1));
}

TEST(Materials, ShapeMaterialPicksPresetOrCustom) {
  Scene::Sphere sphere;
  // A sphere with no material set counts as ivory.
  EXPECT_EQ(ShapeMaterial(sphere), PresetMaterial(Scene::ivory));
  sphere.set_material(Scene::glass);
  *sphere.mutable_custom_material() = Proto(1, 2, 3, 0, 0, 0, 0, 0, 0);
  // The custom material is already filled in here, but the preset wins until the enabled flag is
  // set.
  EXPECT_EQ(ShapeMaterial(sphere), PresetMaterial(Scene::glass));
  sphere.set_custom_material_enabled(true);
  EXPECT_EQ(ShapeMaterial(sphere).diffuse_color,
            Vec3f(1 / 255.0f, 2 / 255.0f, 3 / 255.0f));
}

TEST(Materials, MaterialTypeOfAndEquality) {
  const Material glass_copy =
      CustomMaterial(Proto(150, 180, 205, 0, 0.5f, 0.1f, 0.8f, 125, 1.5f));
  EXPECT_EQ(MaterialTypeOf(glass_copy), Scene::glass);
  Material other = glass_copy;
  other.refractive_index = 1.4f;
  // One changed field is enough to match no preset, and the fallback is ivory. An answer of ivory
  // therefore does not prove that the material is ivory.
  EXPECT_EQ(MaterialTypeOf(other), Scene::ivory);
  // specular_color is not compared; NaN never equals.
  other = glass_copy;
  other.specular_color = Vec3f(0, 0, 0);
  EXPECT_EQ(other, glass_copy);
  other.albedo[1] = std::nanf("");
  EXPECT_NE(other, other);
}

TEST(Materials, MaterialToProto) {
  Material m = PresetMaterial(Scene::orange_rubber);
  // MaterialToProto returns a pointer that the caller must delete, so it goes straight into a
  // unique_ptr.
  std::unique_ptr<Scene::Material> proto(MaterialToProto(m));
  EXPECT_EQ(proto->color().r(), 220);
  EXPECT_EQ(proto->color().g(), 165);
  EXPECT_EQ(proto->color().b(), 0);
  EXPECT_EQ(proto->albedo().a0(), 0.9f);
  EXPECT_EQ(proto->specular_comp(), 10.0f);
  EXPECT_TRUE(proto->IsInitialized());
  // 0.999 * 255 = 254.745, which truncates to 254; rounding would give 255.
  m.diffuse_color.x() = 0.999f;  // truncated, not rounded
  proto.reset(MaterialToProto(m));
  EXPECT_EQ(proto->color().r(), 254);
  // Every channel value survives the trip there and back.
  for (int c = 0; c <= 255; ++c) {
    // c / 255 * 255 in float may land just below c, and truncation would then lose a whole step.
    // That is why all 256 values are tried.
    std::unique_ptr<Scene::Material> back(
        MaterialToProto(CustomMaterial(Proto(c, c, c, 0, 0, 0, 0, 0, 0))));
    ASSERT_EQ(back->color().r(), c);
  }
}

}  // namespace
}  // namespace glimra
