// Render settings, nearest-hit search, shading, rows and RenderPixels.
#include "glimra/render.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <sstream>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "glimra/frame_buffer.h"
#include "glimra/progress.h"
#include "random_scene.h"

namespace glimra {
namespace {

// Checks the renderer from its parts up to whole pictures: buffer sizes, nearest-hit search,
// shading, single rows, and full or partial pictures from RenderPixels. Many cases build a Rig,
// which makes a search from a list of shapes and hands it to a Render. The harder cases compare
// the result with a slower reference written out here: the nearest hit for shadows, the plain
// formula for colours, and rows drawn one after the other for pictures. Several of these
// comparisons are exact to the bit, so the grouping of float operations in the references matters
// as much as the formula itself.
const Material& Preset(Scene::MaterialType t) { return Presets()[t]; }

// Fields not set here keep the defaults of RenderSettings. An empty light list does not mean
// darkness: the Render then supplies one light of its own, as DefaultsAndDefaultLight checks.
RenderSettings Settings(int32_t width, int32_t height,
                        std::vector<Light> lights = {}) {
  RenderSettings s;
  s.width = width;
  s.height = height;
  s.lights = std::move(lights);
  return s;
}

// Takes the shapes over, so a caller that needs the same shapes for both kinds must pass a copy.
// The floor flag reaches the tree search alone; the plain search is built from the shapes and
// nothing else.
std::unique_ptr<Search> MakeSearch(SearchKind kind, ShapeList shapes,
                                   bool floor = false) {
  if (kind == SearchKind::kPlain) return MakePlainSearch(std::move(shapes));
  return MakeTreeSearch(std::move(shapes), Vec3f::Zero(), floor, 1);
}

// A Render with the search it asks.
struct Rig {
  // The search must be built first: its initialiser reads settings.show_checkerboard before
  // settings is moved into the Render, and the Render is given *search.
  Rig(RenderSettings settings, ShapeList shapes,
      SearchKind kind = SearchKind::kPlain)
      : search(MakeSearch(kind, std::move(shapes), settings.show_checkerboard)),
        render(std::move(settings), *search) {}
  // Keep this above render. Members are initialised in the order they are declared and destroyed
  // in reverse, so the search exists before the Render is built and is still there while the
  // Render is destroyed.
  std::unique_ptr<Search> search;
  Render render;
};

// Takes the pointers as separate arguments because a braced list of unique_ptr would have to be
// copied, which they do not allow. The fold appends from left to right, and the tests on ties rely
// on that order.
template <typename... S>
ShapeList Shapes(std::unique_ptr<S>... shapes) {
  ShapeList list;
  (list.push_back(std::move(shapes)), ...);
  return list;
}

const SearchKind kBothSearches[] = {SearchKind::kPlain, SearchKind::kTree};

TEST(FrameBuffer, SizesAndErrors) {
  FrameBuffer fb(4, 2);
  EXPECT_EQ(fb.image.rows(), 2);
  // Four pixels of three channels make 12 columns; the matrix counts bytes across, while width()
  // counts pixels.
  EXPECT_EQ(fb.image.cols(), 12);
  EXPECT_EQ(fb.width(), 4);
  EXPECT_EQ(fb.height(), 2);
  EXPECT_TRUE((fb.image.array() == 0).all());
  EXPECT_NO_THROW(FrameBuffer(0, 0));
  EXPECT_EQ(FrameBuffer(7, 0).width(), 7);  // no rows, still a width
  for (auto [w, h] : {std::pair{-1, 10}, std::pair{10, -1}}) {
    try {
      FrameBuffer bad(w, h);
      ADD_FAILURE();
    } catch (const std::logic_error& e) {
      EXPECT_STREQ(e.what(), "Invalid values for Resize(x,y)");
    }
  }
  // 3 * width must fit in a signed 32-bit integer.
  EXPECT_THROW(FrameBuffer(std::numeric_limits<int32_t>::max() / 3 + 1, 1),
               std::runtime_error);
}

TEST(RenderContext, DefaultsAndDefaultLight) {
  Rig rig(Settings(4, 2), {});
  const Render& render = rig.render;
  ASSERT_EQ(render.settings.lights.size(), 1u);
  EXPECT_EQ(render.settings.lights[0].position, Vec3f(-20, 20, 20));
  EXPECT_EQ(render.settings.lights[0].intensity, 1.5f);
  EXPECT_EQ(render.settings.background_color,
            Vec3f(0.19607843f, 0.70588237f, 0.80392158f));
  EXPECT_EQ(render.settings.ambient_light, 0.05f);
  EXPECT_EQ(render.settings.camera.fov_degrees, 60.0f);
  EXPECT_EQ(render.rays.origin(), Vec3f::Zero());
  EXPECT_EQ(render.settings.samples_per_pixel, 1);
  EXPECT_EQ(render.settings.width, 4);
  EXPECT_EQ(render.settings.height, 2);
  // Lights that are passed in replace the default one and are not added to it, hence two here and
  // not three.
  Rig lit(Settings(1, 1, {{Vec3f(1, 2, 3), 0.5f}, {Vec3f(4, 5, 6), 2.0f}}), {});
  ASSERT_EQ(lit.render.settings.lights.size(), 2u);
  EXPECT_EQ(lit.render.settings.lights[1].position, Vec3f(4, 5, 6));
  EXPECT_THROW(Rig(Settings(-1, 1), {}), std::invalid_argument);
}

TEST(SceneIntersect, NothingToHit) {
  for (SearchKind kind : kBothSearches) {
    Rig rig(Settings(1, 1), {}, kind);
    Vec3f hit, n;
    Material m;
    EXPECT_FALSE(
        rig.render.SceneIntersect(Vec3f::Zero(), Vec3f(0, 0, -1), hit, n, m));
    EXPECT_EQ(rig.render.CastRay(Vec3f::Zero(), Vec3f(0, 0, -1), 0),
              rig.render.settings.background_color);
  }
}

TEST(SceneIntersect, Checkerboard) {
  RenderSettings settings = Settings(1, 1);
  settings.show_checkerboard = true;
  Rig rig(settings, {});
  const Render& render = rig.render;
  Vec3f hit, n;
  Material m;
  // The ray falls at 45 degrees from height 0 to the floor at y = -1. Normalising and multiplying
  // back leaves the coordinates one float step short of 1, and the exact comparison below pins
  // that rounding.
  ASSERT_TRUE(render.SceneIntersect(Vec3f::Zero(),
                                    Vec3f(0, -1, -1).normalized(), hit, n, m));
  EXPECT_EQ(hit, Vec3f(0, -0.99999994f, -0.99999994f));
  EXPECT_EQ(n, Vec3f(0, 1, 0));
  EXPECT_EQ(m.diffuse_color, Vec3f(0.3f, 0.2f, 0.1f));
  EXPECT_EQ(m.albedo, Preset(Scene::chessboard).albedo);

  // Parallel enough, or upwards: no floor.
  EXPECT_FALSE(render.SceneIntersect(
      Vec3f::Zero(), Vec3f(0, 0.0005f, -1).normalized(), hit, n, m));
  // Going down by 0.0005 for each unit forward, the ray would need about 2000 units to fall by
  // one, which also lies far outside the floor's borders.
  EXPECT_FALSE(render.SceneIntersect(
      Vec3f::Zero(), Vec3f(0, -0.0005f, -1).normalized(), hit, n, m));
  EXPECT_FALSE(render.SceneIntersect(Vec3f::Zero(), Vec3f(0, 1, 0), hit, n, m));

  // Colour of the square under a point, by dropping a ray straight down.
  auto colour_at = [&](float x, float z) {
    Vec3f h, normal;
    Material mat;
    const bool hit_floor =
        render.SceneIntersect(Vec3f(x, 0, z), Vec3f(0, -1, 0), h, normal, mat);
    EXPECT_TRUE(hit_floor) << x << " " << z;
    return mat.diffuse_color;
  };
  // z truncates toward zero: -2 < z < 2 is one double-depth row.
  EXPECT_EQ(colour_at(0.5f, 1.5f), colour_at(0.5f, -1.5f));
  EXPECT_NE(colour_at(0.5f, 1.5f), colour_at(0.5f, 2.5f));
  // Unlike z, x has no double-width square around zero: 0.5 and -0.5 lie on squares of different
  // colour.
  EXPECT_NE(colour_at(0.5f, 1.5f), colour_at(-0.5f, 1.5f));
  // The borders are strict.
  for (auto [x, z] : {std::pair{20.0f, 0.0f}, std::pair{-20.0f, 0.0f},
                      std::pair{0.0f, 30.0f}, std::pair{0.0f, -30.0f}}) {
    EXPECT_FALSE(
        render.SceneIntersect(Vec3f(x, 0, z), Vec3f(0, -1, 0), hit, n, m));
  }
}

TEST(SceneIntersect, TiesAndFarHits) {
  for (SearchKind kind : kBothSearches) {
    SCOPED_TRACE(kind == SearchKind::kPlain ? "plain" : "tree");
    // The two spheres differ in nothing but their material, so the material is what tells which of
    // them was chosen.
    Rig rig(Settings(1, 1),
            Shapes(std::make_unique<Sphere>(Vec3f(0, 0, -10), Preset(Scene::glass), 1),
                   std::make_unique<Sphere>(Vec3f(0, 0, -10), Preset(Scene::mirror), 1)),
            kind);
    Vec3f hit, n;
    Material m;
    ASSERT_TRUE(
        rig.render.SceneIntersect(Vec3f::Zero(), Vec3f(0, 0, -1), hit, n, m));
    EXPECT_EQ(m, Preset(Scene::glass));  // the earlier of two equals
    EXPECT_EQ(hit, Vec3f(0, 0, -9));

    // A sphere 1500 away does not count; one at 999 does.
    Rig far(Settings(1, 1),
            Shapes(std::make_unique<Sphere>(Vec3f(0, 0, -1501), Preset(Scene::glass), 1)),
            kind);
    EXPECT_FALSE(
        far.render.SceneIntersect(Vec3f::Zero(), Vec3f(0, 0, -1), hit, n, m));
    // The nearest surface lies one radius before the centre: 1501 - 1 = 1500 above and 1000 - 1 =
    // 999 here. The two cases bracket the cut-off without fixing its exact value.
    Rig near(Settings(1, 1),
             Shapes(std::make_unique<Sphere>(Vec3f(0, 0, -1000), Preset(Scene::glass), 1)),
             kind);
    EXPECT_TRUE(
        near.render.SceneIntersect(Vec3f::Zero(), Vec3f(0, 0, -1), hit, n, m));

    // A shape exactly as far as the floor wins over the floor.
    RenderSettings floor = Settings(1, 1);
    floor.show_checkerboard = true;
    // The triangle lies in the plane y = -1 around the point (0, -1, 0), so the ray straight down
    // meets it and the floor at the same distance, 1. If the shape had to be strictly nearer, the
    // floor's material would come back.
    Rig both(floor,
             Shapes(std::make_unique<Triangle>(Vec3f(-1, -1, 1), Vec3f(1, -1, 1),
                                               Vec3f(0, -1, -3),
                                               Preset(Scene::red_rubber))),
             kind);
    ASSERT_TRUE(
        both.render.SceneIntersect(Vec3f::Zero(), Vec3f(0, -1, 0), hit, n, m));
    EXPECT_EQ(m, Preset(Scene::red_rubber));
  }
}

// A search that answers with a fixed distance for every ray, to see which
// limit SceneIntersect asks with.
class FixedDistanceSearch : public Search {
 public:
  explicit FixedDistanceSearch(float d) : d_(d) {}
  Bounds GetBounds() const override { return {}; }
  // The limit is inclusive: a distance equal to it is a hit. On a miss dist and index are left as
  // they were.
  bool Nearest(const Vec3f&, const Vec3f&, float limit, float& dist,
               uint32_t& index) const override {
    // Stored before the answer is worked out, so the limit is known after a miss as well.
    last_limit = limit;
    if (!(d_ <= limit)) return false;
    dist = d_;
    index = 0;
    return true;
  }
  // The extra distance is ignored and the question is passed to Nearest, so last_limit is recorded
  // on this path too.
  bool NearestOrAnyWithin(const Vec3f& orig, const Vec3f& dir, float limit,
                          float, float& dist,
                          uint32_t& index) const override {
    return Nearest(orig, dir, limit, dist, index);
  }
  bool NeedsSurface(uint32_t) const override { return false; }
  Vec3f ShadingNormal(const SurfaceHit&, const Vec3f&) const override {
    return Vec3f(0, 0, 1);
  }
  const Material& ShapeMaterial(uint32_t) const override { return material_; }
  const Shape& GetShape(uint32_t) const override { return shape_; }
  size_t size() const override { return 1; }
  // Mutable because Nearest is const but has to leave its limit behind for the test to read.
  mutable float last_limit = 0;

 private:
  // The order of these three members matters: shape_ is built from d_ and material_, which must
  // already have their values.
  float d_;
  Material material_ = Presets()[0];
  Sphere shape_{Vec3f(0, 0, -d_), material_, 1.0f};
};

TEST(SceneIntersect, LimitPassedToTheSearch) {
  const float max = std::numeric_limits<float>::max();
  // The search takes its limit as inclusive, so a limit one float step below the maximum shuts out
  // a hit at exactly the maximum.
  const float below_max = std::nextafter(max, 0.0f);
  struct Case {
    const char* name;
    bool floor;
    Vec3f dir;
    float limit;  // what the search is asked with
  };
  const Vec3f down = Vec3f(0, -1, -1).normalized();
  // With the floor hit, the limit is the floor's own distance: falling by 1 at 45 degrees takes
  // the square root of 2, about 1.4142135. As the limit is inclusive, a shape at that same
  // distance is still reported and can win the tie.
  const Case cases[] = {
      {"no floor", false, Vec3f(0, 0, -1), below_max},
      {"floor missed", true, Vec3f(0, 0, -1), below_max},
      {"floor hit", true, down, 1.4142135f},
  };
  for (const Case& c : cases) {
    // A distance of the float maximum lies above each limit in the table, so the stub misses in
    // every case and only the question it was asked is of interest.
    FixedDistanceSearch search(max);
    RenderSettings settings = Settings(1, 1);
    settings.show_checkerboard = c.floor;
    Render render(settings, search);
    Vec3f hit, n;
    Material m;
    render.SceneIntersect(Vec3f::Zero(), c.dir, hit, n, m);
    EXPECT_EQ(search.last_limit, c.limit) << c.name;
  }
}

// The worked example: one ivory sphere, one light at the camera.
std::unique_ptr<Rig> WorkedExample(const Vec3f& light, float ambient = 0.05f,
                                   ShapeList more = {}) {
  RenderSettings settings = Settings(1, 1, {{light, 1.5f}});
  settings.ambient_light = ambient;
  ShapeList shapes;
  // With centre -16 and radius 2, the ray straight ahead meets this sphere at (0, 0, -14). It goes
  // into the list before any further shapes.
  shapes.push_back(
      std::make_unique<Sphere>(Vec3f(0, 0, -16), Preset(Scene::ivory), 2));
  for (auto& s : more) shapes.push_back(std::move(s));
  return std::make_unique<Rig>(settings, std::move(shapes));
}

// Renders the whole row y and picks three bytes from it, so x must be below the width and y below
// the height.
std::array<int, 3> Pixel(const Render& render, int x = 0, int y = 0) {
  std::vector<uint8_t> row(static_cast<size_t>(render.settings.width) * 3);
  // Without a stop flag the row has to be finished, so false here is a failure in itself.
  EXPECT_TRUE(render.RenderRow(y, row.data()));
  return {row[3 * x], row[3 * x + 1], row[3 * x + 2]};
}

// The shadow question answered the long way: the nearest hit, then its
// distance against the light's.
bool ShadowedByNearestHit(const Render& render, const Vec3f& orig,
                          const Vec3f& dir, float light_distance) {
  Vec3f hit, n;
  Material m;
  // The comparison is strict: a hit exactly at the light's distance casts no shadow. The distance
  // is measured again from the hit point, so its rounding may differ from the distance the search
  // worked with; the tests that use this reference probe that narrow zone.
  return render.SceneIntersect(orig, dir, hit, n, m) &&
         (hit - orig).norm() < light_distance;
}

// Shadow rays from random points of random scenes, floor or not, with the
// light a little before, at and a little beyond the hit (to the float), far
// away, nearly at the origin, and from origins far off.
TEST(Shading, ShadowTestAnswersAsTheNearestHit) {
  int disagreements = 0, shadowed = 0, lit = 0;
  for (uint32_t seed = 1; seed <= 6; ++seed) {
    testing_scenes::RandomScene random(seed);
    const ShapeList shapes = random.Shapes();
    for (SearchKind kind : kBothSearches) {
      RenderSettings settings = Settings(1, 1);
      settings.show_checkerboard = seed % 2 == 0;
      // The Rig takes its shapes over, so each kind of search gets its own copy of the same scene.
      Rig rig(settings, testing_scenes::CopyShapes(shapes), kind);
      for (int r = 0; r < 400; ++r) {
        // Of every ten rays one has reach 1e6, one has 1e3 and eight have 10. Large coordinates
        // leave few bits for the fraction, which is where two ways of measuring a distance drift
        // apart.
        const float reach = r % 10 == 0 ? 1e6f : r % 10 == 1 ? 1e3f : 10.0f;
        const Vec3f orig = random.Point() + random.Offset(reach);
        const Vec3f dir = random.Offset(1.0f).normalized();
        // Zero and infinity fix the two ends: no hit is nearer than 0, so that light is never
        // shadowed, while a hit at a finite distance shadows the one at infinity.
        std::vector<float> lights = {random.LogUniform(1e-4f, 2e3f), 0.0f,
                                     std::numeric_limits<float>::infinity()};
        Vec3f hit, n;
        Material m;
        if (rig.render.SceneIntersect(orig, dir, hit, n, m)) {
          const float at = (hit - orig).norm();
          float below = at, above = at;
          // Walks three float steps to each side of the measured distance, one at a time, to catch
          // an answer that is off by a single rounding.
          for (int k = 0; k < 3; ++k) {
            below = std::nextafter(below, 0.0f);
            above = std::nextafter(above, 1e30f);
            lights.insert(lights.end(), {below, above});
          }
          // 0x1p-17 is 1/131072, so a distance of 10 is also tried at about 10.00008 and 9.99992,
          // some 80 float steps away and well outside the three steps above.
          lights.insert(lights.end(), {at, at * (1 + 0x1p-17f),
                                       at * (1 - 0x1p-17f)});
        }
        for (float light : lights) {
          const bool want =
              ShadowedByNearestHit(rig.render, orig, dir, light);
          (want ? shadowed : lit) += 1;
          if (rig.render.Shadowed(orig, dir, light) != want) {
            ADD_FAILURE() << "seed " << seed << " ray " << r << " light "
                          << light << ": expected " << want;
            // Stops after six disagreements, so that a broken shadow test does not fill the log
            // with thousands of lines.
            if (++disagreements > 5) return;
          }
        }
      }
    }
  }
  // Both answers occur often, so the comparison means something.
  EXPECT_GT(shadowed, 1000);
  EXPECT_GT(lit, 1000);
}

// Every float exponent of s, with mantissas near both ends and across the
// binade (where the bound on log2 is loosest), against exponents around the
// points where s^e leaves the float range.
TEST(Shading, HighlightIsPowOfTheClampedCosine) {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  std::vector<float> cosines = {0.0f, -0.0f, -0.5f, 1.0f, 1.5f, nan, inf,
                                -inf, std::numeric_limits<float>::denorm_min()};
  // From 2^-149, the smallest float above zero, up to 2^0. At k = 0 the multiples pass 1, so
  // cosines above one are tried as well. The factor 1.4427 is about 1 / ln 2, where log2(m) lies
  // furthest above the straight line m - 1.
  for (int k = -149; k < 1; ++k) {
    const float p = std::ldexp(1.0f, k);
    cosines.insert(cosines.end(), {p, std::nextafter(p, 0.0f),
                                   std::nextafter(p, 1.0f), p * 1.25f,
                                   p * 1.4427f, p * 1.5f, p * 1.75f});
  }
  std::vector<float> exponents = {0.0f, -0.0f, -1.0f, -2.5f, 0.5f, nan, inf,
                                  -inf, 1.0f, 10.0f, 1500.0f, 1e9f};
  // For s = 2^-m the exponent 151 / m gives 2^-151, which rounds to zero; the factors 0.999 and
  // 1.001 step to either side. With m = 10 the exponent is 15.1.
  for (int m = 1; m <= 151; ++m) {
    for (float step : {0.999f, 1.0f, 1.001f}) {
      exponents.push_back(151.0f / static_cast<float>(m) * step);
    }
  }
  int mismatches = 0;
  for (float s : cosines) {
    // And the exponents that take this s to about the smallest float.
    std::vector<float> near = exponents;
    // Outside (0, 1) the division below has no use: log2(1) is 0 and log2(0) is minus infinity.
    if (s > 0.0f && s < 1.0f) {
      // Solves s^e = 2^-149 for e. With s = 0.5 the logarithm is -1 and e is 149.
      const double e = -149.0 / std::log2(static_cast<double>(s));
      for (double step : {0.999, 1.0, 1.001}) {
        near.push_back(static_cast<float>(e * step));
      }
    }
    for (float e : near) {
      // A NaN cosine fails s > 0 and is clamped to 0 like a negative one. The exponent is not
      // clamped, so pow(0, 0) = 1 and pow(0, -1) = infinity are expected results too.
      const float want = std::pow(s > 0.0f ? s : 0.0f, e);
      const float got = Highlight(s, e);
      // NaN is unequal to itself and needs its own test, while == treats +0 and -0 as equal, so
      // the sign is compared separately.
      const bool same = std::isnan(want)
                            ? std::isnan(got)
                            : got == want && std::signbit(got) == std::signbit(want);
      if (!same) {
        ADD_FAILURE() << "Highlight(" << s << ", " << e << ") = " << got
                      << ", pow gives " << want;
        if (++mismatches > 5) return;
      }
    }
  }
}

// Where s^e crosses the smallest float, over many cosines of every binade
// and mantissa: the check that answers +0 without pow may only do so where
// pow gives +0 too (a bound on log2 too tight by a few thousandths of a
// unit shows here, at exponents of a few hundred and more).
TEST(Shading, HighlightIsPowWhereItUnderflows) {
  // A fixed start makes a failure repeatable. The unsigned multiplication below wraps at 2^32,
  // which the language defines.
  uint32_t state = 12345;
  int mismatches = 0;
  for (int n = 0; n < 20000; ++n) {
    state = state * 1664525u + 1013904223u;
    // Bit patterns of (0, 1): exponents and mantissas spread evenly.
    const uint32_t bits = 1 + state % 0x3F7FFFFFu;
    float s;
    std::memcpy(&s, &bits, sizeof s);
    const double log2s = std::log2(static_cast<double>(s));
    for (int k = 0; k <= 40; ++k) {
      // Chooses e so that log2 of s^e goes from -148 down to -152 in steps of 0.1, across the
      // smallest float at -149 and the point near -150 where results round to zero.
      const float e = static_cast<float>((-148.0 - k * 0.1) / log2s);
      const float want = std::pow(s, e);
      const float got = Highlight(s, e);
      if (!(got == want && std::signbit(got) == std::signbit(want))) {
        ADD_FAILURE() << "Highlight(" << s << ", " << e << ") = " << got
                      << ", pow gives " << want;
        if (++mismatches > 5) return;
      }
    }
  }
}

// The colour of the first hit as the shading formula reads: every light
// asked about its shadow, every highlight from pow. At depth 4 reflected and
// refracted rays end at the background.
Vec3f ShadeAsWritten(const Render& render, const Vec3f& orig,
                     const Vec3f& dir, int& quiet_lights) {
  const RenderSettings& s = render.settings;
  Vec3f point, N;
  Material m;
  if (!render.SceneIntersect(orig, dir, point, N, m)) {
    return s.background_color;
  }
  // Stands in for following the secondary ray: it would start at depth 5, where CastRay returns
  // the background whatever lies ahead. This function therefore matches CastRay at depth 4 and not
  // at lower depths.
  const Vec3f reflect = m.albedo[2] != 0.0f ? s.background_color : Vec3f::Zero();
  const Vec3f refract = m.albedo[3] != 0.0f ? s.background_color : Vec3f::Zero();
  float diffuse = 0.0f, specular = 0.0f;
  for (const Light& light : s.lights) {
    const Vec3f L = (light.position - point).normalized();
    const float lambert = L.dot(N);
    const float sp = -Reflect(-L, N).dot(dir);
    const float highlight = std::pow(sp > 0.0f ? sp : 0.0f, m.specular_exponent);
    // Counts lights that face the back of the surface and give no highlight, so their shadow
    // cannot change the sum. The counter is added to and not reset, which lets the caller total it
    // over many rays.
    if (!(lambert > 0.0f) && highlight == 0.0f) ++quiet_lights;
    // Moves the start 0.001 off the surface, to the side the light is on. Starting on the surface
    // itself, the shadow ray could meet the very shape it leaves.
    const Vec3f from = L.dot(N) < 0.0f ? Vec3f(point - N * 1e-3f)
                                        : Vec3f(point + N * 1e-3f);
    if (ShadowedByNearestHit(render, from, L, (light.position - point).norm())) {
      continue;
    }
    diffuse = (lambert > 0.0f ? lambert : 0.0f) * light.intensity + diffuse;
    specular = highlight * light.intensity + specular;
  }
  Vec3f c;
  for (int k = 0; k < 3; ++k) {
    // Keep the grouping: diffuse plus ambient, then highlight, reflection and refraction. Float
    // addition depends on its order, and the result is compared bit for bit. The ambient term is
    // not weighted by an albedo.
    c[k] = ((((diffuse * m.diffuse_color[k]) * m.albedo[0] +
              m.diffuse_color[k] * s.ambient_light) +
             (m.specular_color[k] * specular) * m.albedo[1]) +
            reflect[k] * m.albedo[2]) +
           refract[k] * m.albedo[3];
  }
  return c;
}

// Bitwise equality in effect, except that any two NaNs count as the same whatever their sign or
// payload. +0 and -0 count as different.
bool SameFloats(const Vec3f& a, const Vec3f& b) {
  for (int k = 0; k < 3; ++k) {
    if (!(a[k] == b[k] && std::signbit(a[k]) == std::signbit(b[k])) &&
        !(std::isnan(a[k]) && std::isnan(b[k]))) {
      return false;
    }
  }
  return true;
}

// Lights behind the surface, lights of odd strength (zero, negative,
// infinite, NaN) and odd highlight exponents: the render skips the shadow
// test where a light cannot add anything, and must still give the bits of
// the formula.
TEST(Shading, LightsThatAddNothingLeaveTheColourAsTheFormulaGivesIt) {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float exponents[] = {0.0f, -3.0f, 0.5f, 10.0f, 1500.0f, 1e9f, nan, inf};
  const float strengths[] = {1.0f, 0.0f, -1.5f, inf, -inf, nan, 1e30f};
  int quiet = 0, rays = 0, mismatches = 0;
  for (uint32_t seed = 1; seed <= 8; ++seed) {
    testing_scenes::RandomScene random(seed);
    ShapeList shapes = random.Shapes();
    for (size_t i = 0; i < shapes.size(); ++i) {
      // Every third shape gets an odd exponent before the scene is copied, so both searches see
      // the same change. Shapes 0, 3, 6 and 9 get 0, 10, NaN and -3.
      if (i % 3 == 0) shapes[i]->material.specular_exponent = exponents[i % 8];
    }
    std::vector<Light> lights;
    for (int k = random.Int(1, 4); k > 0; --k) {
      lights.push_back({random.Point() + random.Offset(20.0f),
                        random.Chance(0.6) ? random.Uniform(0.2f, 2.0f)
                                           : strengths[random.Int(0, 6)]});
    }
    for (SearchKind kind : kBothSearches) {
      RenderSettings settings = Settings(1, 1, lights);
      settings.show_checkerboard = seed % 2 == 0;
      settings.ambient_light = 0.05f;
      Rig rig(settings, testing_scenes::CopyShapes(shapes), kind);
      for (int r = 0; r < 300; ++r, ++rays) {
        const Vec3f dir = (random.Point() - Vec3f::Zero()).normalized();
        // Depth 4 lets the first hit be shaded in full while its reflected and refracted rays end
        // at once, which is why the reference needs no recursion.
        const Vec3f got = rig.render.CastRay(Vec3f::Zero(), dir, 4);
        const Vec3f want = ShadeAsWritten(rig.render, Vec3f::Zero(), dir, quiet);
        if (!SameFloats(got, want)) {
          ADD_FAILURE() << "seed " << seed << " ray " << r << ": got "
                        << got.transpose() << ", want " << want.transpose();
          if (++mismatches > 5) return;
        }
      }
    }
  }
  // The shortcut is taken often enough for the comparison to mean something.
  EXPECT_GT(quiet, rays / 10);
}

TEST(Shading, WorkedExamples) {
  EXPECT_EQ(Pixel(WorkedExample(Vec3f(0, 0, 0))->render),
            (std::array<int, 3>{217, 236, 216}));
  EXPECT_EQ(Pixel(WorkedExample(Vec3f(0, 10, -4))->render),
            (std::array<int, 3>{76, 95, 82}));

  // A sphere on the way to the light leaves ambient and reflection only.
  auto blocked = WorkedExample(
      Vec3f(0, 10, -4), 0.05f,
      Shapes(std::make_unique<Sphere>(Vec3f(0, 5, -9), Preset(Scene::ivory), 1)));
  // The ray hits at (0, 0, -14) and the light is at (0, 10, -4). The blocking sphere is centred at
  // (0, 5, -9), halfway between them, and its radius of 1 keeps it clear of the camera ray.
  const Vec3f c = blocked->render.CastRay(Vec3f::Zero(), Vec3f(0, 0, -1), 0);
  const Material& ivory = Preset(Scene::ivory);
  for (int k = 0; k < 3; ++k) {
    // The shading formula with the diffuse and highlight sums at zero, grouped as in
    // ShadeAsWritten because the comparison is exact. The reflected ray returns along +z, meets
    // nothing and brings the background back.
    const float want = ((((0.0f * ivory.diffuse_color[k]) * 0.6f +
                          ivory.diffuse_color[k] * 0.05f) +
                         (1.0f * 0.0f) * 0.3f) +
                        blocked->render.settings.background_color[k] * 0.15f) +
                       0.0f * 0.0f;
    EXPECT_EQ(c[k], want) << k;
  }
}

TEST(Shading, EachRenderUsesItsOwnAmbientLevel) {
  // Two renders alive at once, each with its own level, in either order.
  auto dim = WorkedExample(Vec3f(0, 10, -4), 0.05f);
  auto bright = WorkedExample(Vec3f(0, 10, -4), 0.5f);
  const Vec3f dir(0, 0, -1);
  const Vec3f b = bright->render.CastRay(Vec3f::Zero(), dir, 0);
  const Vec3f d = dim->render.CastRay(Vec3f::Zero(), dir, 0);
  const Material& ivory = Preset(Scene::ivory);
  for (int k = 0; k < 3; ++k) {
    // The difference is the ambient term of the sphere's own colour.
    EXPECT_NEAR(b[k] - d[k], ivory.diffuse_color[k] * 0.45f, 1e-6f) << k;
  }
  // The dim picture is drawn both before and after the bright one, so a level shared between
  // renders would show in one of these checks.
  EXPECT_EQ(Pixel(dim->render), (std::array<int, 3>{76, 95, 82}));
  EXPECT_NE(Pixel(bright->render), Pixel(dim->render));
  EXPECT_EQ(Pixel(dim->render), (std::array<int, 3>{76, 95, 82}));
}

TEST(Shading, FacingMirrorsEndAtDepthFive) {
  RenderSettings settings = Settings(1, 1);
  settings.background_color = Vec3f(1, 0, 0);
  Material perfect = Preset(Scene::mirror);
  // Only reflection counts, at full weight, so nothing fades from one bounce to the next and the
  // depth limit alone ends the path.
  perfect.albedo = Vec4f(0, 0, 1, 0);
  Rig rig(settings,
          Shapes(std::make_unique<Rectangle>(Vec3f(-5, -5, -10), Vec3f(5, -5, -10),
                                             Vec3f(5, 5, -10), Vec3f(-5, 5, -10),
                                             perfect),
                 std::make_unique<Rectangle>(Vec3f(-5, -5, 10), Vec3f(5, -5, 10),
                                             Vec3f(5, 5, 10), Vec3f(-5, 5, 10),
                                             perfect)));
  const Vec3f c = rig.render.CastRay(Vec3f::Zero(), Vec3f(0, 0, -1), 0);
  // Five hits each add the ambient 0.05, then the background (red) ends it.
  EXPECT_NEAR(c.x(), 1.25f, 1e-5f);
  EXPECT_NEAR(c.y(), 0.25f, 1e-5f);
  // Started at depth 5, the ray returns the background although a mirror stands right in front of
  // it.
  EXPECT_EQ(rig.render.CastRay(Vec3f::Zero(), Vec3f(0, 0, -1), 5),
            rig.render.settings.background_color);
}

TEST(ChannelByte, Conversion) {
  // Channels are scaled by 255 and cut, not rounded: 0.5 gives 127.5 and becomes 127, and 0.999
  // gives 254.745 and becomes 254. NaN ends up at full brightness, not at black.
  const std::pair<float, int> cases[] = {
      {0.5f, 127}, {1.0f, 255}, {2.0f, 255}, {0.999f, 254}, {0.0f, 0},
      {-0.5f, 0},  {-3.0f, 0},  {std::nanf(""), 255},
      {std::numeric_limits<float>::infinity(), 255}};
  for (auto [c, byte] : cases) EXPECT_EQ(ChannelByte(c), byte) << c;
}

TEST(RenderRow, CameraDirections) {
  // A 2 x 1 picture looks along normalized((+-0.5, 0, -0.8660254)).
  RenderSettings settings = Settings(2, 1);
  // A black background makes a ray that misses write zeros, so non-zero bytes mean a hit.
  settings.background_color = Vec3f(0, 0, 0);
  const Vec3f left = Vec3f(-0.5f, 0, -0.8660254f).normalized();
  // A triangle that only the left ray meets shows which rays were shot.
  Rig rig(settings, Shapes(std::make_unique<Triangle>(
                        left * 10 + Vec3f(-0.01f, -0.01f, 0),
                        left * 10 + Vec3f(0.01f, -0.01f, 0),
                        left * 10 + Vec3f(0, 0.02f, 0), Preset(Scene::ivory))));
  // The three corner offsets add up to zero, so the left ray passes through the triangle's centre.
  // At about 0.02 across and 10 away, the triangle leaves little room for a wrong direction.
  uint8_t row[6] = {};
  ASSERT_TRUE(rig.render.RenderRow(0, row));
  EXPECT_NE(row[0] + row[1] + row[2], 0);
  EXPECT_EQ(row[3] + row[4] + row[5], 0);

  // A stop seen before the first pixel leaves the row untouched.
  std::atomic<bool> stop{true};
  uint8_t untouched[6] = {9, 9, 9, 9, 9, 9};
  EXPECT_FALSE(rig.render.RenderRow(0, untouched, &stop));
  EXPECT_EQ(untouched[0], 9);
}

TEST(ProgressBar, RedrawsOnRowsThatAreMultiplesOfTwenty) {
  struct Case {
    int row;
    int height;
    std::string out;
  };
  // The bar is 30 characters wide and both numbers are cut down: row 40 of 41 gives 30 * 40 / 41 =
  // 29.3, so 29 signs, and 97.6, so 97 %. Row 21 prints nothing at all. The trailing \r lets the
  // next bar overwrite this one.
  const Case cases[] = {
      {20, 40, "[" + std::string(15, '=') + ">" + std::string(14, ' ') + "] 50 %\r"},
      {21, 40, ""},
      {0, 40, "[>" + std::string(29, ' ') + "] 0 %\r"},
      {0, 1, "[>" + std::string(29, ' ') + "] 0 %\r"},
      {40, 41, "[" + std::string(29, '=') + ">] 97 %\r"},
      {20, 60, "[" + std::string(10, '=') + ">" + std::string(19, ' ') + "] 33 %\r"},
  };
  for (const Case& c : cases) {
    std::ostringstream out;
    ProgressBar bar(out, c.height);
    bar.RowFinished(c.row);
    EXPECT_EQ(out.str(), c.out) << c.row << " of " << c.height;
  }
}

// The spheres overlap, with centres 1 apart and radii of 1. A new list is made on every call
// because a search takes over the one it is given.
ShapeList TwoSpheres() {
  return Shapes(std::make_unique<Sphere>(Vec3f(0, 0, -5), Preset(Scene::red_rubber), 1),
                std::make_unique<Sphere>(Vec3f(1, 0, -5), Preset(Scene::glass), 1));
}

// The picture rendered one row after the other on this thread.
std::vector<uint8_t> SerialPicture(const RenderSettings& settings) {
  // The shapes are always TwoSpheres, whatever scene the settings came from, so the result is a
  // reference for TwoSpheresScene alone. The search is the plain one.
  Rig rig(settings, TwoSpheres());
  const size_t row_bytes = static_cast<size_t>(settings.width) * 3;
  std::vector<uint8_t> out(row_bytes * settings.height);
  for (int32_t row = 0; row < settings.height; ++row) {
    rig.render.RenderRow(row, out.data() + row * row_bytes);
  }
  return out;
}

LoadedScene TwoSpheresScene(int32_t width, int32_t height) {
  LoadedScene scene;
  scene.settings = Settings(width, height);
  scene.settings.show_checkerboard = true;
  scene.shapes = TwoSpheres();
  return scene;
}

TEST(RenderPixels, EveryThreadCountAndSearchGivesTheSerialPicture) {
  const LoadedScene probe = TwoSpheresScene(33, 41);
  const std::vector<uint8_t> want = SerialPicture(probe.settings);
  for (SearchKind kind : kBothSearches) {
    for (unsigned threads = 0; threads <= 4; ++threads) {
      // Filling the buffer with 7 makes a row that was not written stand out from the expected
      // picture.
      std::vector<uint8_t> got(want.size(), 7);
      RenderOptions options;
      options.threads = threads;
      options.search = kind;
      RenderPixels(TwoSpheresScene(33, 41), options, got.data());
      EXPECT_TRUE(got == want) << threads << " threads";
    }
  }
}

TEST(RenderPixels, BandsStitchedTogetherAreTheWholePicture) {
  const int32_t width = 17, height = 45;
  const std::vector<uint8_t> want = SerialPicture(TwoSpheresScene(width, height).settings);
  const size_t row_bytes = width * 3;
  // Each list holds the band borders. Repeated values such as 0, 0 and 13, 13 are empty bands,
  // which must be accepted and write nothing; 20, 21 is a band of a single row.
  const std::vector<std::vector<int32_t>> cuts = {
      {0, 45}, {0, 1, 45}, {0, 20, 21, 44, 45}, {0, 0, 13, 13, 45}};
  for (const auto& cut : cuts) {
    std::vector<uint8_t> got(want.size(), 7);
    for (size_t k = 0; k + 1 < cut.size(); ++k) {
      RenderOptions options;
      options.row_begin = cut[k];
      options.row_end = cut[k + 1];
      options.threads = 2;
      // The output pointer belongs to the first row of the band, not of the picture, so the offset
      // is added here by the caller.
      RenderPixels(TwoSpheresScene(width, height), options,
                   got.data() + cut[k] * row_bytes);
    }
    EXPECT_TRUE(got == want) << "cut into " << cut.size() - 1 << " bands";
  }
  // The default band end is the height.
  std::vector<uint8_t> tail((height - 40) * row_bytes);
  RenderOptions options;
  options.row_begin = 40;
  RenderPixels(TwoSpheresScene(width, height), options, tail.data());
  EXPECT_TRUE(std::equal(tail.begin(), tail.end(), want.begin() + 40 * row_bytes));
}

TEST(RenderPixels, BadSizesAndBands) {
  struct Case {
    int32_t width, height, begin, end;
    const char* message;
  };
  // The first two cases have a bad size and must be reported as such, whatever the band says. The
  // last three have a good size and a band that starts below 0, runs backwards or ends one row too
  // far.
  const Case cases[] = {
      {-1, 4, 0, -1, "Cannot render a -1x4 picture: a size is negative"},
      {4, -2, 0, -1, "Cannot render a 4x-2 picture: a size is negative"},
      {4, 4, -1, 2, "Cannot render rows -1 to 2 of a picture 4 rows high"},
      {4, 4, 3, 2, "Cannot render rows 3 to 2 of a picture 4 rows high"},
      {4, 4, 0, 5, "Cannot render rows 0 to 5 of a picture 4 rows high"},
  };
  for (const Case& c : cases) {
    RenderOptions options;
    options.row_begin = c.begin;
    options.row_end = c.end;
    // Large enough for a 4 x 4 picture, which takes 48 bytes.
    uint8_t out[64];
    try {
      RenderPixels(TwoSpheresScene(c.width, c.height), options, out);
      ADD_FAILURE() << c.message;
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

TEST(RenderPixels, ProgressRisesToTheBandOnTheCallingThread) {
  // The last band is empty, yet progress must still be called at least once, with 0 of 0.
  for (auto [begin, end] : {std::pair{0, 64}, std::pair{10, 30}, std::pair{5, 5}}) {
    std::vector<std::pair<int32_t, int32_t>> calls;
    std::vector<std::thread::id> callers;
    RenderOptions options;
    options.row_begin = begin;
    options.row_end = end;
    // The vectors need no lock as long as the calls come from the calling thread, which the loop
    // below checks.
    options.progress = [&](int32_t done, int32_t total) {
      calls.emplace_back(done, total);
      callers.push_back(std::this_thread::get_id());
    };
    std::vector<uint8_t> out(static_cast<size_t>(end - begin) * 24 * 3);
    RenderPixels(TwoSpheresScene(24, 64), options, out.data());
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back(), std::make_pair(end - begin, end - begin));
    for (size_t k = 0; k < calls.size(); ++k) {
      EXPECT_EQ(calls[k].second, end - begin);
      // The count may stay the same between two calls but must not go back.
      if (k > 0) EXPECT_LE(calls[k - 1].first, calls[k].first);
      EXPECT_EQ(callers[k], std::this_thread::get_id());
    }
  }
}

TEST(RenderPixels, RowsFinishedAreReportedOnce) {
  std::mutex mutex;
  std::vector<int32_t> rows;
  RenderOptions options;
  options.row_begin = 3;
  options.row_end = 27;
  options.threads = 3;
  // Takes a lock, unlike the progress callback above, because rows may be finished by several
  // workers at the same time.
  options.row_done = [&](int32_t row) {
    std::lock_guard<std::mutex> lock(mutex);
    rows.push_back(row);
  };
  std::vector<uint8_t> out(24 * 8 * 3);
  RenderPixels(TwoSpheresScene(8, 30), options, out.data());
  // Rows end in any order, so they are sorted first. Equality with 3 to 26 then shows that no row
  // is missing or reported twice, and that the numbers count from the top of the picture, not of
  // the band.
  std::sort(rows.begin(), rows.end());
  std::vector<int32_t> want;
  for (int32_t r = 3; r < 27; ++r) want.push_back(r);
  EXPECT_EQ(rows, want);
}

// A shape whose test throws, to see that a failed row is not lost.
class Exploding : public Sphere {
 public:
  using Sphere::Sphere;
  bool RayIntersect(const Vec3f&, const Vec3f&, float&) const override {
    throw std::runtime_error("shape test failed");
  }
};

TEST(RenderPixels, RowFailureReachesTheCaller) {
  LoadedScene scene;
  scene.settings = Settings(4, 4);
  scene.shapes.push_back(
      std::make_unique<Exploding>(Vec3f(0, 0, -5), Preset(Scene::ivory), 1));
  RenderOptions options;
  // The plain search tests each shape for every ray, so the throwing test is reached wherever the
  // sphere lies.
  options.search = SearchKind::kPlain;
  std::vector<uint8_t> out(4 * 4 * 3);
  try {
    RenderPixels(std::move(scene), options, out.data());
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    // The text is compared as well as the type, to show that the error of the shape test itself
    // arrives.
    EXPECT_STREQ(e.what(), "shape test failed");
  }
}

TEST(RenderPixels, EmptyPictures) {
  for (auto [w, h] : {std::pair{5, 0}, std::pair{0, 3}, std::pair{0, 0}}) {
    // Starts at -1 so that a callback that was not called cannot pass for a report of 0 rows.
    int32_t last_done = -1;
    RenderOptions options;
    options.progress = [&](int32_t done, int32_t) { last_done = done; };
    uint8_t out[1] = {};
    RenderPixels(TwoSpheresScene(w, h), options, out);
    // A picture of width 0 and height 3 has no bytes, but its three rows still count as done.
    EXPECT_EQ(last_done, h) << w << "x" << h;
  }
}

}  // namespace
}  // namespace glimra
