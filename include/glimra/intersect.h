// The float steps that decide every hit: one ray against one sphere or one
// triangle, and beside each the same steps on four shapes at once. A lane
// of a four-wide test does exactly the operations of the scalar test, in
// the same order, so it hits exactly when the scalar test does, at the
// same distance. Change one and you must change the other.
//
// The numbers the render, the shapes and the tree must agree on live here
// too.
#pragma once

#include <cmath>

#include "glimra/simd4.h"
#include "glimra/vec.h"

namespace glimra {

// Hits at this distance or farther are not seen.
constexpr float kFarAway = 1000.0f;
// A triangle is missed when |det| is below this (the ray lies in its plane,
// or the triangle has no area), and when the hit is not farther than this.
constexpr float kTriangleEpsilon = 1e-7f;
// Secondary rays start this far off the surface they leave.
constexpr float kSurfaceOffset = 1e-3f;
// The checkerboard floor: the plane y = kFloorY, where |x| < kFloorHalfWidth
// and |z| < kFloorHalfDepth.
constexpr float kFloorY = -1.0f;
constexpr float kFloorHalfWidth = 20.0f;
constexpr float kFloorHalfDepth = 30.0f;

// Distance t along orig + t * dir (dir of unit length) to the sphere, the
// far side when orig is inside. t is written only on a true result.
inline bool SphereIntersect(const Vec3f& center, float radius,
                            const Vec3f& orig, const Vec3f& dir, float& t) {
  const Vec3f L = center - orig;
  const float tca = L.dot(dir);
  const float d2 = L.dot(L) - tca * tca;
  const float r2 = radius * radius;
  if (d2 > r2) return false;
  const float thc = std::sqrt(r2 - d2);
  float t0 = tca - thc;
  if (t0 < 0.0f) t0 = tca + thc;  // origin inside: take the far side
  if (!(t0 >= 0.0f)) return false;
  t = t0;
  return true;
}

// One ray in all four lanes.
struct Ray4 {
  simd4::Float4 o[3];
  simd4::Float4 d[3];
};

// SphereIntersect on four spheres (centre coordinates and radii one lane
// per sphere). Returns bit i set when sphere i is hit, its distance in
// lane i of t.
inline int SphereIntersect4(const float center[3][4], const float radius[4],
                            const Ray4& r, simd4::Float4& t) {
  using namespace simd4;
  const Float4 lx = Load(center[0]) - r.o[0];
  const Float4 ly = Load(center[1]) - r.o[1];
  const Float4 lz = Load(center[2]) - r.o[2];
  const Float4 tca = lx * r.d[0] + (ly * r.d[1] + lz * r.d[2]);
  const Float4 ll = lx * lx + (ly * ly + lz * lz);
  const Float4 d2 = ll - tca * tca;
  const Float4 rad = Load(radius);
  const Float4 r2 = rad * rad;
  const Float4 miss = Greater(d2, r2);
  if (MoveMask(miss) == 0xF) return 0;
  const Float4 thc = Sqrt(r2 - d2);
  const Float4 t0 = tca - thc;
  const Float4 t1 = tca + thc;
  // Origin inside: the far side.
  const Float4 inside = Less(t0, Zero());
  const Float4 near = Or(And(inside, t1), AndNot(inside, t0));
  t = near;
  return MoveMask(AndNot(miss, GreaterEqual(near, Zero())));
}

// Two-sided Moeller-Trumbore test with inclusive borders. t, and the hit's
// barycentric u (towards p1) and v (towards p2), are written only on a true
// result.
inline bool TriangleIntersect(const Vec3f& p0, const Vec3f& p1,
                              const Vec3f& p2, const Vec3f& orig,
                              const Vec3f& dir, float& t, float& hit_u,
                              float& hit_v) {
  const Vec3f e1 = p1 - p0;
  const Vec3f e2 = p2 - p0;
  const Vec3f pvec = dir.cross(e2);
  const float det = e1.dot(pvec);
  if (det > -kTriangleEpsilon && det < kTriangleEpsilon) return false;
  const float inv = 1.0f / det;
  const Vec3f tvec = orig - p0;
  const float u = tvec.dot(pvec) * inv;
  if (u < 0.0f || u > 1.0f) return false;
  const Vec3f qvec = tvec.cross(e1);
  const float v = dir.dot(qvec) * inv;
  if (v < 0.0f || u + v > 1.0f) return false;
  const float s = e2.dot(qvec) * inv;
  if (s > kTriangleEpsilon) {
    t = s;
    hit_u = u;
    hit_v = v;
    return true;
  }
  return false;
}

inline bool TriangleIntersect(const Vec3f& p0, const Vec3f& p1,
                              const Vec3f& p2, const Vec3f& orig,
                              const Vec3f& dir, float& t) {
  float u, v;
  return TriangleIntersect(p0, p1, p2, orig, dir, t, u, v);
}

// TriangleIntersect on four triangles, each given by its first corner and
// the edges p1 - p0 and p2 - p0 (as the scalar test computes them), one
// lane per triangle. Returns bit i set when triangle i is hit, its
// distance in lane i of t.
inline int TriangleIntersect4(const float p0[3][4], const float e1[3][4],
                              const float e2[3][4], const Ray4& r,
                              simd4::Float4& t) {
  using namespace simd4;
  const Float4 eps = Set1(kTriangleEpsilon);
  const Float4 neg_eps = Set1(-kTriangleEpsilon);
  const Float4 zero = Zero();
  const Float4 one = Set1(1.0f);
  const Float4 e1x = Load(e1[0]), e1y = Load(e1[1]), e1z = Load(e1[2]);
  const Float4 e2x = Load(e2[0]), e2y = Load(e2[1]), e2z = Load(e2[2]);
  const Float4 dx = r.d[0], dy = r.d[1], dz = r.d[2];
  // pvec = dir x e2
  const Float4 pvx = dy * e2z - dz * e2y;
  const Float4 pvy = dz * e2x - dx * e2z;
  const Float4 pvz = dx * e2y - dy * e2x;
  // det = e1 . pvec, summed x + (y + z)
  const Float4 det = e1x * pvx + (e1y * pvy + e1z * pvz);
  Float4 miss = And(Greater(det, neg_eps), Less(det, eps));
  if (MoveMask(miss) == 0xF) return 0;
  const Float4 inv = one / det;
  const Float4 tx = r.o[0] - Load(p0[0]);
  const Float4 ty = r.o[1] - Load(p0[1]);
  const Float4 tz = r.o[2] - Load(p0[2]);
  const Float4 u = (tx * pvx + (ty * pvy + tz * pvz)) * inv;
  miss = Or(miss, Or(Less(u, zero), Greater(u, one)));
  if (MoveMask(miss) == 0xF) return 0;
  // qvec = tvec x e1
  const Float4 qx = ty * e1z - tz * e1y;
  const Float4 qy = tz * e1x - tx * e1z;
  const Float4 qz = tx * e1y - ty * e1x;
  const Float4 v = (dx * qx + (dy * qy + dz * qz)) * inv;
  miss = Or(miss, Or(Less(v, zero), Greater(u + v, one)));
  if (MoveMask(miss) == 0xF) return 0;
  const Float4 s = (e2x * qx + (e2y * qy + e2z * qz)) * inv;
  t = s;
  return MoveMask(AndNot(miss, Greater(s, eps)));
}

}  // namespace glimra
