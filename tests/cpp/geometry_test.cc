// Vectors, optics and shape intersection, with the exact float values the
// single-precision steps give.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "glimra/shapes.h"
#include "glimra/vec.h"

namespace glimra {
namespace {

void ExpectVec(const Vec3f& got, const Vec3f& want) {
  EXPECT_FLOAT_EQ(got.x(), want.x());
  EXPECT_FLOAT_EQ(got.y(), want.y());
  EXPECT_FLOAT_EQ(got.z(), want.z());
}

// Bit-exact comparison where the steps decide the last place.
void ExpectSame(const Vec3f& got, const Vec3f& want) {
  EXPECT_EQ(got.x(), want.x());
  EXPECT_EQ(got.y(), want.y());
  EXPECT_EQ(got.z(), want.z());
}

TEST(VectorMath, DotAddsYAndZFirst) {
  // x + (y + z) keeps the x term; (x + y) + z would lose it to rounding.
  const Vec3f a(1.0f, 1e8f, -1e8f);
  const Vec3f b(1.0f, 1.0f, 1.0f);
  EXPECT_EQ(a.dot(b), 1.0f);
  EXPECT_EQ(a.squaredNorm(), 1.0f + (1e16f + 1e16f));
}

TEST(VectorMath, Normalize) {
  Vec3f zero = Vec3f::Zero();
  zero.normalize();
  ExpectSame(zero, Vec3f::Zero());
  ExpectSame(Vec3f(3, 0, 4).normalized(), Vec3f(0.6f, 0.0f, 0.8f));
  const Vec3f nan(std::nanf(""), 1.0f, 0.0f);
  const Vec3f n = nan.normalized();
  EXPECT_TRUE(std::isnan(n.x()));
  EXPECT_EQ(n.y(), 1.0f);
}

TEST(VectorMath, Reflect) {
  ExpectSame(Reflect(Vec3f(1, -1, 0), Vec3f(0, 1, 0)), Vec3f(1, 1, 0));
}

TEST(VectorMath, Refract) {
  struct Case {
    Vec3f dir, normal;
    float eta;
    Vec3f want;
  };
  const Case cases[] = {
      // Normal incidence, entering.
      {Vec3f(0, 0, -1), Vec3f(0, 0, 1), 1.5f, Vec3f(0, 0, -1)},
      // The sine shrinks from 0.6 to 0.4; the steps give x = 0.40000004.
      {Vec3f(0.6f, 0, -0.8f), Vec3f(0, 0, 1), 1.5f,
       Vec3f(0.40000004f, 0, -0.9165152f)},
      // Leaving glass beyond the critical angle: total internal reflection.
      {Vec3f(0.8f, 0, 0.6f), Vec3f(0, 0, 1), 1.5f, Vec3f(1, 0, 0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.dir.transpose());
    const Vec3f got = Refract(c.dir, c.normal, c.eta);
    EXPECT_EQ(got.x(), c.want.x());
    EXPECT_EQ(got.y(), c.want.y());
    EXPECT_FLOAT_EQ(got.z(), c.want.z());
  }
}

TEST(VectorMath, RefractClampsAndSurvivesNaN) {
  // A dot product a hair above 1 is clamped; the ray leaves straight out.
  const Vec3f out = Refract(Vec3f(0, 0, 1.0000001f), Vec3f(0, 0, 1), 1.5f);
  EXPECT_EQ(out.x(), 0.0f);
  EXPECT_GT(out.z(), 0.0f);
  const Vec3f nan = Refract(Vec3f(std::nanf(""), 0, 0), Vec3f(0, 0, 1), 1.5f);
  EXPECT_TRUE(std::isnan(nan.x()));
}

const Material kIvory(Vec3f(100, 100, 75), Vec4f(0.6f, 0.3f, 0.15f, 0.0f),
                      50, 1.0f);

TEST(Shapes, Sphere) {
  const Sphere sphere(Vec3f(0, 0, -16), kIvory, 2.0f);
  float t = -1.0f;
  ASSERT_TRUE(sphere.RayIntersect(Vec3f(0, 0, 0), Vec3f(0, 0, -1), t));
  EXPECT_EQ(t, 14.0f);
  ExpectSame(sphere.GetNormal(Vec3f(0, 0, -14)), Vec3f(0, 0, 1));
  // From inside: the far side.
  ASSERT_TRUE(sphere.RayIntersect(Vec3f(0, 0, -16), Vec3f(0, 0, -1), t));
  EXPECT_EQ(t, 2.0f);
  // Behind the origin, and sideways: misses.
  EXPECT_FALSE(sphere.RayIntersect(Vec3f(0, 0, -30), Vec3f(0, 0, -1), t));
  EXPECT_FALSE(sphere.RayIntersect(Vec3f(5, 0, 0), Vec3f(0, 0, -1), t));
  // A negative radius acts like its absolute value; a touching ray hits.
  const Sphere negative(Vec3f(0, 0, -16), kIvory, -2.0f);
  EXPECT_TRUE(negative.RayIntersect(Vec3f(0, 0, 0), Vec3f(0, 0, -1), t));
  EXPECT_TRUE(sphere.RayIntersect(Vec3f(2, 0, 0), Vec3f(0, 0, -1), t));
  EXPECT_EQ(t, 16.0f);
  EXPECT_EQ(sphere.kind, ShapeKind::kSphere);
}

TEST(Shapes, TriangleHitsAndMisses) {
  const Triangle tri(Vec3f(0, 0, -5), Vec3f(1, 0, -5), Vec3f(0, 1, -5),
                     kIvory);
  struct Case {
    Vec3f orig, dir;
    bool hit;
    float t;
  };
  const Case cases[] = {
      {Vec3f(0.25f, 0.25f, 0), Vec3f(0, 0, -1), true, 5.0f},
      {Vec3f(0.25f, 0.25f, -10), Vec3f(0, 0, 1), true, 5.0f},  // back side
      {Vec3f(0, 0.5f, 0), Vec3f(0, 0, -1), true, 5.0f},        // on an edge
      {Vec3f(0, 0, 0), Vec3f(0, 0, -1), true, 5.0f},           // on a corner
      {Vec3f(-1, 0.25f, -5), Vec3f(1, 0, 0), false, 0.0f},     // in plane
      {Vec3f(0.75f, 0.75f, 0), Vec3f(0, 0, -1), false, 0.0f},  // outside
      {Vec3f(0.25f, 0.25f, -5), Vec3f(0, 0, -1), false, 0.0f},  // starts on it
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.orig.transpose());
    float t = 0.0f;
    EXPECT_EQ(tri.RayIntersect(c.orig, c.dir, t), c.hit);
    if (c.hit) EXPECT_EQ(t, c.t);
  }
  EXPECT_EQ(tri.kind, ShapeKind::kTriangle);
}

TEST(Shapes, FlatNormalMirrorsNegativeZOnly) {
  ExpectVec(Triangle(Vec3f(0, 0, 0), Vec3f(0, 1, 0), Vec3f(0.8f, 0, 0.6f),
                     kIvory)
                .GetNormal(Vec3f::Zero()),
            Vec3f(0.6f, 0, 0.8f));
  ExpectSame(Triangle(Vec3f(0, 0, 0), Vec3f(1, 0, 0), Vec3f(0, 1, 0), kIvory)
                 .GetNormal(Vec3f::Zero()),
             Vec3f(0, 0, 1));
  ExpectSame(Triangle(Vec3f(0, 0, 0), Vec3f(0, 1, 0), Vec3f(1, 0, 0), kIvory)
                 .GetNormal(Vec3f::Zero()),
             Vec3f(0, 0, 1));
  // Collinear corners: the zero vector.
  ExpectSame(Triangle(Vec3f(0, 0, 0), Vec3f(1, 1, 1), Vec3f(2, 2, 2), kIvory)
                 .GetNormal(Vec3f::Zero()),
             Vec3f(0, 0, 0));
}

TEST(Shapes, Rectangle) {
  const Rectangle rect(Vec3f(-1, -1, -5), Vec3f(1, -1, -5), Vec3f(1, 1, -5),
                       Vec3f(-1, 1, -5), kIvory);
  float t1 = 0, t2 = 0;
  EXPECT_TRUE(rect.RayIntersect(Vec3f::Zero(),
                                Vec3f(0.5f, -0.2f, -5).normalized(), t1));
  EXPECT_TRUE(rect.RayIntersect(Vec3f::Zero(),
                                Vec3f(-0.5f, 0.2f, -5).normalized(), t2));
  EXPECT_FLOAT_EQ(t1, Vec3f(0.5f, -0.2f, -5).norm());
  EXPECT_FLOAT_EQ(t2, Vec3f(-0.5f, 0.2f, -5).norm());
  ExpectSame(rect.GetNormal(Vec3f::Zero()), Vec3f(0, 0, 1));
  float miss = 7.0f;
  EXPECT_FALSE(rect.RayIntersect(Vec3f(5, 5, 0), Vec3f(0, 0, -1), miss));
  EXPECT_EQ(rect.kind, ShapeKind::kRectangle);
}

TEST(Shapes, RectangleWithCollinearFirstCornersHitsThroughSecondTriangle) {
  // p0, p1, p2 on a line: that triangle is degenerate, (p0, p3, p2) is not.
  const Rectangle rect(Vec3f(0, 0, -5), Vec3f(1, 0, -5), Vec3f(2, 0, -5),
                       Vec3f(1, 1, -5), kIvory);
  float t = 0;
  EXPECT_TRUE(rect.RayIntersect(Vec3f(1, 0.5f, 0), Vec3f(0, 0, -1), t));
  EXPECT_EQ(t, 5.0f);
  ExpectSame(rect.GetNormal(Vec3f::Zero()), Vec3f(0, 0, 0));
}

TEST(Shapes, NonCoplanarRectangleStopsAtFirstTriangle) {
  // (p0, p1, p2) lies at z = -10, (p0, p3, p2) bends toward the camera; a
  // ray through both reports the first although the second is nearer.
  const Rectangle rect(Vec3f(-1, -1, -10), Vec3f(1, -1, -10), Vec3f(1, 1, -10),
                       Vec3f(-1, 1, -2), kIvory);
  float t = 0;
  ASSERT_TRUE(rect.RayIntersect(Vec3f(0.2f, -0.2f, 0), Vec3f(0, 0, -1), t));
  EXPECT_EQ(t, 10.0f);
}

}  // namespace
}  // namespace glimra
