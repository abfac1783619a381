// The tree must answer exactly what testing every shape in list order
// answers: for every ray and limit the same result, and after a hit the
// same distance, shape, normal and material, to the bit. The two searches
// are built over copies of the same random shapes and asked directly.
#include <gtest/gtest.h>
#include <algorithm>

#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "glimra/bvh.h"
#include "glimra/cylinder.h"
#include "glimra/intersect.h"
#include "glimra/search.h"
#include "random_scene.h"

namespace glimra {
namespace {

using testing_scenes::CopyShapes;
using testing_scenes::RandomScene;

// The largest limit the render asks for: just below the largest float.
const float kNoLimit = std::nextafter(FLT_MAX, 0.0f);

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

std::string Describe(const Vec3f& v) {
  std::ostringstream s;
  s.precision(9);
  s << "(" << v.x() << ", " << v.y() << ", " << v.z() << ")";
  return s.str();
}

struct Both {
  std::unique_ptr<Search> plain;
  std::unique_ptr<TreeSearch> tree;
};

Both BuildBoth(const ShapeList& shapes, bool floor, unsigned threads = 2,
               TreeWidth width = TreeWidth::kBest) {
  Both b;
  b.plain = MakePlainSearch(CopyShapes(shapes));
  b.tree = std::make_unique<TreeSearch>(CopyShapes(shapes), Vec3f::Zero(),
                                        floor, threads, width);
  return b;
}

// Asks both searches about one ray and limit: Nearest, then AnyHit, which
// must say what Nearest says, and NearestOrAnyWithin. Returns whether the ray hit.
bool ExpectSameAnswer(const Both& s, const Vec3f& orig, const Vec3f& dir,
                      float limit) {
  float d_plain = 0.0f, d_tree = 0.0f;
  uint32_t i_plain = 0, i_tree = 0;
  const bool plain = s.plain->Nearest(orig, dir, limit, d_plain, i_plain);
  const bool tree = s.tree->Nearest(orig, dir, limit, d_tree, i_tree);
  const std::string ray = "ray " + Describe(orig) + " along " + Describe(dir) +
                          " limit " + std::to_string(limit);
  EXPECT_EQ(plain, tree) << ray;
  EXPECT_EQ(s.plain->AnyHit(orig, dir, limit), plain) << ray;
  EXPECT_EQ(s.tree->AnyHit(orig, dir, limit), plain) << ray;
  // Allowed to stop at any hit within a distance: a reported distance
  // beyond it is the nearest hit's own, and none is nearer than that.
  if (plain) {
    for (const float within : {d_plain * 0.5f, d_plain * 2.0f, limit}) {
      const Search* searches[] = {s.plain.get(), s.tree.get()};
      for (const Search* search : searches) {
        float d = 0.0f;
        uint32_t i = 0;
        EXPECT_TRUE(search->NearestOrAnyWithin(orig, dir, limit, within, d, i));
        EXPECT_TRUE(d >= d_plain &&
                    (d <= within || (SameBits(d, d_plain) && i == i_plain)))
            << ray << " within " << within << ": shape " << i << " at " << d;
      }
    }
  }
  if (plain && tree) {
    EXPECT_TRUE(SameBits(d_plain, d_tree) && i_plain == i_tree)
        << ray << ": plain shape " << i_plain << " at " << d_plain
        << ", tree shape " << i_tree << " at " << d_tree;
    const Vec3f hit = orig + dir * d_plain;
    const SurfaceHit h_plain = s.plain->Describe(orig, dir, d_plain, i_plain);
    const SurfaceHit h_tree = s.tree->Describe(orig, dir, d_tree, i_tree);
    EXPECT_TRUE(SameBits(h_plain.u, h_tree.u) && SameBits(h_plain.v, h_tree.v) &&
                h_plain.part == h_tree.part)
        << ray << ": surface parameters differ";
    const Vec3f n_plain = s.plain->ShadingNormal(h_plain, hit);
    const Vec3f n_tree = s.tree->ShadingNormal(h_tree, hit);
    EXPECT_TRUE(SameBits(n_plain, n_tree))
        << ray << ": normal " << Describe(n_plain) << " against "
        << Describe(n_tree);
    EXPECT_TRUE(SameMaterial(s.plain->ShapeMaterial(i_plain),
                             s.tree->ShapeMaterial(i_tree)))
        << ray;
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
    std::vector<Vec3f> c;
    switch (s->kind) {
      case ShapeKind::kSphere: {
        const auto& sp = static_cast<const Sphere&>(*s);
        targets.push_back({sp.position, Vec3f::Zero(), sp.radius});
        continue;
      }
      case ShapeKind::kTriangle: {
        const auto& t = static_cast<const Triangle&>(*s);
        c = {t.p0, t.p1, t.p2};
        break;
      }
      case ShapeKind::kRectangle: {
        const auto& q = static_cast<const Rectangle&>(*s);
        c = {q.p0, q.p1, q.p2, q.p3};
        break;
      }
      case ShapeKind::kGeneric: {
        // A cylinder: points on both rims and the side, and the cap centres.
        const auto& cy = dynamic_cast<const Cylinder&>(*s);
        const Vec3f axis = (cy.top - cy.position).normalized();
        Vec3f across = axis.cross(r.Offset(1.0f));
        across = across.normalized() * cy.radius;
        const float at = r.Uniform(0.0f, 1.0f);
        for (const Vec3f& p : {Vec3f(cy.position + across),
                               Vec3f(cy.top - across),
                               Vec3f(cy.position + (cy.top - cy.position) * at +
                                     across),
                               cy.position, cy.top}) {
          if (p.allFinite()) targets.push_back({p});
        }
        continue;
      }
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
void PickRay(const Search& plain, const std::vector<Target>& targets,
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
    case 1: {  // start just off a surface, as secondary rays do
      float d;
      uint32_t i;
      const Vec3f toward = (aim - orig).normalized();
      if (plain.Nearest(orig, toward, kNoLimit, d, i)) {
        const Vec3f hit = orig + toward * d;
        const Vec3f n = plain.Normal(i, hit);
        orig = hit + n * (r.Chance(0.5) ? kSurfaceOffset : -kSurfaceOffset);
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

// The render asks with no limit, with the distance of a nearer floor, and
// never past 1000 in effect.
float PickLimit(RandomScene& r) {
  switch (r.Int(0, 3)) {
    case 0:
      return kFarAway;
    case 1:
      return r.LogUniform(0.5f, 60.0f);
    default:
      return kNoLimit;
  }
}

// Both node widths: eight-wide (where the processor has them) and the
// four-wide nodes every processor walks.
class TreeWidthTest : public testing::TestWithParam<TreeWidth> {};

INSTANTIATE_TEST_SUITE_P(
    Widths, TreeWidthTest, testing::Values(TreeWidth::kBest, TreeWidth::kFour),
    [](const testing::TestParamInfo<TreeWidth>& info) {
      return info.param == TreeWidth::kBest ? "Best" : "Four";
    });

TEST_P(TreeWidthTest, SingleRaysAnswerLikeThePlainSearch) {
  int hits = 0, rays = 0, answered = 0, wide = 0, several_nodes = 0;
  // Four-wide on every third scene: the plain build (simd_both_ways.sh)
  // walks four-wide nodes through all of them.
  const uint32_t step = GetParam() == TreeWidth::kFour ? 3 : 1;
  for (uint32_t seed = 1; seed <= 60; seed += step) {
    SCOPED_TRACE("scene seed " + std::to_string(seed));
    RandomScene r(seed);
    const ShapeList shapes = r.Shapes();
    const Both s = BuildBoth(shapes, r.Chance(0.5), 2, GetParam());
    ASSERT_EQ(s.tree->size(), shapes.size());
    ASSERT_TRUE(s.tree->stats().usable);
    wide += s.tree->stats().wide_nodes > 0;
    several_nodes += s.tree->stats().nodes > 1;
    const std::vector<Target> targets = Targets(shapes, r);
    for (int k = 0; k < 4000 && !HasFailure(); ++k) {
      Vec3f orig, dir;
      PickRay(*s.plain, targets, r, orig, dir);
      ++rays;
      if (ExpectSameAnswer(s, orig, dir, PickLimit(r))) ++hits;
      if (s.tree->Answers(orig, dir)) ++answered;
    }
    if (HasFailure()) break;
  }
  // The rays must mostly hit something, and the tree (not its fallback)
  // must answer them, or the comparison proves little.
  EXPECT_GT(hits, rays / 4);
  EXPECT_GT(answered, rays * 9 / 10);
  // The width asked for is the one walked: eight-wide wherever the
  // four-wide tree has more than its root.
  if (GetParam() == TreeWidth::kBest && WideTreeNodesSupported()) {
    EXPECT_GT(several_nodes, 40);
    EXPECT_EQ(wide, several_nodes);
  } else {
    EXPECT_EQ(wide, 0);
  }
}

// A handful of shapes: the root is a leaf, or a node whose children are
// all leaves, and the search walks them without its stack.
TEST_P(TreeWidthTest, SmallTreesAnswerLikeThePlainSearch) {
  int leaf_roots = 0, one_node = 0;
  for (uint32_t seed = 1; seed <= 30 && !HasFailure(); ++seed) {
    SCOPED_TRACE("scene seed " + std::to_string(seed));
    RandomScene r(seed);
    ShapeList shapes = r.Shapes();
    shapes.resize(std::min<size_t>(shapes.size(), 1 + seed % 14));
    const Both s = BuildBoth(shapes, r.Chance(0.5), 2, GetParam());
    const TreeStats& stats = s.tree->stats();
    leaf_roots += stats.nodes == 0 && stats.packs > 0;
    one_node += stats.nodes == 1;
    const std::vector<Target> targets = Targets(shapes, r);
    for (int k = 0; k < 1000 && !HasFailure(); ++k) {
      Vec3f orig, dir;
      PickRay(*s.plain, targets, r, orig, dir);
      ExpectSameAnswer(s, orig, dir, PickLimit(r));
    }
  }
  EXPECT_GT(leaf_roots, 2);
  EXPECT_GT(one_node, 5);
}

TEST_P(TreeWidthTest, AxisDirectionsWithSignedZerosAnswerLikeThePlainSearch) {
  RandomScene r(7);
  ShapeList shapes = r.Shapes();
  for (int k = 0; k < 4; ++k) r.AddMesh(shapes);
  const Both s = BuildBoth(shapes, true, 2, GetParam());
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
      const Shape& shape =
          *shapes[r.Int(0, static_cast<int>(shapes.size()) - 1)];
      if (shape.kind == ShapeKind::kTriangle) {
        orig[(axis + 1) % 3] =
            static_cast<const Triangle&>(shape).p0[(axis + 1) % 3];
      }
    }
    if (ExpectSameAnswer(s, orig, dir, kNoLimit)) ++hits;
    if (HasFailure()) return;
  }
  EXPECT_GT(hits, 100);
}

TEST(TreeSearchTest, RaysOutsideTheTreeFallBackToThePlainSearch) {
  RandomScene r(3);
  ShapeList shapes = r.Shapes();
  // A sphere around the origin is hit by a ray without direction (at the
  // distance of its radius), which only the fallback reproduces.
  shapes.push_back(
      std::make_unique<Sphere>(Vec3f(0.5f, 0.0f, 0.0f), Presets()[0], 2.0f));
  const Both s = BuildBoth(shapes, false);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const Vec3f toward = Vec3f(0.1f, 0.2f, -1.0f).normalized();
  const struct {
    const char* what;
    Vec3f orig, dir;
  } rays[] = {
      {"far away", Vec3f(0.0f, 0.0f, 1e6f), toward},
      {"NaN origin", Vec3f(nan, 0.0f, 0.0f), toward},
      {"NaN direction", Vec3f::Zero(), Vec3f(nan, 0.0f, -1.0f)},
      {"no direction", Vec3f::Zero(), Vec3f::Zero()},
      {"not unit length", Vec3f::Zero(), Vec3f(0.0f, 0.0f, -3.0f)},
  };
  for (const auto& ray : rays) {
    SCOPED_TRACE(ray.what);
    EXPECT_FALSE(s.tree->Answers(ray.orig, ray.dir));
    ExpectSameAnswer(s, ray.orig, ray.dir, kNoLimit);
  }
  EXPECT_TRUE(ExpectSameAnswer(s, Vec3f::Zero(), Vec3f::Zero(), kNoLimit));
}

// Corners on one line: rounding alone can make the float test report hits
// anywhere along a ray, so such a triangle cannot sit in a box. A triangle
// too small for its det ever to reach the threshold is never hit.
TEST(TreeSearchTest, ThinTrianglesAnswerLikeThePlainSearch) {
  RandomScene r(11);
  ShapeList shapes;
  const Material m = Presets()[0];
  for (int k = 0; k < 40; ++k) {
    const Vec3f a = r.Point(), b = a + r.Offset(8.0f);
    shapes.push_back(std::make_unique<Triangle>(a, b, a + (b - a) * 3.0f, m));
    const Vec3f c = r.Point(), d = c + r.Offset(1e-3f);
    shapes.push_back(std::make_unique<Triangle>(c, d, c + (d - c) * 0.5f, m));
    r.AddTriangle(shapes);
  }
  const Both s = BuildBoth(shapes, false);
  EXPECT_GT(s.tree->stats().always, 0u);
  EXPECT_GT(s.tree->stats().never, 0u);
  const std::vector<Target> targets = Targets(shapes, r);
  for (int k = 0; k < 20000 && !HasFailure(); ++k) {
    Vec3f orig, dir;
    PickRay(*s.plain, targets, r, orig, dir);
    ExpectSameAnswer(s, orig, dir, PickLimit(r));
  }
}

// A hit exactly at the limit counts, one a float beyond it does not, in
// both searches and for every kind of shape (a rectangle through its
// second triangle too).
TEST(TreeSearchTest, HitsAtTheLimitCountAndBeyondItDoNot) {
  const Material m = Presets()[0];
  ShapeList shapes;
  shapes.push_back(std::make_unique<Sphere>(Vec3f(0, 0, -10), m, 1.0f));
  shapes.push_back(std::make_unique<Triangle>(
      Vec3f(2, -1, -7), Vec3f(4, -1, -7.5f), Vec3f(3, 1, -7.25f), m));
  shapes.push_back(std::make_unique<Rectangle>(
      Vec3f(-5, -1, -6), Vec3f(-3, -1, -6), Vec3f(-3, 1, -6.5f),
      Vec3f(-5, 1, -6.5f), m));
  const Both s = BuildBoth(shapes, false);
  const struct {
    const char* what;
    Vec3f aim;
    uint32_t shape;
  } rays[] = {
      {"sphere", Vec3f(0.1f, 0.2f, -10), 0},
      {"triangle", Vec3f(3, 0, -7.25f), 1},
      {"rectangle, first triangle", Vec3f(-3.5f, -0.5f, -6.1f), 2},
      {"rectangle, second triangle", Vec3f(-4.5f, 0.5f, -6.4f), 2},
  };
  for (const auto& ray : rays) {
    SCOPED_TRACE(ray.what);
    const Vec3f dir = ray.aim.normalized();
    float d = 0.0f;
    uint32_t i = 0;
    ASSERT_TRUE(s.plain->Nearest(Vec3f::Zero(), dir, kNoLimit, d, i));
    ASSERT_EQ(i, ray.shape);
    const struct {
      float limit;
      bool hit;
    } limits[] = {{d, true},
                  {std::nextafter(d, 0.0f), false},
                  {std::nextafter(d, kNoLimit), true},
                  {0.0f, false}};
    for (const auto& l : limits) {
      EXPECT_EQ(ExpectSameAnswer(s, Vec3f::Zero(), dir, l.limit), l.hit)
          << "limit " << l.limit << " for a hit at " << d;
    }
  }
}

// Shapes at the same distance: the earlier one in the list, whichever
// the tree meets first. The triangles touch the spheres' near point.
TEST(TreeSearchTest, EqualDistancesGoToTheEarlierShape) {
  ShapeList shapes;
  for (int k = 0; k < 40; ++k) {
    const Material& m = Presets()[k % kPresetCount];
    if (k % 2 == 0) {
      shapes.push_back(std::make_unique<Triangle>(
          Vec3f(-1, -1, -8), Vec3f(1, -1, -8), Vec3f(0, 1, -8), m));
    } else {
      shapes.push_back(std::make_unique<Sphere>(Vec3f(0, 0, -10), m, 2.0f));
    }
  }
  const Both s = BuildBoth(shapes, false);
  const struct {
    Vec3f dir;
    uint32_t shape;
    float dist;
  } rays[] = {
      {Vec3f(0, 0, -1), 0, 8.0f},                 // triangles and spheres
      {Vec3f(0.1f, 0.1f, -1).normalized(), 1, 0},  // beside the triangles
  };
  for (const auto& ray : rays) {
    float d;
    uint32_t i;
    ASSERT_TRUE(s.tree->Nearest(Vec3f::Zero(), ray.dir, kNoLimit, d, i));
    EXPECT_EQ(i, ray.shape);
    if (ray.dist != 0) EXPECT_EQ(d, ray.dist);
    ExpectSameAnswer(s, Vec3f::Zero(), ray.dir, kNoLimit);
  }
}

TEST(TreeSearchTest, BoundsHoldEveryShape) {
  const Material m = Presets()[0];
  ShapeList shapes;
  shapes.push_back(std::make_unique<Sphere>(Vec3f(1, 2, -10), m, -1.5f));
  shapes.push_back(std::make_unique<Triangle>(
      Vec3f(-4, 0, -3), Vec3f(0, 5, -3), Vec3f(0, 0, -20), m));
  shapes.push_back(std::make_unique<Rectangle>(
      Vec3f(0, -2, -5), Vec3f(6, -2, -5), Vec3f(6, -2, -6), Vec3f(0, -2, -6), m));
  const Both s = BuildBoth(shapes, false);
  const Search* searches[] = {s.plain.get(), s.tree.get()};
  for (const Search* search : searches) {
    const Bounds b = search->GetBounds();
    EXPECT_EQ(b.lo, Vec3f(-4.0f, -2.0f, -20.0f));
    EXPECT_EQ(b.hi, Vec3f(6.0f, 5.0f, -3.0f));
  }
  const Both none = BuildBoth(ShapeList(), true);
  const Bounds empty = none.tree->GetBounds();
  EXPECT_GT(empty.lo.x(), empty.hi.x());
  EXPECT_FALSE(ExpectSameAnswer(none, Vec3f::Zero(), Vec3f(0, 0, -1), kNoLimit));
}

// A tree over so many shapes that its large subtrees are built on workers
// of their own (also run under the thread sanitizer). Built on one thread
// and on four, it answers like the plain search.
TEST(BvhParallelBuild, AnswersLikeThePlainSearchWhateverTheThreads) {
  // More than four times the size a subtree needs to get a worker of its
  // own, so that the top node has at least one such child whatever the
  // split. Spheres and triangles alternate through a block in view.
  constexpr int kX = 60, kY = 48, kZ = 50;  // 144000 shapes
  const auto& presets = Presets();
  ShapeList shapes;
  for (int i = 0; i < kX; ++i) {
    for (int j = 0; j < kY; ++j) {
      for (int k = 0; k < kZ; ++k) {
        const Vec3f c(i * 0.2f - 6.0f, j * 0.2f - 4.8f, -5.0f - k * 0.3f);
        const Material& m = presets[(i + j + k) % kPresetCount];
        if ((i + j + k) % 2 == 0) {
          shapes.push_back(std::make_unique<Sphere>(c, m, 0.03f));
        } else {
          shapes.push_back(std::make_unique<Triangle>(
              c, c + Vec3f(0.05f, 0, 0), c + Vec3f(0, 0.05f, 0.01f), m));
        }
      }
    }
  }
  // Placement and subtrees on workers give the tree of one thread.
  TreeStats one_thread;
  for (unsigned threads : {1u, 4u}) {
    SCOPED_TRACE(std::to_string(threads) + " threads");
    const Both s = BuildBoth(shapes, false, threads);
    const TreeStats& stats = s.tree->stats();
    EXPECT_EQ(stats.in_tree, shapes.size());
    if (threads == 1) {
      one_thread = stats;
    } else {
      EXPECT_EQ(stats.nodes, one_thread.nodes);
      EXPECT_EQ(stats.packs, one_thread.packs);
      EXPECT_EQ(stats.depth, one_thread.depth);
    }
    int hits = 0;
    for (int a = 0; a < 8; ++a) {
      for (int b = 0; b < 8; ++b) {
        const Vec3f dir =
            Vec3f(a * 0.11f - 0.4f, b * 0.09f - 0.33f, -1.0f).normalized();
        if (ExpectSameAnswer(s, Vec3f::Zero(), dir, kNoLimit)) ++hits;
      }
    }
    EXPECT_GT(hits, 32);  // the rays do reach the block
  }
}

}  // namespace
}  // namespace glimra
