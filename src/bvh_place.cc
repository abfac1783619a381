// Placement and padding of the tree's boxes.
//
// The tree must answer exactly what the float tests answer, yet a float
// test can report a hit a little outside the exact shape: its rounding
// moves a triangle's borders and a sphere's rim by amounts that grow with
// the distance from the ray origin. So every box is padded by many times
// the largest such error for any origin a ray of the scene can have (the
// reach from the origin box, capped where hits stop counting), and a shape
// whose test rounding cannot be bounded that way is not boxed at all but
// tested on every ray.
#include "bvh_place.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#include "glimra/intersect.h"

namespace glimra {
namespace tree {

namespace {

// Unit roundoff of float.
constexpr double kUlp = 0x1p-24;

double MaxAbs(const Vec3f& v) {
  return std::max({std::fabs(static_cast<double>(v.x())),
                   std::fabs(static_cast<double>(v.y())),
                   std::fabs(static_cast<double>(v.z()))});
}

void SetBox(Prim& prim, const double* lo, const double* hi, double pad) {
  for (int k = 0; k < 3; ++k) {
    prim.lo[k] = RoundDown(lo[k] - pad);
    prim.hi[k] = RoundUp(hi[k] + pad);
  }
  prim.unused = 0;
}

// std::nextafter toward +-infinity, without the library call (the boxes of
// a large mesh round six bounds each): the neighbouring bit pattern, away
// from zero or toward it by the sign. f is not NaN.
float NextFloat(float f, bool up) {
  if (f == 0.0f) {
    return up ? std::numeric_limits<float>::denorm_min()
              : -std::numeric_limits<float>::denorm_min();
  }
  uint32_t bits;
  std::memcpy(&bits, &f, sizeof bits);
  if (up == (f > 0.0f)) {
    ++bits;
  } else {
    --bits;
  }
  std::memcpy(&f, &bits, sizeof f);
  return f;
}

}  // namespace

float RoundDown(double v) {
  const float f = static_cast<float>(v);
  return static_cast<double>(f) > v ? NextFloat(f, false) : f;
}

float RoundUp(double v) {
  const float f = static_cast<float>(v);
  return static_cast<double>(f) < v ? NextFloat(f, true) : f;
}

bool Usable(const Vec3f& v) {
  // NaN and the infinities fail the comparisons too.
  return (std::fabs(double{v.x()}) <= kLargestCoordinate) &
         (std::fabs(double{v.y()}) <= kLargestCoordinate) &
         (std::fabs(double{v.z()}) <= kLargestCoordinate);
}

double OriginBox::Reach(const double* plo, const double* phi) const {
  double sum = 0.0;
  for (int a = 0; a < 3; ++a) {
    const double m =
        std::max(std::fabs(hi[a] - plo[a]), std::fabs(phi[a] - lo[a]));
    sum += m * m;
  }
  return std::sqrt(sum);
}

OriginBox SceneOrigins(const ShapeList& shapes, const Vec3f& camera,
                       bool with_floor) {
  OriginBox origins;
  for (int a = 0; a < 3; ++a) origins.lo[a] = origins.hi[a] = camera[a];
  auto grow = [&](const Vec3f& p, double r) {
    for (int a = 0; a < 3; ++a) {
      origins.lo[a] = std::min(origins.lo[a], double{p[a]} - r);
      origins.hi[a] = std::max(origins.hi[a], double{p[a]} + r);
    }
  };
  // Corners gather in floats first: a float's double is exact, so their
  // box is the same numbers, and a mesh's corners cost a few instructions
  // each.
  Vec3f corner_lo = Vec3f::Constant(std::numeric_limits<float>::infinity());
  Vec3f corner_hi = -corner_lo;
  auto corner = [&](const Vec3f& p) {
    corner_lo = corner_lo.cwiseMin(p);
    corner_hi = corner_hi.cwiseMax(p);
  };
  if (with_floor) {
    corner(Vec3f(-kFloorHalfWidth, kFloorY, -kFloorHalfDepth));
    corner(Vec3f(kFloorHalfWidth, kFloorY, kFloorHalfDepth));
  }
  // Shapes the tree cannot box are tested on every ray; rays off them are
  // left to the test of every shape too.
  for (const auto& shape : shapes) {
    switch (shape->kind) {
      case ShapeKind::kTriangle: {
        const auto& t = static_cast<const Triangle&>(*shape);
        if (Usable(t.p0) && Usable(t.p1) && Usable(t.p2)) {
          corner(t.p0);
          corner(t.p1);
          corner(t.p2);
        }
        break;
      }
      case ShapeKind::kSphere: {
        const auto& s = static_cast<const Sphere&>(*shape);
        const double r = std::fabs(static_cast<double>(s.radius));
        if (Usable(s.position) && MaxAbs(s.position) + r <= kLargestCoordinate) {
          grow(s.position, r);
        }
        break;
      }
      case ShapeKind::kRectangle: {
        const auto& q = static_cast<const Rectangle&>(*shape);
        if (Usable(q.p0) && Usable(q.p1) && Usable(q.p2) && Usable(q.p3)) {
          corner(q.p0);
          corner(q.p1);
          corner(q.p2);
          corner(q.p3);
        }
        break;
      }
      case ShapeKind::kGeneric: {
        Vec3f lo, hi;
        shape->Bounds(lo, hi);
        if (Usable(lo) && Usable(hi)) {
          corner(lo);
          corner(hi);
        }
        break;
      }
    }
  }
  if (corner_lo.x() <= corner_hi.x()) {
    grow(corner_lo, 0.0);
    grow(corner_hi, 0.0);
  }
  // Secondary rays start kSurfaceOffset off hit points, which lie within
  // the padded boxes. The box is widened well beyond that (ten times the
  // offset, a share of the coordinates' size, and half the scene's size),
  // so rays from near the scene are answered too; the padding grows only
  // with the reach, which this at most doubles.
  double world = 0.0, extent = 0.0;
  for (int a = 0; a < 3; ++a) {
    world = std::max({world, std::fabs(origins.lo[a]), std::fabs(origins.hi[a])});
    extent = std::max(extent, origins.hi[a] - origins.lo[a]);
  }
  const double margin = 0.01 + 1e-4 * world + 0.5 * extent;
  for (int a = 0; a < 3; ++a) {
    origins.lo[a] -= margin;
    origins.hi[a] += margin;
  }
  return origins;
}

// The float test accepts a hit only when |det| >= kTriangleEpsilon. det
// carries a rounding error of at most about 8 ulp of
// sum |e1_i| (|e2_j| + |e2_k|). When even the exact |det| (at most
// |e1 x e2|) plus that error stays below the epsilon, no ray can hit: the
// triangle is left out. When the error can reach 1/128 of the cross
// product, the corners are so nearly on one line that rounding alone can
// make "hits" anywhere along a ray: the triangle is tested on every ray.
// Everything else gets a box padded by many times the rounding of a
// well-conditioned hit, which grows with the distance from the ray origin
// (at most the reach of the scene; hits beyond kFarAway never count), plus
// a small share of its size for rays that skim it.
Placement PlaceTriangle(const Vec3f& p0, const Vec3f& p1, const Vec3f& p2,
                        const OriginBox& origins, Prim& prim) {
  if (!Usable(p0) || !Usable(p1) || !Usable(p2)) return Placement::kAlways;
  const Vec3f e1 = p1 - p0;
  const Vec3f e2 = p2 - p0;
  const Eigen::Vector3d a = e1.cast<double>(), b = e2.cast<double>();
  const double n = a.cross(b).norm();
  const double spread =
      std::fabs(a.x()) * (std::fabs(b.y()) + std::fabs(b.z())) +
      std::fabs(a.y()) * (std::fabs(b.z()) + std::fabs(b.x())) +
      std::fabs(a.z()) * (std::fabs(b.x()) + std::fabs(b.y()));
  const double det_error = 8.0 * kUlp * spread;
  if (n * (1.0 + 1e-6) + 2.0 * det_error < double{kTriangleEpsilon}) {
    return Placement::kNever;
  }
  if (n < 128.0 * det_error) return Placement::kAlways;

  double lo[3], hi[3];
  for (int k = 0; k < 3; ++k) {
    lo[k] = std::min({double{p0[k]}, double{p1[k]}, double{p2[k]}});
    hi[k] = std::max({double{p0[k]}, double{p1[k]}, double{p2[k]}});
  }
  const double size = std::max({a.norm(), b.norm(), (b - a).norm()});
  const double reach =
      std::min(double{kFarAway} + size, origins.Reach(lo, hi));
  SetBox(prim, lo, hi, 32.0 * kUlp * reach + 0x1p-8 * size);
  return Placement::kTree;
}

// The sphere test misjudges the squared miss distance by rounding of a few
// ulp of |center - origin|^2 (and by as much again from a direction whose
// length is 1 only to a few ulp), so a hit point can lie a little outside
// the radius; the box covers twice that.
Placement PlaceSphere(const Vec3f& center, float radius,
                      const OriginBox& origins, Prim& prim) {
  if (!Usable(center) || !std::isfinite(radius)) return Placement::kAlways;
  const double r = std::fabs(static_cast<double>(radius));
  if (MaxAbs(center) + r > kLargestCoordinate) return Placement::kAlways;
  double lo[3], hi[3];
  for (int k = 0; k < 3; ++k) {
    lo[k] = double{center[k]} - r;
    hi[k] = double{center[k]} + r;
  }
  const double reach =
      std::min(double{kFarAway} + 2.0 * r, origins.Reach(lo, hi));
  const double reff =
      std::sqrt(r * r * (1.0 + 8.0 * kUlp) + 48.0 * kUlp * reach * reach) +
      32.0 * kUlp * reach;
  SetBox(prim, lo, hi, reff - r);
  return Placement::kTree;
}

// A shape of another kind is boxed by its bounds, padded as a sphere of
// half their diagonal would be: its test is taken to misjudge where a
// grazing ray meets the surface by no more than the sphere test does (a
// squared distance off by a few ulp of the squared reach) and a hit on a
// face by no more than the triangle test does. The fuzzers compare every
// kind's hits in the tree with the plain search's.
Placement PlaceGeneric(const Shape& shape, const OriginBox& origins,
                       Prim& prim) {
  Vec3f flo, fhi;
  shape.Bounds(flo, fhi);
  if (!Usable(flo) || !Usable(fhi)) return Placement::kAlways;
  double lo[3], hi[3], size2 = 0.0;
  for (int k = 0; k < 3; ++k) {
    lo[k] = flo[k];
    hi[k] = fhi[k];
    if (!(lo[k] <= hi[k])) return Placement::kAlways;
    size2 += (hi[k] - lo[k]) * (hi[k] - lo[k]);
  }
  const double r = 0.5 * std::sqrt(size2);
  const double reach =
      std::min(double{kFarAway} + 2.0 * r, origins.Reach(lo, hi));
  const double reff =
      std::sqrt(r * r * (1.0 + 8.0 * kUlp) + 48.0 * kUlp * reach * reach) +
      32.0 * kUlp * reach;
  SetBox(prim, lo, hi, (reff - r) + 0x1p-8 * r);
  return Placement::kTree;
}

}  // namespace tree
}  // namespace glimra
