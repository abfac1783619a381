// The tree search must answer exactly what testing every shape in list
// order answers: same result, hit point, normal and material for single
// rays, and the same bytes for whole pictures.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>
#include <iostream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "glimra/bvh.h"
#include "glimra/file_io.h"
#include "glimra/render.h"
#include "glimra/scene_loader.h"

namespace glimra {
namespace {

class RandomScene {
 public:
  explicit RandomScene(uint32_t seed) : rng_(seed) {}

  float Uniform(float a, float b) {
    return std::uniform_real_distribution<float>(a, b)(rng_);
  }
  int Int(int a, int b) { return std::uniform_int_distribution<int>(a, b)(rng_); }
  bool Chance(double p) { return std::bernoulli_distribution(p)(rng_); }
  // Sizes spread over several orders of magnitude.
  float LogUniform(float lo, float hi) {
    return std::exp(Uniform(std::log(lo), std::log(hi)));
  }
  Vec3f Point() {
    return Vec3f(Uniform(-8.0f, 8.0f), Uniform(-3.0f, 6.0f),
                 Uniform(-30.0f, -4.0f));
  }
  Vec3f Offset(float size) {
    return Vec3f(Uniform(-size, size), Uniform(-size, size),
                 Uniform(-size, size));
  }
  Material AnyMaterial() { return Presets()[Int(0, kPresetCount - 1)]; }

  void AddSphere(ShapeList& shapes) {
    shapes.push_back(std::make_unique<Sphere>(Point(), AnyMaterial(),
                                              LogUniform(0.01f, 3.0f)));
  }

  void AddTriangle(ShapeList& shapes) {
    const Vec3f p0 = Point();
    const float size = LogUniform(0.05f, 6.0f);
    const Vec3f p1 = p0 + Offset(size);
    Vec3f p2 = p0 + Offset(size);
    switch (Int(0, 5)) {
      case 0:  // a sliver
        p2 = p0 + (p1 - p0) * Uniform(0.0f, 1.0f) + Offset(size * 1e-4f);
        break;
      case 1:  // corners on one line
        p2 = p0 + (p1 - p0) * 2.0f;
        break;
      case 2:  // facing the camera exactly
        p2.z() = p0.z();
        shapes.push_back(std::make_unique<Triangle>(
            p0, Vec3f(p1.x(), p1.y(), p0.z()), p2, AnyMaterial()));
        return;
      default:
        break;
    }
    shapes.push_back(std::make_unique<Triangle>(p0, p1, p2, AnyMaterial()));
  }

  void AddRectangle(ShapeList& shapes) {
    const Vec3f p0 = Point();
    const float size = LogUniform(0.1f, 8.0f);
    const Vec3f a = Offset(size), b = Offset(size);
    Vec3f p1 = p0 + a, p2 = p0 + a + b, p3 = p0 + b;
    switch (Int(0, 3)) {
      case 0:  // corners off one plane: the second triangle can be nearer
        p3 += Offset(size * 0.5f);
        break;
      case 1:  // first three corners on one line
        p1 = p0 + a * 0.5f;
        p2 = p0 + a;
        break;
      default:
        break;
    }
    shapes.push_back(
        std::make_unique<Rectangle>(p0, p1, p2, p3, AnyMaterial()));
  }

  // A closed, finely cut ball of triangles and four-cornered faces whose
  // neighbours share exact corners, as a loaded mesh does.
  void AddMesh(ShapeList& shapes) {
    const Vec3f c = Point();
    const float r = Uniform(0.5f, 2.5f);
    const int rings = Int(4, 14), segments = Int(5, 20);
    const Material m = AnyMaterial();
    auto at = [&](int i, int j) {
      const float theta = 3.14159265f * i / rings;
      const float phi = 6.2831853f * j / segments;
      return Vec3f(c.x() + r * std::sin(theta) * std::cos(phi),
                   c.y() + r * std::cos(theta),
                   c.z() + r * std::sin(theta) * std::sin(phi));
    };
    for (int i = 0; i < rings; ++i) {
      for (int j = 0; j < segments; ++j) {
        const Vec3f a = at(i, j), b = at(i + 1, j), d = at(i + 1, j + 1),
                    e = at(i, j + 1);
        if ((i + j) % 3 == 0) {
          shapes.push_back(std::make_unique<Rectangle>(a, b, d, e, m));
        } else {
          shapes.push_back(std::make_unique<Triangle>(a, b, d, m));
          shapes.push_back(std::make_unique<Triangle>(a, d, e, m));
        }
      }
    }
  }

  // Copies of earlier shapes (same place, maybe another material): the
  // earlier one must win.
  void AddDuplicate(ShapeList& shapes) {
    if (shapes.empty()) return;
    const Shape& s = *shapes[Int(0, static_cast<int>(shapes.size()) - 1)];
    const Material m = Chance(0.5) ? s.material : AnyMaterial();
    if (const auto* sp = dynamic_cast<const Sphere*>(&s)) {
      shapes.push_back(std::make_unique<Sphere>(sp->position, m, sp->radius));
    } else if (const auto* t = dynamic_cast<const Triangle*>(&s)) {
      shapes.push_back(std::make_unique<Triangle>(t->p0, t->p1, t->p2, m));
    } else if (const auto* q = dynamic_cast<const Rectangle*>(&s)) {
      shapes.push_back(
          std::make_unique<Rectangle>(q->p0, q->p1, q->p2, q->p3, m));
    }
  }

  ShapeList Shapes() {
    ShapeList shapes;
    const int count = Int(5, 60);
    for (int i = 0; i < count; ++i) {
      switch (Int(0, 9)) {
        case 0: case 1: case 2: AddSphere(shapes); break;
        case 3: case 4: case 5: AddTriangle(shapes); break;
        case 6: case 7: AddRectangle(shapes); break;
        case 8: AddDuplicate(shapes); break;
        default: if (Chance(0.3)) AddMesh(shapes); break;
      }
    }
    if (Chance(0.3)) {  // the camera inside a sphere
      shapes.push_back(std::make_unique<Sphere>(
          Offset(1.0f), Presets()[Chance(0.5) ? Scene::glass : Scene::ivory],
          Uniform(2.0f, 60.0f)));
    }
    if (Chance(0.2)) {  // far away: hit, but at 1000 or more
      shapes.push_back(std::make_unique<Sphere>(
          Vec3f(Uniform(-300.0f, 300.0f), Uniform(-50.0f, 300.0f), -1500.0f),
          AnyMaterial(), Uniform(50.0f, 400.0f)));
    }
    if (Chance(0.3)) {  // a square lying exactly on the floor's plane
      const float x = Uniform(-10.0f, 5.0f), z = Uniform(-25.0f, -5.0f);
      shapes.push_back(std::make_unique<Rectangle>(
          Vec3f(x, -1.0f, z), Vec3f(x + 5.0f, -1.0f, z),
          Vec3f(x + 5.0f, -1.0f, z - 5.0f), Vec3f(x, -1.0f, z - 5.0f),
          AnyMaterial()));
    }
    return shapes;
  }

  std::vector<Light> Lights() {
    std::vector<Light> lights;
    const int count = Int(1, 3);
    for (int i = 0; i < count; ++i) {
      lights.push_back({Vec3f(Uniform(-30.0f, 30.0f), Uniform(0.0f, 50.0f),
                              Uniform(-30.0f, 30.0f)),
                        Uniform(0.5f, 2.0f)});
    }
    return lights;
  }

 private:
  std::mt19937 rng_;
};

ShapeList CopyShapes(const ShapeList& shapes) {
  ShapeList copy;
  for (const auto& s : shapes) {
    if (const auto* sp = dynamic_cast<const Sphere*>(s.get())) {
      copy.push_back(std::make_unique<Sphere>(*sp));
    } else if (const auto* t = dynamic_cast<const Triangle*>(s.get())) {
      copy.push_back(std::make_unique<Triangle>(*t));
    } else if (const auto* q = dynamic_cast<const Rectangle*>(s.get())) {
      copy.push_back(std::make_unique<Rectangle>(*q));
    }
  }
  return copy;
}

bool SameBits(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }
bool SameBits(const Vec3f& a, const Vec3f& b) {
  return std::memcmp(a.data(), b.data(), sizeof(float) * 3) == 0;
}
bool SameMaterial(const Material& a, const Material& b) {
  return SameBits(a.diffuse_color, b.diffuse_color) &&
         std::memcmp(a.albedo.data(), b.albedo.data(), sizeof(float) * 4) == 0 &&
         SameBits(a.specular_exponent, b.specular_exponent) &&
         SameBits(a.refractive_index, b.refractive_index) &&
         SameBits(a.specular_color, b.specular_color);
}

// The plain search and the tree over copies of the same shapes, each
// behind a Render of the same settings; shapes stays for the tests that ask
// the tree itself (bvh is built over it).
struct BothSearches {
  BothSearches(const ShapeList& shapes_in, std::vector<Light> lights,
               bool checkerboard)
      : shapes(CopyShapes(shapes_in)) {
    RenderSettings settings;
    settings.width = 8;
    settings.height = 8;
    settings.lights = std::move(lights);
    settings.show_checkerboard = checkerboard;
    plain_search = MakePlainSearch(CopyShapes(shapes));
    tree_search = MakeTreeSearch(CopyShapes(shapes), Vec3f::Zero(),
                                 checkerboard, 1);
    plain = std::make_unique<Render>(settings, *plain_search);
    tree = std::make_unique<Render>(settings, *tree_search);
    bvh.Build(shapes, Vec3f::Zero(), checkerboard);
  }
  ShapeList shapes;
  Bvh bvh;
  std::unique_ptr<Search> plain_search, tree_search;
  std::unique_ptr<Render> plain, tree;
};

std::string Describe(const Vec3f& v) {
  std::ostringstream s;
  s.precision(9);
  s << "(" << v.x() << ", " << v.y() << ", " << v.z() << ")";
  return s.str();
}

// Asks both searches about one ray; the result and the outputs must be the
// same bits. Returns whether the ray hit.
bool ExpectSameAnswer(BothSearches& both, const Vec3f& orig, const Vec3f& dir) {
  Vec3f hit_plain = Vec3f::Zero(), n_plain = Vec3f::Zero();
  Vec3f hit_fast = Vec3f::Zero(), n_fast = Vec3f::Zero();
  Material m_plain, m_fast;
  const bool plain = both.plain->SceneIntersect(orig, dir, hit_plain, n_plain, m_plain);
  const bool fast = both.tree->SceneIntersect(orig, dir, hit_fast, n_fast, m_fast);
  EXPECT_EQ(plain, fast) << "ray " << Describe(orig) << " along " << Describe(dir);
  // Written for the nearest hit even when it is 1000 or more away.
  {
    EXPECT_TRUE(SameBits(hit_plain, hit_fast) && SameBits(n_plain, n_fast) &&
                SameMaterial(m_plain, m_fast))
        << "ray " << Describe(orig) << " along " << Describe(dir)
        << ": plain hit " << Describe(hit_plain) << " normal "
        << Describe(n_plain) << ", tree hit " << Describe(hit_fast)
        << " normal " << Describe(n_fast);
  }
  return plain;
}

// Something worth aiming at: a corner, a point on an edge, or a sphere
// (aimed at its rim as seen from the ray origin).
struct Target {
  Vec3f point;
  Vec3f normal = Vec3f::Zero();  // of the face the point is on
  float radius = -1.0f;          // >= 0: point is a sphere centre
};

std::vector<Target> Targets(const ShapeList& shapes, RandomScene& r) {
  std::vector<Target> targets;
  for (const auto& s : shapes) {
    if (const auto* sp = dynamic_cast<const Sphere*>(s.get())) {
      targets.push_back({sp->position, Vec3f::Zero(), sp->radius});
      continue;
    }
    std::vector<Vec3f> c;
    if (const auto* t = dynamic_cast<const Triangle*>(s.get())) {
      c = {t->p0, t->p1, t->p2};
    } else if (const auto* q = dynamic_cast<const Rectangle*>(s.get())) {
      c = {q->p0, q->p1, q->p2, q->p3};
    }
    const Vec3f n = (c[1] - c[0]).cross(c[2] - c[0]).normalized();
    for (size_t i = 0; i < c.size(); ++i) {
      const Vec3f& a = c[i];
      const Vec3f& b = c[(i + 1) % c.size()];
      targets.push_back({a, n});
      targets.push_back({a + (b - a) * r.Uniform(0.0f, 1.0f), n});
    }
  }
  return targets;
}

// A ray that hits the scene's edges, rims and surfaces at every angle,
// grazing ones included.
void PickRay(BothSearches& both, const std::vector<Target>& targets,
             RandomScene& r, Vec3f& orig, Vec3f& dir) {
  orig = r.Chance(0.3) ? Vec3f(Vec3f::Zero()) : Vec3f(r.Point() + r.Offset(10.0f));
  const Target& t = targets[r.Int(0, static_cast<int>(targets.size()) - 1)];
  Vec3f aim = t.point;
  if (t.radius >= 0.0f) {
    // On the rim: perpendicular to the line of sight through the centre.
    const Vec3f side = (t.point - orig).cross(r.Offset(1.0f)).normalized();
    aim = t.point + side * (t.radius * (1.0f + r.Uniform(-1e-4f, 1e-4f)));
  }
  switch (r.Int(0, 3)) {
    case 0:  // a tiny step off the aim
      aim += r.Offset(1e-5f);
      break;
    case 1: {  // start on a surface, as secondary rays do
      Vec3f hit, n;
      Material m;
      if (both.plain->SceneIntersect(orig, (aim - orig).normalized(), hit, n, m)) {
        orig = hit + n * (r.Chance(0.5) ? 0.001f : -0.001f);
        aim = r.Point();
      }
      break;
    }
    case 2:
      // Skim the face aimed at, 1e-3 to 0.1 radians off its plane. Nearer
      // the plane the float test's own rounding decides (a tilted face
      // "hit" by a ray lying in its plane reports a distance that is pure
      // rounding), which no box can follow.
      if (t.normal.squaredNorm() > 0.5f) {
        Vec3f along = r.Offset(1.0f);
        along = (along - t.normal * t.normal.dot(along)).normalized();
        const float distance = r.Uniform(1.0f, 20.0f);
        orig = t.point + along * distance +
               t.normal * (distance * r.LogUniform(1e-3f, 0.1f) *
                           (r.Chance(0.5) ? 1.0f : -1.0f));
      }
      break;
    default:
      break;
  }
  dir = (aim - orig).normalized();
}

TEST(BvhTest, SingleRaysAnswerLikeThePlainSearch) {
  int hits = 0, rays = 0, answered = 0;
  for (uint32_t seed = 1; seed <= 60; ++seed) {
    SCOPED_TRACE("scene seed " + std::to_string(seed));
    RandomScene r(seed);
    std::vector<Light> lights = r.Lights();
    const ShapeList shapes = r.Shapes();
    BothSearches both(shapes, std::move(lights), r.Chance(0.5));
    ASSERT_TRUE(both.bvh.BuiltFor(both.shapes));
    const std::vector<Target> targets = Targets(both.shapes, r);
    for (int k = 0; k < 4000 && !HasFailure(); ++k) {
      Vec3f orig, dir;
      PickRay(both, targets, r, orig, dir);
      ++rays;
      if (ExpectSameAnswer(both, orig, dir)) ++hits;
      float d;
      uint32_t i;
      if (both.bvh.Nearest(both.shapes, orig, dir, 1000.0f, d, i) !=
          Bvh::Answer::kCannotAnswer) {
        ++answered;
      }
    }
    if (HasFailure()) break;
  }
  // The rays must mostly hit something, and the tree (not its fallback)
  // must answer them, or the comparison proves little.
  EXPECT_GT(hits, rays / 4);
  EXPECT_GT(answered, rays * 9 / 10);
}

TEST(BvhTest, AxisDirectionsWithSignedZerosAnswerLikeThePlainSearch) {
  RandomScene r(7);
  std::vector<Light> lights = r.Lights();
  ShapeList shapes = r.Shapes();
  for (int k = 0; k < 4; ++k) r.AddMesh(shapes);
  BothSearches both(shapes, std::move(lights), true);
  int hits = 0;
  for (int k = 0; k < 3000; ++k) {
    const int axis = r.Int(0, 2);
    Vec3f dir;
    for (int a = 0; a < 3; ++a) dir[a] = r.Chance(0.5) ? 0.0f : -0.0f;
    dir[axis] = r.Chance(0.5) ? 1.0f : -1.0f;
    // Origins on the corners' coordinates put rays exactly in the planes
    // of faces and boxes.
    Vec3f orig = r.Point();
    if (r.Chance(0.5)) {
      const auto* t = dynamic_cast<const Triangle*>(
          both.shapes[r.Int(0, static_cast<int>(both.shapes.size()) - 1)].get());
      if (t != nullptr) orig[(axis + 1) % 3] = t->p0[(axis + 1) % 3];
    }
    if (ExpectSameAnswer(both, orig, dir)) ++hits;
    if (HasFailure()) return;
  }
  EXPECT_GT(hits, 100);
}

TEST(BvhTest, RaysOutsideTheTreeFallBackToThePlainSearch) {
  RandomScene r(3);
  std::vector<Light> lights = r.Lights();
  ShapeList shapes = r.Shapes();
  auto both = std::make_unique<BothSearches>(shapes, lights, false);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const Vec3f toward = Vec3f(0.1f, 0.2f, -1.0f).normalized();
  const std::vector<std::pair<Vec3f, Vec3f>> rays = {
      {Vec3f(0.0f, 0.0f, 1e6f), toward},            // far away
      {Vec3f(nan, 0.0f, 0.0f), toward},             // NaN origin
      {Vec3f::Zero(), Vec3f(nan, 0.0f, -1.0f)},     // NaN direction
      {Vec3f::Zero(), Vec3f::Zero()},               // no direction
      {Vec3f::Zero(), Vec3f(0.0f, 0.0f, -3.0f)},    // not unit length
  };
  for (const auto& ray : rays) {
    float d;
    uint32_t i;
    EXPECT_EQ(both->bvh.Nearest(both->shapes, ray.first, ray.second, 1000.0f, d, i),
              Bvh::Answer::kCannotAnswer);
    ExpectSameAnswer(*both, ray.first, ray.second);
  }
  // A sphere around the camera is hit by a ray without direction (at the
  // distance of its radius), which only the fallback reproduces.
  shapes.push_back(
      std::make_unique<Sphere>(Vec3f(0.5f, 0.0f, 0.0f), Presets()[0], 2.0f));
  both = std::make_unique<BothSearches>(shapes, lights, false);
  EXPECT_TRUE(ExpectSameAnswer(*both, Vec3f::Zero(), Vec3f::Zero()));
}

// Corners on one line: rounding alone can make the float test report hits
// anywhere along a ray, so such a triangle cannot sit in a box. A triangle
// too small for its det ever to reach the threshold is never hit.
TEST(BvhTest, ThinTrianglesAnswerLikeThePlainSearch) {
  RandomScene r(11);
  std::vector<Light> lights = r.Lights();
  ShapeList shapes;
  const Material m = Presets()[0];
  for (int k = 0; k < 40; ++k) {
    const Vec3f a = r.Point(), b = a + r.Offset(8.0f);
    shapes.push_back(std::make_unique<Triangle>(a, b, a + (b - a) * 3.0f, m));
    const Vec3f c = r.Point(), d = c + r.Offset(1e-3f);
    shapes.push_back(std::make_unique<Triangle>(c, d, c + (d - c) * 0.5f, m));
    r.AddTriangle(shapes);
  }
  BothSearches both(shapes, std::move(lights), false);
  EXPECT_GT(both.bvh.stats().always, 0u);
  EXPECT_GT(both.bvh.stats().never, 0u);
  const std::vector<Target> targets = Targets(both.shapes, r);
  for (int k = 0; k < 20000 && !HasFailure(); ++k) {
    Vec3f orig, dir;
    PickRay(both, targets, r, orig, dir);
    ExpectSameAnswer(both, orig, dir);
  }
}

// Passes every question on to the tree and counts the nearest-hit ones.
class CountingSearch : public Search {
 public:
  explicit CountingSearch(std::unique_ptr<Search> inner)
      : inner_(std::move(inner)) {}
  Bounds GetBounds() const override { return inner_->GetBounds(); }
  bool Nearest(const Vec3f& orig, const Vec3f& dir, float limit, float& dist,
               uint32_t& index) const override {
    ++queries;
    return inner_->Nearest(orig, dir, limit, dist, index);
  }
  bool AnyHit(const Vec3f& orig, const Vec3f& dir,
              float limit) const override {
    return inner_->AnyHit(orig, dir, limit);
  }
  Vec3f Normal(uint32_t index, const Vec3f& point) const override {
    return inner_->Normal(index, point);
  }
  const Material& ShapeMaterial(uint32_t index) const override {
    return inner_->ShapeMaterial(index);
  }
  size_t size() const override { return inner_->size(); }
  mutable std::atomic<uint64_t> queries{0};

 private:
  std::unique_ptr<Search> inner_;
};

TEST(BvhTest, QueriesOfEveryThreadReachTheSearch) {
  // The 1 x 1 worked example: the camera ray, the reflected ray (albedo[2]
  // of ivory is 0.15) and one shadow ray.
  ShapeList shapes;
  shapes.push_back(std::make_unique<Sphere>(Vec3f(0.0f, 0.0f, -16.0f),
                                            Presets()[Scene::ivory], 2.0f));
  CountingSearch search(
      MakeTreeSearch(std::move(shapes), Vec3f::Zero(), false, 1));
  RenderSettings settings;
  settings.width = 1;
  settings.height = 1;
  settings.lights = {{Vec3f::Zero(), 1.5f}};
  uint8_t pixel[3];
  RenderOptions options;
  options.threads = 2;
  RenderPixels(settings, search, options, pixel);
  EXPECT_EQ(search.queries.load(), 3u);
  EXPECT_EQ(pixel[0], 217);
}

// Renders with both searches and compares every byte.
void ExpectSamePicture(const ShapeList& shapes, const std::vector<Light>& lights,
                       bool checkerboard, int width, int height,
                       float ambient = 0.05f) {
  std::vector<uint8_t> pictures[2];
  const SearchKind kinds[2] = {SearchKind::kPlain, SearchKind::kTree};
  for (int k = 0; k < 2; ++k) {
    LoadedScene scene;
    scene.settings.width = width;
    scene.settings.height = height;
    scene.settings.lights = lights;
    scene.settings.show_checkerboard = checkerboard;
    scene.settings.ambient_light = ambient;
    scene.shapes = CopyShapes(shapes);
    pictures[k].resize(static_cast<size_t>(width) * height * 3);
    RenderOptions options;
    options.search = kinds[k];
    RenderPixels(std::move(scene), options, pictures[k].data());
  }
  const auto& a = pictures[0];
  const auto& b = pictures[1];
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i] != b[i]) {
      FAIL() << "row " << i / (width * 3) << " byte " << i % (width * 3)
             << ": plain " << int{a[i]} << ", tree " << int{b[i]};
    }
  }
}

TEST(BvhTest, RandomScenesRenderTheSameBytes) {
  for (uint32_t seed = 100; seed < 140; ++seed) {
    SCOPED_TRACE("scene seed " + std::to_string(seed));
    RandomScene r(seed);
    const ShapeList shapes = r.Shapes();
    const std::vector<Light> lights = r.Lights();
    // Odd sizes put a row and a column of camera rays exactly on the axes.
    const int width = r.Chance(0.5) ? 48 : 47;
    const int height = r.Chance(0.5) ? 36 : 35;
    ExpectSamePicture(shapes, lights, r.Chance(0.6), width, height);
    if (HasFailure()) break;
  }
}

// The scenes shipped in examples/, at a reduced size; they name their
// meshes relative to that folder.
TEST(BvhTest, ShippedScenesRenderTheSameBytes) {
  const std::filesystem::path examples = GLIMRA_SOURCE_DIR "/examples";
  // The showcase's glass and mirrors make the plain search slow: smaller.
  const std::pair<const char*, int> scenes[] = {{"example.textproto", 4},
                                                {"showcase.textproto", 8}};
  for (const auto& [name, shrink] : scenes) {
    SCOPED_TRACE(name);
    Scene scene;
    ParseSceneLenient(
        ReadWholeFile((examples / name).string(), InputKind::kScene), &scene);
    LoadOptions options;
    options.base_dir = examples.string();
    options.ambient_light =
        scene.has_ambient_light() ? scene.ambient_light() : 0.05f;
    const LoadedScene loaded = LoadScene(scene, options);
    ExpectSamePicture(loaded.shapes, loaded.settings.lights,
                      loaded.settings.show_checkerboard,
                      loaded.settings.width / shrink,
                      loaded.settings.height / shrink,
                      loaded.settings.ambient_light);
  }
}

}  // namespace
}  // namespace glimra
