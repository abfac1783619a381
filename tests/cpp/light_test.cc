// Lights: the scene's light entries and their checks, the counter-based
// sample points of sized lights, spotlight beams and coloured light in the
// shading.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "glimra/light.h"
#include "glimra/light_samples.h"
#include "glimra/light_source.h"
#include "glimra/render.h"
#include "glimra/scene_loader.h"

namespace glimra {
namespace {

// Compares through the raw bit pattern, which is stricter than ==: 0.0 and -0.0 count as
// different, and a NaN equals itself when its bits match.
uint32_t Bits(float f) {
  uint32_t b;
  std::memcpy(&b, &f, sizeof b);
  return b;
}

TEST(LightSamples, TurnCosSinFollowsTheCircle) {
  double worst = 0.0;
  for (int i = 0; i < 4000; ++i) {
    const float t = static_cast<float>(i) / 4000.0f;
    float c, s;
    TurnCosSin(t, c, s);
    // t counts turns, so t = 0.25 stands for an angle of pi / 2. The reference is computed in
    // double, which keeps its own rounding far below the 1e-6 bound.
    const double a = 2.0 * M_PI * t;
    worst = std::max({worst, std::fabs(c - std::cos(a)),
                      std::fabs(s - std::sin(a))});
  }
  EXPECT_LT(worst, 1e-6);
}

// Point k of n lies in the k-th of n rings of equal area, inside the unit
// disc, and the same seed gives the same bits.
TEST(LightSamples, DiscPointsAreStratifiedAndRepeatable) {
  for (int32_t n : {1, 2, 7, 16, 1024}) {
    for (uint64_t seed : {0ull, 1ull, 0xDEADBEEFull}) {
      double sum_x = 0.0, sum_y = 0.0;
      for (int32_t k = 0; k < n; ++k) {
        float x, y, x2, y2;
        DiscPoint(seed, k, n, x, y);
        DiscPoint(seed, k, n, x2, y2);
        ASSERT_EQ(Bits(x), Bits(x2));
        ASSERT_EQ(Bits(y), Bits(y2));
        // Area grows with the squared radius, so ring k of n holds r2 from k / n to (k + 1) / n.
        // For k = 4 of 16 that is 0.25 to 0.3125, a radius of 0.5 to about 0.559. The 1e-5 allows
        // for x and y being rounded to float.
        const double r2 = static_cast<double>(x) * x + static_cast<double>(y) * y;
        ASSERT_GE(r2, static_cast<double>(k) / n - 1e-5) << n << " " << k;
        ASSERT_LE(r2, static_cast<double>(k + 1) / n + 1e-5) << n << " " << k;
        sum_x += x;
        sum_y += y;
      }
      // Spread round the disc, not bunched on one side.
      if (n >= 16) {
        // The length of the mean point, near 0 when the points surround the centre. Small counts
        // are left out because their mean can lie far out: with n = 1 it is the point itself.
        EXPECT_LT(std::hypot(sum_x, sum_y) / n, 0.1) << n;
      }
      // Four at a time: the same bits.
      const DiscPoints disc(seed, n);
      // The block starts at each k, not just at multiples of four, so FourPoints must work from an
      // unaligned start. The bound keeps k + 3 below n: for n = 7 the starts are 0 to 3, and for 1
      // and 2 the loop does not run.
      for (int32_t k = 0; k + 4 <= n; ++k) {
        float x4[4], y4[4];
        disc.FourPoints(k, x4, y4);
        for (int32_t i = 0; i < 4; ++i) {
          float x, y;
          disc.Point(k + i, x, y);
          ASSERT_EQ(Bits(x4[i]), Bits(x)) << n << " " << seed << " " << k + i;
          ASSERT_EQ(Bits(y4[i]), Bits(y)) << n << " " << seed << " " << k + i;
        }
      }
    }
  }
}

TEST(LightSamples, EveryIntegerOfTheKeyPicksOtherPoints) {
  const ShadingKey base{{10, 20, 3}, 1, 2};
  // keys[0] stays equal to base and each other key changes a single field, so the 15 pairs
  // compared below show that no field is dropped from the seed.
  std::vector<ShadingKey> keys(6, base);
  keys[1].pixel.row = 11;
  keys[2].pixel.column = 21;
  keys[3].pixel.sample = 4;
  keys[4].depth = 2;
  keys[5].light = 3;
  std::vector<uint64_t> seeds;
  for (const ShadingKey& key : keys) seeds.push_back(LightSeed(key));
  // Equal keys must give equal seeds. Without this check a seed that changed from call to call
  // would pass the inequalities below.
  EXPECT_EQ(LightSeed(base), seeds[0]);
  for (size_t i = 0; i < seeds.size(); ++i) {
    for (size_t j = i + 1; j < seeds.size(); ++j) {
      EXPECT_NE(seeds[i], seeds[j]) << i << " " << j;
    }
  }
  // Row and column are not interchangeable.
  EXPECT_NE(LightSeed({{1, 2, 0}, 0, 0}), LightSeed({{2, 1, 0}, 0, 0}));
}

// A light's shadow rays are the same bits whether asked for all at once or
// a few at a time, and each one points from the point into the light.
TEST(LightSamples, ShadowRaysDoNotDependOnHowTheyAreAskedFor) {
  Light light;
  light.position = Vec3f(-3.0f, 7.0f, -2.0f);
  light.intensity = 1.0f;
  light.radius = 0.8f;
  // Not a multiple of 5 or 32, so these steps end in a short piece: 37 = 7 * 5 + 2 and 37 = 32 +
  // 5.
  light.shadow_samples = 37;
  for (bool spot : {false, true}) {
    light.has_spot = spot;
    const auto source = MakeLightSource(light);
    // Points round the light (those a spot's beam reaches), and keys of
    // other pixels.
    int reached = 0;
    // The heights are -1, 5 and 11, so the points for v = 2 and v = 5 lie above the light at y = 7
    // and the others below it.
    for (int v = 0; v < 6; ++v) {
      const Vec3f point = Vec3f(-2.0f, -1.0f, -4.0f) +
                          Vec3f(static_cast<float>(v % 2) * 3.5f,
                                static_cast<float>(v % 3) * 6.0f,
                                static_cast<float>(v) * 0.75f);
      LightReach reach;
      // Reach comes first because it fills the reach that ShadowRays takes for the same point.
      // When it returns false no light arrives and there are no rays to compare.
      if (!source->Reach(point, reach)) continue;
      ++reached;
      const ShadingKey key{{4 + v, 9 * v, 2}, 1, 3};
      const int32_t n = source->shadow_rays();
      ASSERT_EQ(n, 37);
      std::vector<ShadowRay> all(n);
      source->ShadowRays(point, reach, key, 0, n, all.data());
      for (int32_t step : {1, 5, 32}) {
        std::vector<ShadowRay> pieces(n);
        for (int32_t first = 0; first < n; first += step) {
          // The last piece is cut to what is left: with step 32 the second call asks for 5 rays
          // starting at ray 32. Each call writes from the start of the buffer it is given, so the
          // pointer moves on by first to put ray k at pieces[k].
          source->ShadowRays(point, reach, key, first, std::min(step, n - first),
                             pieces.data() + first);
        }
        for (int32_t k = 0; k < n; ++k) {
          ASSERT_EQ(std::memcmp(&all[k], &pieces[k], sizeof(ShadowRay)), 0)
              << "ray " << k << " asked for " << step << " at a time";
        }
      }
      for (const ShadowRay& ray : all) {
        // Going the full distance along the ray gives the spot on the light it was aimed at, which
        // must lie within the radius round the centre. The factor 1.0001 leaves 0.00008 for
        // rounding at radius 0.8.
        const Vec3f target = point + ray.dir * ray.distance;
        EXPECT_LT((target - light.position).norm(), light.radius * 1.0001f);
        EXPECT_NEAR(ray.dir.norm(), 1.0f, 1e-6f);
      }
    }
    // Skipped points check nothing, so a source that reached none of them would otherwise pass.
    EXPECT_GE(reached, 2) << spot;
  }
}

// Puts the same small header before each body, so that a test spells out its lights only.
Scene ParseScene(const std::string& body) {
  return ParseSceneText("width: 4 height: 4 saveFile: false\n" + body,
                        "lights.textproto");
}

TEST(LightEntries, AbsentFieldsAreAPlainWhitePoint) {
  const Scene scene = ParseScene(
      "light { position { x: 1 y: 2 z: 3 } intensity: 0.5 }\n"
      "light { position { x: 0 y: 0 z: 0 } intensity: 2 color { r: 255 g: 0 "
      "b: 51 } radius: 0.25 shadow_samples: 9 spot { } }\n"
      "light { position { x: 0 y: 0 z: 0 } intensity: 1 spot { direction { "
      "x: 1 y: 0 z: 0 } cone_degrees: 5 fade_degrees: 0 } }\n");
  const Light plain = LightFromScene(scene.light(0));
  EXPECT_EQ(plain.position, Vec3f(1, 2, 3));
  EXPECT_EQ(plain.intensity, 0.5f);
  EXPECT_EQ(plain.color, Vec3f(1, 1, 1));
  EXPECT_EQ(plain.radius, 0.0f);
  // The sample count has its default of 16 even though this light has radius 0.
  EXPECT_EQ(plain.shadow_samples, 16);
  EXPECT_FALSE(plain.has_spot);

  const Light sized = LightFromScene(scene.light(1));
  // Channels are divided by 255, so 51 becomes 0.2. The expected value is written as the same
  // float division because the comparison is exact.
  EXPECT_EQ(sized.color, Vec3f(1.0f, 0.0f, 51.0f / 255.0f));
  EXPECT_EQ(sized.radius, 0.25f);
  EXPECT_EQ(sized.shadow_samples, 9);
  // An empty spot block still counts as present: it turns the spot on and takes the defaults,
  // straight down with a cone of 30 and a fade of 10 degrees.
  ASSERT_TRUE(sized.has_spot);
  EXPECT_EQ(sized.spot.direction, Vec3f(0, -1, 0));
  EXPECT_EQ(sized.spot.cone_degrees, 30.0f);
  EXPECT_EQ(sized.spot.fade_degrees, 10.0f);

  const Light spot = LightFromScene(scene.light(2));
  EXPECT_EQ(spot.spot.direction, Vec3f(1, 0, 0));
  EXPECT_EQ(spot.spot.cone_degrees, 5.0f);
  // A fade of 0 written in the scene must stay 0 and not be taken for an absent field, which would
  // give 10.
  EXPECT_EQ(spot.spot.fade_degrees, 0.0f);
}

// One row of the table: text that spoils a light entry, and the whole exception message it must
// lead to.
struct BadLight {
  const char* fields;  // inside the second light's braces
  const char* message;
};

class BadLights : public ::testing::TestWithParam<BadLight> {};

// Puts the bad fields in the second of two lights, so the message must name light[1] and not just
// the first entry. The text itself has to parse, since parsing happens outside the try block; the
// refusal is expected from LoadScene, and then again from the Render constructor.
TEST_P(BadLights, AreRefusedByLoadSceneNamingTheField) {
  const Scene scene = ParseScene(
      "light { position { x: 0 y: 0 z: 0 } intensity: 1 }\n"
      "light { position { x: 0 y: 0 z: 0 } intensity: 1 " +
      std::string(GetParam().fields) + " }\n");
  try {
    LoadScene(scene, LoadOptions());
    // ADD_FAILURE records the failure without throwing a runtime_error, so the catch below cannot
    // mistake it for the expected refusal.
    ADD_FAILURE() << "loaded " << GetParam().fields;
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), GetParam().message);
  }
  // A Render built from such settings refuses them the same way.
  RenderSettings settings;
  settings.width = settings.height = 1;
  for (const auto& entry : scene.light()) {
    settings.lights.push_back(LightFromScene(entry));
  }
  // The search holds no shapes, which leaves the bad light as the reason to throw.
  const auto search = MakePlainSearch({});
  EXPECT_THROW(Render(settings, *search), std::runtime_error);
}

// Holds values at or just past the ends of the allowed ranges, such as 0 and 1025 samples or a
// cone of exactly 180. NaN has rows of its own because ordered comparisons with it are false, so a
// check such as radius < 0 would let it through.
INSTANTIATE_TEST_SUITE_P(
    Table, BadLights,
    ::testing::Values(
        BadLight{"shadow_samples: 0",
                 "light[1].shadow_samples is 0: it must be from 1 to 1024"},
        BadLight{"shadow_samples: 1025",
                 "light[1].shadow_samples is 1025: it must be from 1 to 1024"},
        BadLight{"radius: -0.5",
                 "light[1].radius is -0.5: it must be a finite number, 0 (a "
                 "point) or more"},
        BadLight{"radius: inf",
                 "light[1].radius is inf: it must be a finite number, 0 (a "
                 "point) or more"},
        BadLight{"radius: nan",
                 "light[1].radius is nan: it must be a finite number, 0 (a "
                 "point) or more"},
        BadLight{"spot { direction { x: 0 y: 0 z: 0 } }",
                 "light[1].spot.direction is (0, 0, 0): it must be a "
                 "direction with finite coordinates, not zero"},
        BadLight{"spot { direction { x: 1 y: nan z: 0 } }",
                 "light[1].spot.direction is (1, nan, 0): it must be a "
                 "direction with finite coordinates, not zero"},
        BadLight{"spot { cone_degrees: 180 }",
                 "light[1].spot.cone_degrees is 180: the half angle of the "
                 "beam must be from 0 to less than 180 degrees"},
        BadLight{"spot { cone_degrees: -1 }",
                 "light[1].spot.cone_degrees is -1: the half angle of the "
                 "beam must be from 0 to less than 180 degrees"},
        BadLight{"spot { fade_degrees: nan }",
                 "light[1].spot.fade_degrees is nan: the fade beyond the "
                 "cone must be from 0 to less than 180 degrees"}));

// Takes the inclusive ends of the ranges, which must not be refused, together with values whose
// squares leave the float range: 1e30 squared overflows to infinity, and 1e-30 squared underflows
// to 0, so a test of the squared length in float would take that direction for zero.
TEST(LightEntries, ExtremeButValidValuesLoad) {
  const Scene scene = ParseScene(
      "light { position { x: 0 y: 0 z: 0 } intensity: 1 radius: 0 "
      "shadow_samples: 1 }\n"
      "light { position { x: 0 y: 0 z: 0 } intensity: 1 radius: 1e30 "
      "shadow_samples: 1024 }\n"
      "light { position { x: 0 y: 0 z: 0 } intensity: 1 spot { direction { "
      "x: 1e-30 y: 0 z: 0 } cone_degrees: 0 fade_degrees: 179.9 } }\n");
  EXPECT_NO_THROW(LoadScene(scene, LoadOptions()));
}

// A spot at the origin pointing down, cone 20, fade 10: the intensity that
// reaches points at a given angle from its axis.
float SpotShare(float degrees, float cone = 20.0f, float fade = 10.0f) {
  Light light;
  light.position = Vec3f::Zero();
  light.intensity = 1.0f;
  light.has_spot = true;
  // Has length 3 on purpose: the shares below come out right only if the source does not depend on
  // the direction being a unit vector.
  light.spot.direction = Vec3f(0.0f, -3.0f, 0.0f);
  light.spot.cone_degrees = cone;
  light.spot.fade_degrees = fade;
  const auto source = MakeLightSource(light);
  const double a = degrees * M_PI / 180.0;
  // Lies 5 units from the light, turned away from straight down in the x-y plane: 0 degrees gives
  // (0, -5, 0) and 90 degrees gives (5, 0, 0).
  const Vec3f point(static_cast<float>(5.0 * std::sin(a)),
                    static_cast<float>(-5.0 * std::cos(a)), 0.0f);
  LightReach reach;
  // Outside the beam Reach returns false, which this helper reports as 0. A point that is reached
  // must have a share above 0, so the two cases cannot blur.
  if (!source->Reach(point, reach)) return 0.0f;
  EXPECT_EQ(reach.intensity.x(), reach.intensity.z());
  EXPECT_GT(reach.intensity.x(), 0.0f);
  return reach.intensity.x();
}

TEST(SpotLight, FullInTheConeFadingSmoothlyNoneBeyond) {
  // 19.9 here and 30.1 below keep clear of the exact edges at 20 and 30 degrees, where rounding
  // could decide either way. The expected 1.0 at 5 units also shows that intensity does not fall
  // with distance.
  for (float deg : {0.0f, 5.0f, 19.9f}) EXPECT_EQ(SpotShare(deg), 1.0f) << deg;
  for (float deg : {30.1f, 45.0f, 90.0f, 179.0f}) {
    EXPECT_EQ(SpotShare(deg), 0.0f) << deg;
  }
  // Starting from 1 makes the first step, 20.5 degrees, already have to be below full. Steps of
  // 0.5 are exact in binary, so the last angle is 29.5.
  float last = 1.0f;
  for (float deg = 20.5f; deg < 30.0f; deg += 0.5f) {
    const float share = SpotShare(deg);
    EXPECT_LT(share, last) << deg;
    EXPECT_GT(share, 0.0f) << deg;
    last = share;
  }
  // Smoothstep: half way through the fade (in the cosine) gives a half.
  const double mid = std::acos((std::cos(20.0 * M_PI / 180.0) +
                                std::cos(30.0 * M_PI / 180.0)) / 2.0) *
                     180.0 / M_PI;
  // The middle is taken between the cosines, not the angles: (0.9397 + 0.8660) / 2 = 0.9029, which
  // is about 25.46 degrees and not 25.
  EXPECT_NEAR(SpotShare(static_cast<float>(mid)), 0.5f, 1e-3f);
  // No fade: a hard edge.
  EXPECT_EQ(SpotShare(19.9f, 20.0f, 0.0f), 1.0f);
  // With no fade the inner and outer angles coincide, so the share has to jump from 1 to 0 without
  // dividing by the zero width between them.
  EXPECT_EQ(SpotShare(20.1f, 20.0f, 0.0f), 0.0f);
}

// The worked example's sphere and light, with the light's colour and size
// varied.
Vec3f Shade(const Light& light) {
  // The ray from the origin along -z meets this sphere at (0, 0, -14), its centre at -16 plus the
  // radius of 2.
  ShapeList shapes;
  shapes.push_back(std::make_unique<Sphere>(
      Vec3f(0, 0, -16), Presets()[Scene::ivory], 2.0f));
  const auto search = MakePlainSearch(std::move(shapes));
  RenderSettings settings;
  settings.width = settings.height = 1;
  settings.lights = {light};
  const Render render(settings, *search);
  // The ray and the last two arguments are the same in each call, so two results can differ only
  // through the light.
  return render.CastRay(Vec3f::Zero(), Vec3f(0, 0, -1), 0, {0, 0, 0});
}

TEST(Shading, LightColourScalesEachChannelAlone) {
  Light white;
  white.position = Vec3f(0, 10, -4);
  white.intensity = 1.5f;
  // A light of intensity 0 leaves just the part of the shading that does not come from the light,
  // which is what the channels blocked by the red light must fall back to.
  Light dark = white;
  dark.intensity = 0.0f;
  Light red = white;
  red.color = Vec3f(1.0f, 0.0f, 0.0f);
  const Vec3f lit = Shade(white), unlit = Shade(dark), reddish = Shade(red);
  EXPECT_EQ(reddish.x(), lit.x());
  EXPECT_EQ(reddish.y(), unlit.y());
  EXPECT_EQ(reddish.z(), unlit.z());
  // Makes the equalities above mean something: if the light added nothing, lit and unlit would be
  // equal and they would hold for any colour.
  EXPECT_GT(lit.x(), unlit.x());
}

// Nothing between the point and a sized light: every shadow ray gets
// through and the point is lit as by a point light at the centre, to the
// bit; a spot whose cone holds the point changes nothing either.
TEST(Shading, UnblockedSizedLightShadesLikeAPoint) {
  Light point;
  point.position = Vec3f(0, 10, -4);
  point.intensity = 1.5f;
  const Vec3f expected = Shade(point);
  for (float radius : {0.0f, 0.5f, 2.0f}) {
    // Exact equality needs the share of rays that get through to come out as exactly 1 for each of
    // these counts, with no rounding left over from averaging.
    for (int32_t samples : {1, 16, 1024}) {
      Light sized = point;
      sized.radius = radius;
      sized.shadow_samples = samples;
      EXPECT_EQ(Shade(sized), expected) << radius << " " << samples;
      sized.has_spot = true;
      sized.spot.direction = Vec3f(0, -14, -12);  // at the hit point
      // Seen from the light the hit point lies along (0, -10, -10), 45 degrees below the
      // horizontal, while the spot's direction is about 49.4 degrees below it. The gap of about
      // 4.4 degrees is inside the cone of 5, so the point gets full intensity; a narrower cone
      // would put it in the fade.
      sized.spot.cone_degrees = 5.0f;
      EXPECT_EQ(Shade(sized), expected) << radius << " " << samples;
    }
  }
}

}  // namespace
}  // namespace glimra
