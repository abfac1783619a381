// Everything a ray can hit: spheres, triangles and four-cornered shapes.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "glimra/material.h"
#include "glimra/vec.h"

namespace glimra {

class Shape {
 public:
  Shape(const Vec3f& position, const Material& material)
      : position(position), material(material) {}
  virtual ~Shape() = default;

  // Shapes are carved out of large shared blocks rather than allocated one
  // by one: a mesh of a million triangles would otherwise cost a million
  // allocations and twice the page faults (see shapes.cc).
  static void* operator new(std::size_t size);
  static void operator delete(void* p, std::size_t size) noexcept;

  // Distance along orig + s * dir (dir of unit length) to the first hit the
  // shape accepts. t is only meaningful after a true result.
  virtual bool RayIntersect(const Vec3f& orig, const Vec3f& dir,
                            float& t) const = 0;
  // Unit normal used for shading at a point on the surface.
  virtual Vec3f GetNormal(const Vec3f& point) const = 0;
  // 0 sphere, 1 triangle, 2 rectangle.
  virtual int GetType() const = 0;

  // Only the example generator sets and reads this: true when material is
  // not one of the presets.
  bool has_custom_material = false;
  Vec3f position;
  Material material;
};

class Sphere : public Shape {
 public:
  Sphere(const Vec3f& center, const Material& material, float radius)
      : Shape(center, material), radius(radius) {}

  bool RayIntersect(const Vec3f& orig, const Vec3f& dir,
                    float& t) const override;
  Vec3f GetNormal(const Vec3f& point) const override;
  int GetType() const override { return 0; }

  float radius;
};

class Triangle : public Shape {
 public:
  Triangle(const Vec3f& p0, const Vec3f& p1, const Vec3f& p2,
           const Material& material)
      : Shape(p0, material), p0(p0), p1(p1), p2(p2) {}

  // Two-sided Moeller-Trumbore test with inclusive borders.
  bool RayIntersect(const Vec3f& orig, const Vec3f& dir,
                    float& t) const override;
  Vec3f GetNormal(const Vec3f& point) const override;
  int GetType() const override { return 1; }

  Vec3f p0, p1, p2;
};

// Any four-sided polygon, tested as the triangles (p0, p1, p2) and
// (p0, p3, p2). Nothing checks that the corners are coplanar or convex.
class Rectangle : public Shape {
 public:
  Rectangle(const Vec3f& p0, const Vec3f& p1, const Vec3f& p2, const Vec3f& p3,
            const Material& material)
      : Shape(p0, material),
        tri1(p0, p1, p2, material),
        tri2(p0, p3, p2, material),
        p0(p0),
        p1(p1),
        p2(p2),
        p3(p3) {}

  bool RayIntersect(const Vec3f& orig, const Vec3f& dir,
                    float& t) const override;
  Vec3f GetNormal(const Vec3f& point) const override;
  int GetType() const override { return 2; }

  Triangle tri1, tri2;
  Vec3f p0, p1, p2, p3;
};

using ShapeList = std::vector<std::unique_ptr<Shape>>;

// The sphere test on a centre and a radius; shared with the tree search, so
// both do the same float operations.
bool SphereIntersect(const Vec3f& center, float radius, const Vec3f& orig,
                     const Vec3f& dir, float& t);

// The plain Moeller-Trumbore test on three corners; shared by the shapes.
bool TriangleIntersect(const Vec3f& p0, const Vec3f& p1, const Vec3f& p2,
                       const Vec3f& orig, const Vec3f& dir, float& t);

// Normal of the corners' plane, normalised, with a negative z turned
// positive (x and y keep their signs).
Vec3f FlatNormal(const Vec3f& p0, const Vec3f& p1, const Vec3f& p2);

}  // namespace glimra
