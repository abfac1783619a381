// Everything a ray can hit. Each class owns its bounds, its intersection,
// its surface parameters, its shading normal and whether it is flat; the
// searches, the facing wrapper and the shading ask the shape, so a new kind
// is one new class here (plus its schema message and loader entry).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "glimra/material.h"
#include "glimra/vec.h"

namespace glimra {

// Which four-wide fast path of the tree a shape takes: spheres, triangles
// and rectangles are tested by their kind's copy of the test (intersect.h),
// so a class derived from these must not change RayIntersect. Every other
// kind is kGeneric: the tree boxes it by its Bounds and calls its
// RayIntersect.
enum class ShapeKind : uint8_t {
  kSphere = 0,
  kTriangle = 1,
  kRectangle = 2,
  kGeneric = 3
};

// What a search reports of a hit: the distance, the shape, and where on the
// shape it lies in the kind's own surface parameters (filled by
// Shape::Describe): a triangle's barycentric u and v, a rectangle's in the
// half that was hit, a cylinder's angle and height.
struct SurfaceHit {
  float dist = 0.0f;
  uint32_t index = 0;  // in the list the search was built over
  float u = 0.0f;
  float v = 0.0f;
  uint32_t part = 0;  // which piece: a rectangle's half, a cylinder's side or cap
};

class Shape {
 public:
  Shape(ShapeKind kind, const Vec3f& position, const Material& material)
      : kind(kind), position(position), material(material) {}
  virtual ~Shape() = default;

  // Shapes are carved out of large shared blocks rather than allocated one
  // by one: a mesh of a million triangles would otherwise cost a million
  // allocations and twice the page faults (see shapes.cc).
  static void* operator new(std::size_t size);
  static void operator delete(void* p, std::size_t size) noexcept;

  // Distance along orig + s * dir (dir of unit length) to the first hit the
  // shape accepts. t is written only on a true result.
  virtual bool RayIntersect(const Vec3f& orig, const Vec3f& dir,
                            float& t) const = 0;
  // Smallest and largest coordinates of the shape.
  virtual void Bounds(Vec3f& lo, Vec3f& hi) const = 0;
  // Fills u, v and part of the hit RayIntersect reported for this ray at
  // hit.dist, from the same floats.
  virtual void Describe(const Vec3f& orig, const Vec3f& dir,
                        SurfaceHit& hit) const;
  // Unit normal used for shading at a point on the surface, by the fixed
  // camera's rule for flat shapes (FlatNormal).
  virtual Vec3f GetNormal(const Vec3f& point) const = 0;
  // A flat shape: true, with three corners that span its plane (the
  // shading normal is theirs, turned towards the camera). False for a
  // curved one.
  virtual bool PlaneCorners(Vec3f& p0, Vec3f& p1, Vec3f& p2) const;
  // True when ShadingNormal needs the described hit rather than being the
  // normal the search already gives (a flat shape's plane normal, or
  // GetNormal at the point).
  virtual bool NeedsSurface() const { return false; }
  // The normal shading uses at a described hit. flat is the normal the
  // search shades this shape with at point: the plane's normal turned
  // towards the camera for a flat shape, GetNormal(point) for a curved one.
  virtual Vec3f ShadingNormal(const SurfaceHit& hit, const Vec3f& point,
                              const Vec3f& flat) const;
  // Texture coordinates at a described hit; false where the shape has none
  // (a mesh face without them).
  virtual bool TexCoords(const SurfaceHit& hit, const Vec3f& point,
                         Vec2f& st) const;

  const ShapeKind kind;
  Vec3f position;
  Material material;
};

class Sphere : public Shape {
 public:
  Sphere(const Vec3f& center, const Material& material, float radius)
      : Shape(ShapeKind::kSphere, center, material), radius(radius) {}

  // position is the centre.
  bool RayIntersect(const Vec3f& orig, const Vec3f& dir,
                    float& t) const override;
  // Centre minus and plus the radius's magnitude.
  void Bounds(Vec3f& lo, Vec3f& hi) const override;
  Vec3f GetNormal(const Vec3f& point) const override;
  // d the unit vector from the centre to the point: s = 0.5 +
  // atan2(d.x, d.z) / 2pi, t = 0.5 + asin(d.y) / pi, so the middle of a
  // texture faces +z and its top row the +y pole.
  bool TexCoords(const SurfaceHit& hit, const Vec3f& point,
                 Vec2f& st) const override;

  float radius;
};

class Triangle : public Shape {
 public:
  Triangle(const Vec3f& p0, const Vec3f& p1, const Vec3f& p2,
           const Material& material)
      : Shape(ShapeKind::kTriangle, p0, material), p0(p0), p1(p1), p2(p2) {}

  // TriangleIntersect on the corners; Describe gives its u and v.
  bool RayIntersect(const Vec3f& orig, const Vec3f& dir,
                    float& t) const override;
  void Bounds(Vec3f& lo, Vec3f& hi) const override;
  void Describe(const Vec3f& orig, const Vec3f& dir,
                SurfaceHit& hit) const override;
  Vec3f GetNormal(const Vec3f& point) const override;
  bool PlaneCorners(Vec3f& c0, Vec3f& c1, Vec3f& c2) const override;
  // p0, p1, p2 at (0, 0), (1, 0), (0, 1).
  bool TexCoords(const SurfaceHit& hit, const Vec3f& point,
                 Vec2f& st) const override;

  Vec3f p0, p1, p2;
};

// Any four-sided polygon, tested as the triangles (p0, p1, p2) and
// (p0, p3, p2). Nothing checks that the corners are coplanar or convex.
class Rectangle : public Shape {
 public:
  Rectangle(const Vec3f& p0, const Vec3f& p1, const Vec3f& p2, const Vec3f& p3,
            const Material& material)
      : Shape(ShapeKind::kRectangle, p0, material),
        p0(p0),
        p1(p1),
        p2(p2),
        p3(p3) {}

  // The first triangle's hit when it has one, else the second's, even
  // where the second is nearer (corners off one plane). Describe gives the
  // half (part 0 or 1) and the u, v of its TriangleIntersect.
  bool RayIntersect(const Vec3f& orig, const Vec3f& dir,
                    float& t) const override;
  void Bounds(Vec3f& lo, Vec3f& hi) const override;
  void Describe(const Vec3f& orig, const Vec3f& dir,
                SurfaceHit& hit) const override;
  Vec3f GetNormal(const Vec3f& point) const override;
  bool PlaneCorners(Vec3f& c0, Vec3f& c1, Vec3f& c2) const override;
  // p0, p1, p2, p3 at (0, 0), (1, 0), (1, 1), (0, 1).
  bool TexCoords(const SurfaceHit& hit, const Vec3f& point,
                 Vec2f& st) const override;

  Vec3f p0, p1, p2, p3;
};

using ShapeList = std::vector<std::unique_ptr<Shape>>;

// shape.Bounds(lo, hi).
inline void ShapeBounds(const Shape& shape, Vec3f& lo, Vec3f& hi) {
  shape.Bounds(lo, hi);
}

// Normal of the corners' plane, normalised, with a negative z turned
// positive (x and y keep their signs).
Vec3f FlatNormal(const Vec3f& p0, const Vec3f& p1, const Vec3f& p2);

// The normal a flat shape with corners p0, p1, p2 is shaded with, seen by a
// camera whose backward axis is back: the plane's unit normal, reflected
// through the plane across back when it points away from the viewer. For
// back = (0, 0, 1) this is FlatNormal's rule (the z component made
// non-negative), and like the rest of the picture it turns with the camera.
Vec3f FacingNormal(const Vec3f& p0, const Vec3f& p1, const Vec3f& p2,
                   const Vec3f& back);

// The barycentric u, v of TriangleIntersect's hit on (p0, p1, p2), from the
// same floats; false when the test misses.
bool TriangleUV(const Vec3f& p0, const Vec3f& p1, const Vec3f& p2,
                const Vec3f& orig, const Vec3f& dir, float& u, float& v);

}  // namespace glimra
