// Each four-wide test must copy its scalar test operation for operation:
// a lane hits exactly when the scalar test hits, at the same distance to
// the bit. Checked on random shapes and rays and on the edge cases where a
// single reordered operation would show: borders and corners, rays in the
// plane, hits at distance 0, tangents, empty lanes.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "glimra/intersect.h"

namespace glimra {
namespace {

bool SameBits(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }

struct Ray {
  Vec3f orig, dir;
};

Ray4 Spread(const Ray& r) {
  Ray4 ray;
  for (int a = 0; a < 3; ++a) {
    ray.o[a] = simd4::Set1(r.orig[a]);
    ray.d[a] = simd4::Set1(r.dir[a]);
  }
  return ray;
}

// Each lane of a four-wide test against the scalar test of that lane
// (scalar(lane, t) -> hit): the same hits and, bit for bit, the same
// distances. Returns the hits.
template <typename Scalar>
int ExpectLanesAgree(int mask, simd4::Float4 t4, const Scalar& scalar) {
  int hits = 0;
  for (int l = 0; l < 4; ++l) {
    float t1 = 0.0f;
    const bool hit = scalar(l, t1);
    EXPECT_EQ(hit, ((mask >> l) & 1) != 0) << "lane " << l;
    if (hit) {
      ++hits;
      EXPECT_TRUE(SameBits(t1, simd4::Lane(t4, l)))
          << "lane " << l << ": " << t1 << " against " << simd4::Lane(t4, l);
    }
  }
  return hits;
}

struct Tri {
  Vec3f p0, p1, p2;
};

// Tests four triangles at once and each alone; returns the hits.
int ExpectTrianglesAgree(const Tri (&t)[4], const Ray& r) {
  alignas(16) float p0[3][4], e1[3][4], e2[3][4];
  for (int l = 0; l < 4; ++l) {
    const Vec3f a = t[l].p1 - t[l].p0, b = t[l].p2 - t[l].p0;
    for (int k = 0; k < 3; ++k) {
      p0[k][l] = t[l].p0[k];
      e1[k][l] = a[k];
      e2[k][l] = b[k];
    }
  }
  simd4::Float4 t4 = simd4::Zero();
  const int mask = TriangleIntersect4(p0, e1, e2, Spread(r), t4);
  return ExpectLanesAgree(mask, t4, [&](int l, float& t1) {
    return TriangleIntersect(t[l].p0, t[l].p1, t[l].p2, r.orig, r.dir, t1);
  });
}

int ExpectSpheresAgree(const Vec3f (&center)[4], const float (&radius)[4],
                       const Ray& r) {
  alignas(16) float c[3][4], rad[4];
  for (int l = 0; l < 4; ++l) {
    for (int k = 0; k < 3; ++k) c[k][l] = center[l][k];
    rad[l] = radius[l];
  }
  simd4::Float4 t4 = simd4::Zero();
  const int mask = SphereIntersect4(c, rad, Spread(r), t4);
  return ExpectLanesAgree(mask, t4, [&](int l, float& t1) {
    return SphereIntersect(center[l], radius[l], r.orig, r.dir, t1);
  });
}

TEST(IntersectTest, TriangleLanesMatchTheScalarTestOnEdgeCases) {
  const Tri unit{Vec3f(0, 0, -5), Vec3f(1, 0, -5), Vec3f(0, 1, -5)};
  const Tri tilted{Vec3f(-1, -1, -4), Vec3f(2, -1, -7), Vec3f(0, 2, -5)};
  const Tri line{Vec3f(0, 0, -5), Vec3f(1, 1, -5), Vec3f(2, 2, -5)};
  const Tri point{Vec3f(0, 0, -5), Vec3f(0, 0, -5), Vec3f(0, 0, -5)};
  const Tri tiny{Vec3f(0, 0, -5), Vec3f(3e-4f, 0, -5), Vec3f(0, 3e-4f, -5)};
  const Tri empty{Vec3f::Zero(), Vec3f::Zero(), Vec3f::Zero()};  // unused lane
  const Tri sets[][4] = {{unit, tilted, line, point}, {tiny, unit, empty, tilted}};
  const Vec3f down(0, 0, -1);
  const struct {
    const char* what;
    Ray ray;
  } cases[] = {
      {"inside", {Vec3f(0.25f, 0.25f, 0), down}},
      {"back side", {Vec3f(0.25f, 0.25f, -10), Vec3f(0, 0, 1)}},
      {"on an edge", {Vec3f(0, 0.5f, 0), down}},
      {"on the long edge", {Vec3f(0.5f, 0.5f, 0), down}},
      {"on a corner", {Vec3f(1, 0, 0), down}},
      {"just outside a corner", {Vec3f(std::nextafter(1.0f, 2.0f), 0, 0), down}},
      {"in the plane", {Vec3f(-1, 0.25f, -5), Vec3f(1, 0, 0)}},
      {"starts on it: t exactly 0", {Vec3f(0.25f, 0.25f, -5), down}},
      {"t at the epsilon", {Vec3f(0.25f, 0.25f, -5 + 1e-7f), down}},
      {"diagonal", {Vec3f::Zero(), Vec3f(0.1f, 0.1f, -1).normalized()}},
      {"NaN direction",
       {Vec3f::Zero(), Vec3f(std::numeric_limits<float>::quiet_NaN(), 0, -1)}},
      {"no direction", {Vec3f(0.25f, 0.25f, 0), Vec3f::Zero()}},
  };
  int hits = 0;
  for (const auto& set : sets) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.what);
      hits += ExpectTrianglesAgree(set, c.ray);
    }
  }
  EXPECT_GT(hits, 10);
}

TEST(IntersectTest, TriangleLanesMatchTheScalarTestOnRandomInputs) {
  std::mt19937 rng(42);
  auto uniform = [&](float a, float b) {
    return std::uniform_real_distribution<float>(a, b)(rng);
  };
  auto point = [&](float s) {
    return Vec3f(uniform(-s, s), uniform(-s, s), uniform(-s, s));
  };
  int hits = 0;
  for (int k = 0; k < 20000 && !HasFailure(); ++k) {
    Tri t[4];
    for (Tri& tri : t) {
      const float size = std::exp(uniform(-8.0f, 3.0f));
      tri.p0 = point(5.0f);
      tri.p1 = tri.p0 + point(size);
      tri.p2 = tri.p0 + point(size);
      if (uniform(0, 1) < 0.1f) tri.p2 = tri.p0 + (tri.p1 - tri.p0) * 2.0f;
    }
    // Aimed at a corner, an edge or the inside of one of them, from the
    // plane of another now and then.
    const Tri& aim = t[k % 4];
    const float u = uniform(0, 1), v = uniform(0, 1 - u);
    Vec3f at = aim.p0 + (aim.p1 - aim.p0) * u + (aim.p2 - aim.p0) * v;
    if (k % 7 == 0) at = aim.p1;
    if (k % 11 == 0) at = aim.p0 + (aim.p2 - aim.p0) * u;
    Vec3f orig = point(20.0f);
    if (k % 13 == 0) orig = t[(k + 1) % 4].p0;  // t exactly 0 for that one
    Ray r{orig, (at - orig).normalized()};
    if (k % 17 == 0) {  // along an edge, in the triangle's plane
      r.dir = (aim.p1 - aim.p0).normalized();
      r.orig = aim.p0 - r.dir;
    }
    hits += ExpectTrianglesAgree(t, r);
  }
  EXPECT_GT(hits, 5000);
}

TEST(IntersectTest, SphereLanesMatchTheScalarTest) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const Vec3f centers[4] = {Vec3f(0, 0, -16), Vec3f(2, 0, -16),
                            Vec3f(0, 0, -30), Vec3f(nan, nan, nan)};
  const float radii[4] = {2.0f, -2.0f, 1e-3f, 1.0f};
  const Vec3f down(0, 0, -1);
  const struct {
    const char* what;
    Ray ray;
  } cases[] = {
      {"through the centres", {Vec3f::Zero(), down}},
      {"tangent", {Vec3f(2, 0, 0), down}},
      {"from inside", {Vec3f(0, 0, -16), down}},
      {"on the surface: t exactly 0", {Vec3f(0, 0, -14), down}},
      {"on the far surface", {Vec3f(0, 0, -18), down}},
      {"behind", {Vec3f(0, 0, -40), down}},
      {"sideways", {Vec3f(5, 0, 0), down}},
      {"no direction", {Vec3f(0, 0, -15), Vec3f::Zero()}},
  };
  int hits = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    hits += ExpectSpheresAgree(centers, radii, c.ray);
  }
  EXPECT_GT(hits, 5);

  std::mt19937 rng(7);
  auto uniform = [&](float a, float b) {
    return std::uniform_real_distribution<float>(a, b)(rng);
  };
  int random_hits = 0;
  for (int k = 0; k < 20000 && !HasFailure(); ++k) {
    Vec3f c[4];
    float r[4];
    for (int l = 0; l < 4; ++l) {
      c[l] = Vec3f(uniform(-10, 10), uniform(-10, 10), uniform(-40, -2));
      r[l] = std::exp(uniform(-6.0f, 2.0f)) * (uniform(0, 1) < 0.1f ? -1 : 1);
    }
    const Vec3f orig(uniform(-3, 3), uniform(-3, 3), uniform(-3, 3));
    // Aimed at one of them, its rim now and then.
    const int l = k % 4;
    Vec3f at = c[l];
    if (k % 3 == 0) {
      const Vec3f side =
          (c[l] - orig).cross(Vec3f(uniform(-1, 1), 1, 0)).normalized();
      at += side * std::fabs(r[l]);
    }
    random_hits += ExpectSpheresAgree(c, r, {orig, (at - orig).normalized()});
  }
  EXPECT_GT(random_hits, 10000);
}

}  // namespace
}  // namespace glimra
