// Everything a ray can hit: spheres, triangles and four-cornered shapes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "glimra/material.h"
#include "glimra/vec.h"

namespace glimra {

// What a Shape is, for code that needs its fields (the tree, the bounds):
// switch on Shape::kind and cast to the named class.
// The tree tests a shape by its kind's copy of the test (intersect.h), so
// a class derived from these to change RayIntersect is seen only by the
// plain search.
enum class ShapeKind : uint8_t { kSphere = 0, kTriangle = 1, kRectangle = 2 };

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
  // Unit normal used for shading at a point on the surface.
  virtual Vec3f GetNormal(const Vec3f& point) const = 0;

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
  Vec3f GetNormal(const Vec3f& point) const override;

  float radius;
};

class Triangle : public Shape {
 public:
  Triangle(const Vec3f& p0, const Vec3f& p1, const Vec3f& p2,
           const Material& material)
      : Shape(ShapeKind::kTriangle, p0, material), p0(p0), p1(p1), p2(p2) {}

  // TriangleIntersect on the corners.
  bool RayIntersect(const Vec3f& orig, const Vec3f& dir,
                    float& t) const override;
  Vec3f GetNormal(const Vec3f& point) const override;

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
  // where the second is nearer (corners off one plane).
  bool RayIntersect(const Vec3f& orig, const Vec3f& dir,
                    float& t) const override;
  Vec3f GetNormal(const Vec3f& point) const override;

  Vec3f p0, p1, p2, p3;
};

using ShapeList = std::vector<std::unique_ptr<Shape>>;

// Smallest and largest coordinates of a shape: corners, or centre minus
// and plus the radius's magnitude.
void ShapeBounds(const Shape& shape, Vec3f& lo, Vec3f& hi);

// Normal of the corners' plane, normalised, with a negative z turned
// positive (x and y keep their signs).
Vec3f FlatNormal(const Vec3f& p0, const Vec3f& p1, const Vec3f& p2);

}  // namespace glimra
