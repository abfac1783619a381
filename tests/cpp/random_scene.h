// Random scenes for comparing the tree with the plain search: spheres,
// triangles, four-cornered shapes and cylinders of every size, slivers,
// corners on one line, meshes with shared corners, duplicates, a camera
// inside a sphere.
#pragma once

#include <cmath>
#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include "glimra/cylinder.h"
#include "glimra/material.h"
#include "glimra/render.h"
#include "glimra/shapes.h"
#include "glimra/vec.h"

namespace glimra {
namespace testing_scenes {

class RandomScene {
 public:
  explicit RandomScene(uint32_t seed) : rng_(seed) {}

  float Uniform(float a, float b) {
    return std::uniform_real_distribution<float>(a, b)(rng_);
  }
  int Int(int a, int b) { return std::uniform_int_distribution<int>(a, b)(rng_); }
  bool Chance(double p) { return std::bernoulli_distribution(p)(rng_); }
  // Sizes spread over several orders of magnitude.
  float LogUniform(float lo, float hi) {
    return std::exp(Uniform(std::log(lo), std::log(hi)));
  }
  Vec3f Point() {
    return Vec3f(Uniform(-8.0f, 8.0f), Uniform(-3.0f, 6.0f),
                 Uniform(-30.0f, -4.0f));
  }
  Vec3f Offset(float size) {
    return Vec3f(Uniform(-size, size), Uniform(-size, size),
                 Uniform(-size, size));
  }
  Material AnyMaterial() { return Presets()[Int(0, kPresetCount - 1)]; }

  void AddSphere(ShapeList& shapes) {
    shapes.push_back(std::make_unique<Sphere>(Point(), AnyMaterial(),
                                              LogUniform(0.01f, 3.0f)));
  }

  void AddTriangle(ShapeList& shapes) {
    const Vec3f p0 = Point();
    const float size = LogUniform(0.05f, 6.0f);
    const Vec3f p1 = p0 + Offset(size);
    Vec3f p2 = p0 + Offset(size);
    switch (Int(0, 5)) {
      case 0:  // a sliver
        p2 = p0 + (p1 - p0) * Uniform(0.0f, 1.0f) + Offset(size * 1e-4f);
        break;
      case 1:  // corners on one line
        p2 = p0 + (p1 - p0) * 2.0f;
        break;
      case 2:  // facing the camera exactly
        p2.z() = p0.z();
        shapes.push_back(std::make_unique<Triangle>(
            p0, Vec3f(p1.x(), p1.y(), p0.z()), p2, AnyMaterial()));
        return;
      default:
        break;
    }
    shapes.push_back(std::make_unique<Triangle>(p0, p1, p2, AnyMaterial()));
  }

  void AddRectangle(ShapeList& shapes) {
    const Vec3f p0 = Point();
    const float size = LogUniform(0.1f, 8.0f);
    const Vec3f a = Offset(size), b = Offset(size);
    Vec3f p1 = p0 + a, p2 = p0 + a + b, p3 = p0 + b;
    switch (Int(0, 3)) {
      case 0:  // corners off one plane: the second triangle can be nearer
        p3 += Offset(size * 0.5f);
        break;
      case 1:  // first three corners on one line
        p1 = p0 + a * 0.5f;
        p2 = p0 + a;
        break;
      default:
        break;
    }
    shapes.push_back(
        std::make_unique<Rectangle>(p0, p1, p2, p3, AnyMaterial()));
  }

  // Upright, lying, tilted, long and thin, or flat as a coin.
  void AddCylinder(ShapeList& shapes) {
    const Vec3f base = Point();
    Vec3f axis;
    switch (Int(0, 3)) {
      case 0: axis = Vec3f(0.0f, 1.0f, 0.0f); break;
      case 1: axis = Vec3f(1.0f, 0.0f, 0.0f); break;
      case 2: axis = Vec3f(0.0f, 0.0f, -1.0f); break;
      default: axis = Offset(1.0f).normalized(); break;
    }
    const float length = LogUniform(0.01f, 10.0f);
    shapes.push_back(std::make_unique<Cylinder>(
        base, base + axis * length, LogUniform(0.01f, 3.0f), AnyMaterial()));
  }

  // A closed, finely cut ball of triangles and four-cornered faces whose
  // neighbours share exact corners, as a loaded mesh does.
  void AddMesh(ShapeList& shapes) {
    const Vec3f c = Point();
    const float r = Uniform(0.5f, 2.5f);
    const int rings = Int(4, 14), segments = Int(5, 20);
    const Material m = AnyMaterial();
    auto at = [&](int i, int j) {
      const float theta = 3.14159265f * i / rings;
      const float phi = 6.2831853f * j / segments;
      return Vec3f(c.x() + r * std::sin(theta) * std::cos(phi),
                   c.y() + r * std::cos(theta),
                   c.z() + r * std::sin(theta) * std::sin(phi));
    };
    for (int i = 0; i < rings; ++i) {
      for (int j = 0; j < segments; ++j) {
        const Vec3f a = at(i, j), b = at(i + 1, j), d = at(i + 1, j + 1),
                    e = at(i, j + 1);
        if ((i + j) % 3 == 0) {
          shapes.push_back(std::make_unique<Rectangle>(a, b, d, e, m));
        } else {
          shapes.push_back(std::make_unique<Triangle>(a, b, d, m));
          shapes.push_back(std::make_unique<Triangle>(a, d, e, m));
        }
      }
    }
  }

  // Copies of earlier shapes (same place, maybe another material): the
  // earlier one must win.
  void AddDuplicate(ShapeList& shapes) {
    if (shapes.empty()) return;
    const Shape& s = *shapes[Int(0, static_cast<int>(shapes.size()) - 1)];
    const Material m = Chance(0.5) ? s.material : AnyMaterial();
    switch (s.kind) {
      case ShapeKind::kSphere: {
        const auto& sp = static_cast<const Sphere&>(s);
        shapes.push_back(std::make_unique<Sphere>(sp.position, m, sp.radius));
        break;
      }
      case ShapeKind::kTriangle: {
        const auto& t = static_cast<const Triangle&>(s);
        shapes.push_back(std::make_unique<Triangle>(t.p0, t.p1, t.p2, m));
        break;
      }
      case ShapeKind::kRectangle: {
        const auto& q = static_cast<const Rectangle&>(s);
        shapes.push_back(
            std::make_unique<Rectangle>(q.p0, q.p1, q.p2, q.p3, m));
        break;
      }
      case ShapeKind::kGeneric: {
        const auto& c = dynamic_cast<const Cylinder&>(s);
        shapes.push_back(
            std::make_unique<Cylinder>(c.position, c.top, c.radius, m));
        break;
      }
    }
  }

  ShapeList Shapes() {
    ShapeList shapes;
    const int count = Int(5, 60);
    for (int i = 0; i < count; ++i) {
      switch (Int(0, 9)) {
        case 0: case 1: case 2: AddSphere(shapes); break;
        case 3: case 4: case 5: AddTriangle(shapes); break;
        case 6: case 7: AddRectangle(shapes); break;
        case 8: AddDuplicate(shapes); break;
        default: if (Chance(0.3)) AddMesh(shapes); break;
      }
    }
    if (Chance(0.3)) {  // the camera inside a sphere
      shapes.push_back(std::make_unique<Sphere>(
          Offset(1.0f), Presets()[Chance(0.5) ? Scene::glass : Scene::ivory],
          Uniform(2.0f, 60.0f)));
    }
    if (Chance(0.2)) {  // far away: hit, but at 1000 or more
      shapes.push_back(std::make_unique<Sphere>(
          Vec3f(Uniform(-300.0f, 300.0f), Uniform(-50.0f, 300.0f), -1500.0f),
          AnyMaterial(), Uniform(50.0f, 400.0f)));
    }
    if (Chance(0.3)) {  // a square lying exactly on the floor's plane
      const float x = Uniform(-10.0f, 5.0f), z = Uniform(-25.0f, -5.0f);
      shapes.push_back(std::make_unique<Rectangle>(
          Vec3f(x, -1.0f, z), Vec3f(x + 5.0f, -1.0f, z),
          Vec3f(x + 5.0f, -1.0f, z - 5.0f), Vec3f(x, -1.0f, z - 5.0f),
          AnyMaterial()));
    }
    // Cylinders last, as the loader places them.
    const int cylinders = Chance(0.5) ? Int(1, 12) : 0;
    for (int i = 0; i < cylinders; ++i) AddCylinder(shapes);
    return shapes;
  }

  std::vector<Light> Lights() {
    std::vector<Light> lights;
    const int count = Int(1, 3);
    for (int i = 0; i < count; ++i) {
      Light light;
      light.position = Vec3f(Uniform(-30.0f, 30.0f), Uniform(0.0f, 50.0f),
                             Uniform(-30.0f, 30.0f));
      light.intensity = Uniform(0.5f, 2.0f);
      if (Chance(0.3)) {  // round, with a few shadow rays
        light.radius = LogUniform(0.01f, 3.0f);
        light.shadow_samples = Int(1, 4);
      }
      if (Chance(0.3)) light.color = Vec3f(Uniform(0, 1), Uniform(0, 1), 1.0f);
      if (Chance(0.3)) {  // a spot aimed near the middle of the scene
        light.has_spot = true;
        light.spot.direction = Point() - light.position;
        light.spot.cone_degrees = Uniform(0.0f, 60.0f);
        light.spot.fade_degrees = Uniform(0.0f, 20.0f);
      }
      lights.push_back(light);
    }
    return lights;
  }

 private:
  std::mt19937 rng_;
};

inline ShapeList CopyShapes(const ShapeList& shapes) {
  ShapeList copy;
  for (const auto& s : shapes) {
    switch (s->kind) {
      case ShapeKind::kSphere:
        copy.push_back(std::make_unique<Sphere>(static_cast<const Sphere&>(*s)));
        break;
      case ShapeKind::kTriangle:
        copy.push_back(
            std::make_unique<Triangle>(static_cast<const Triangle&>(*s)));
        break;
      case ShapeKind::kRectangle:
        copy.push_back(
            std::make_unique<Rectangle>(static_cast<const Rectangle&>(*s)));
        break;
      case ShapeKind::kGeneric:
        copy.push_back(
            std::make_unique<Cylinder>(dynamic_cast<const Cylinder&>(*s)));
        break;
    }
  }
  return copy;
}

}  // namespace testing_scenes
}  // namespace glimra
