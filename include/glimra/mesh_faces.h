// Mesh faces that carry more than their corners: shading normals at the
// corners (a smooth mesh) and texture coordinates. They are hit exactly as
// the plain Triangle and Rectangle are; only their shading differs.
#pragma once

#include <cstdint>

#include "glimra/shapes.h"

namespace glimra {

// Per corner of a face (p0, p1, p2 and, for a rectangle, p3).
struct FaceSurface {
  Vec3f normals[4] = {Vec3f::Zero(), Vec3f::Zero(), Vec3f::Zero(),
                      Vec3f::Zero()};
  Vec2f st[4] = {Vec2f::Zero(), Vec2f::Zero(), Vec2f::Zero(), Vec2f::Zero()};
  bool smooth = false;        // normals are set: shade with them
  bool tex_coords = false;    // st is set
};

// The corners' values interpolated at barycentric (u, v) of the triangle
// (c0, c1, c2): c0 (1 - u - v) + c1 u + c2 v.
template <typename V>
V Interpolate(const V& c0, const V& c1, const V& c2, float u, float v) {
  const float w = (1.0f - u) - v;
  return (c0 * w + c1 * u) + c2 * v;
}

// The interpolated corner normal, normalised and turned to the side of
// flat (the normal the face is shaded with when flat), so a smooth face is
// lit from the side a flat one would be.
Vec3f SmoothNormal(const Vec3f& n0, const Vec3f& n1, const Vec3f& n2, float u,
                   float v, const Vec3f& flat);

class MeshTriangle : public Triangle {
 public:
  MeshTriangle(const Triangle& face, const FaceSurface& surface)
      : Triangle(face), surface(surface) {}

  bool NeedsSurface() const override { return surface.smooth; }
  Vec3f ShadingNormal(const SurfaceHit& hit, const Vec3f& point,
                      const Vec3f& flat) const override;
  // The corners' st interpolated; false without them.
  bool TexCoords(const SurfaceHit& hit, const Vec3f& point,
                 Vec2f& st) const override;

  FaceSurface surface;
};

class MeshRectangle : public Rectangle {
 public:
  MeshRectangle(const Rectangle& face, const FaceSurface& surface)
      : Rectangle(face), surface(surface) {}

  bool NeedsSurface() const override { return surface.smooth; }
  // Interpolated over the half that was hit: (p0, p1, p2) or (p0, p3, p2).
  Vec3f ShadingNormal(const SurfaceHit& hit, const Vec3f& point,
                      const Vec3f& flat) const override;
  bool TexCoords(const SurfaceHit& hit, const Vec3f& point,
                 Vec2f& st) const override;

  FaceSurface surface;
};

}  // namespace glimra
