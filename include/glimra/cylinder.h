// A closed cylinder: a round side between two flat round caps.
#pragma once

#include "glimra/shapes.h"

namespace glimra {

class Cylinder : public Shape {
 public:
  // radius > 0 and base != top for a cylinder that can be hit; position is
  // the base centre.
  Cylinder(const Vec3f& base, const Vec3f& top, float radius,
           const Material& material);

  // The nearest of the side's and the caps' hits at a distance above 0.
  bool RayIntersect(const Vec3f& orig, const Vec3f& dir,
                    float& t) const override;
  // The boxes of both caps.
  void Bounds(Vec3f& lo, Vec3f& hi) const override;
  // part 0 the side, 1 the base cap, 2 the top cap; u the angle around the
  // axis as a fraction of a turn, v the height from base (0) to top (1).
  void Describe(const Vec3f& orig, const Vec3f& dir,
                SurfaceHit& hit) const override;
  // Away from the axis on the side, along it out of a cap; judged by the
  // point alone (the nearest of side and caps).
  Vec3f GetNormal(const Vec3f& point) const override;
  bool NeedsSurface() const override { return true; }
  // GetNormal's answer for the part the hit is on.
  Vec3f ShadingNormal(const SurfaceHit& hit, const Vec3f& point,
                      const Vec3f& flat) const override;
  // (u, v) of the hit. u = 0.5 where the side faces the reference
  // direction: +z, turned to be square to the axis (+y when the axis is
  // nearly along z); for an upright cylinder u runs as on a sphere.
  bool TexCoords(const SurfaceHit& hit, const Vec3f& point,
                 Vec2f& st) const override;

  Vec3f top;
  float radius;

 private:
  bool Hit(const Vec3f& orig, const Vec3f& dir, float& t,
           uint32_t& part) const;
  void Place(const Vec3f& point, float& u, float& v) const;

  Vec3f axis_;     // unit, base to top
  float height_;   // |top - base|
  Vec3f front_;    // unit, square to the axis: u = 0.5
  Vec3f side_;     // axis x front: u = 0.75
};

}  // namespace glimra
