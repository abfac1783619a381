/*
 * Intersects rays with a capped cylinder and works out the part, texture coordinates and normal of
 * a hit. The constructor turns the two cap centres into a perpendicular frame of axis_, front_ and
 * side_, in which positions are split into a height along the axis and a rest across it. Hit does
 * the intersection: RayIntersect passes on its distance, and Describe repeats it to learn the
 * part, 0 for the side, 1 for the base cap, 2 for the top. Describe must fill the SurfaceHit
 * before ShadingNormal and TexCoords read it.
 */
#include "glimra/cylinder.h"

#include <algorithm>
#include <cmath>

namespace glimra {

namespace {

constexpr float kPi = 3.14159265358979f;

}  // namespace

Cylinder::Cylinder(const Vec3f& base, const Vec3f& top_in, float radius_in,
                   const Material& material)
    : Shape(ShapeKind::kGeneric, base, material),
      top(top_in),
      radius(radius_in) {
  axis_ = Normalized(top - position, height_);
  // The reference must not be near parallel to the axis, or front_ would be what rounding leaves
  // of a vanishing vector. Axis (0, 0, 1) takes the y reference and gives front_ (0, 1, 0); axis
  // (0, 1, 0) takes z and gives front_ (0, 0, 1).
  const Vec3f reference = std::fabs(axis_.z()) > 0.9f ? Vec3f(0.0f, 1.0f, 0.0f)
                                                      : Vec3f(0.0f, 0.0f, 1.0f);
  front_ = Normalized(reference - axis_ * axis_.dot(reference));
  side_ = axis_.cross(front_);
}

bool Cylinder::Hit(const Vec3f& orig, const Vec3f& dir, float& t,
                   uint32_t& part) const {
  const Vec3f L = orig - position;
  const float l_along = L.dot(axis_);
  const float d_along = dir.dot(axis_);
  const Vec3f l_across = L - axis_ * l_along;
  const Vec3f d_across = dir - axis_ * d_along;
  const float r2 = radius * radius;
  bool found = false;
  float best = 0.0f;
  // Keeps the nearest crossing in front of the origin. On a tie the earlier offer stays, so the
  // side wins over a cap at the rim.
  auto offer = [&](float s, uint32_t p) {
    if (s > 0.0f && (!found || s < best)) {
      best = s;
      part = p;
      found = true;
    }
  };
  // The side, in the plane across the axis: as the sphere test does it,
  // with distances in that plane divided by how fast the ray crosses it.
  const float speed2 = d_across.dot(d_across);
  // A ray along the axis has no motion across it and would divide by zero here; it can only meet
  // the caps.
  if (speed2 > 0.0f) {
    const float speed = std::sqrt(speed2);
    const Vec3f d_unit = d_across / speed;
    const float tca = -l_across.dot(d_unit);
    const float d2 = l_across.dot(l_across) - tca * tca;
    if (d2 <= r2) {
      const float thc = std::sqrt(r2 - d2);
      // Dividing by speed turns distances in the plane back into multiples of dir. With radius 1,
      // an axis 3 away straight ahead and speed 0.5, tca is 3 and thc is 1, so s is 4 and 8.
      for (const float s : {(tca - thc) / speed, (tca + thc) / speed}) {
        const float h = l_along + s * d_along;
        // The roots belong to an endless cylinder; those beyond either cap are dropped.
        if (h >= 0.0f && h <= height_) offer(s, 0);
      }
    }
  }
  // The caps: where the ray crosses their planes, within the radius.
  if (d_along != 0.0f) {
    const float base_s = -l_along / d_along;
    const float top_s = (height_ - l_along) / d_along;
    const Vec3f at_base = l_across + d_across * base_s;
    const Vec3f at_top = l_across + d_across * top_s;
    if (at_base.dot(at_base) <= r2) offer(base_s, 1);
    if (at_top.dot(at_top) <= r2) offer(top_s, 2);
  }
  // On a miss t keeps the caller's value.
  if (found) t = best;
  return found;
}

bool Cylinder::RayIntersect(const Vec3f& orig, const Vec3f& dir,
                            float& t) const {
  uint32_t part;
  return Hit(orig, dir, t, part);
}

void Cylinder::Bounds(Vec3f& lo, Vec3f& hi) const {
  // A cap's extent along coordinate k is radius * sqrt(1 - axis_k^2).
  Vec3f reach;
  for (int k = 0; k < 3; ++k) {
    // Rounding can push the square just past 1, and the root of a negative number would be NaN.
    // For axis (0, 1, 0) and radius 2 the reach is (2, 0, 2).
    const float across = 1.0f - axis_[k] * axis_[k];
    reach[k] = std::fabs(radius) * std::sqrt(std::max(across, 0.0f));
  }
  lo = position.cwiseMin(top) - reach;
  hi = position.cwiseMax(top) + reach;
}

void Cylinder::Place(const Vec3f& point, float& u, float& v) const {
  const Vec3f q = point - position;
  const float h = q.dot(axis_);
  // atan2 covers -pi to pi, so u runs from 0 to 1: 0.5 towards front_ and 0.75 towards side_.
  u = 0.5f + std::atan2(q.dot(side_), q.dot(front_)) / (2.0f * kPi);
  v = height_ > 0.0f ? std::min(1.0f, std::max(0.0f, h / height_)) : 0.0f;
}

void Cylinder::Describe(const Vec3f& orig, const Vec3f& dir,
                        SurfaceHit& hit) const {
  float t;
  uint32_t part = 0;
  Hit(orig, dir, t, part);  // the part of the hit at hit.dist
  hit.part = part;
  Place(orig + dir * hit.dist, hit.u, hit.v);
  // On a cap the computed height may be off by rounding, so v is set to its exact end value.
  if (part == 1) hit.v = 0.0f;
  if (part == 2) hit.v = 1.0f;
}

Vec3f Cylinder::GetNormal(const Vec3f& point) const {
  const Vec3f q = point - position;
  const float h = q.dot(axis_);
  const Vec3f across = q - axis_ * h;
  // This is the depth below the side, to be compared with the depths h and height_ - h below the
  // caps. With radius 1 and height 4, a point at h 0.1 and 0.5 from the axis has depths 0.5, 0.1
  // and 3.9, so the base cap's normal is returned.
  const float out = std::fabs(radius) - across.norm();
  // Nearest surface: the side, or the cap whose plane is closer.
  if (out < h && out < height_ - h) return Normalized(across);
  return h < height_ - h ? Vec3f(-axis_) : axis_;
}

Vec3f Cylinder::ShadingNormal(const SurfaceHit& hit, const Vec3f& point,
                              const Vec3f&) const {
  // The recorded part settles the rim, where GetNormal has to judge by distance alone.
  if (hit.part == 1) return -axis_;
  if (hit.part == 2) return axis_;
  const Vec3f q = point - position;
  return Normalized(q - axis_ * q.dot(axis_));
}

bool Cylinder::TexCoords(const SurfaceHit& hit, const Vec3f&,
                         Vec2f& st) const {
  st = Vec2f(hit.u, hit.v);
  return true;
}

}  // namespace glimra
