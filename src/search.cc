#include "glimra/search.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "glimra/bvh.h"

namespace glimra {

namespace {

Bounds ShapeListBounds(const ShapeList& shapes) {
  const float inf = std::numeric_limits<float>::infinity();
  Bounds b{Vec3f(inf, inf, inf), Vec3f(-inf, -inf, -inf)};
  auto grow = [&b](const Vec3f& p) {
    b.lo = b.lo.cwiseMin(p);
    b.hi = b.hi.cwiseMax(p);
  };
  for (const auto& shape : shapes) {
    if (const auto* s = dynamic_cast<const Sphere*>(shape.get())) {
      const Vec3f r(s->radius, s->radius, s->radius);
      grow(s->position - r);
      grow(s->position + r);
    } else if (const auto* t = dynamic_cast<const Triangle*>(shape.get())) {
      grow(t->p0);
      grow(t->p1);
      grow(t->p2);
    } else if (const auto* q = dynamic_cast<const Rectangle*>(shape.get())) {
      grow(q->p0);
      grow(q->p1);
      grow(q->p2);
      grow(q->p3);
    }
  }
  return b;
}

// Every shape for every ray, in list order.
class PlainSearch : public Search {
 public:
  explicit PlainSearch(ShapeList shapes) : shapes_(std::move(shapes)) {}

  Bounds GetBounds() const override { return ShapeListBounds(shapes_); }

  bool Nearest(const Vec3f& orig, const Vec3f& dir, float limit, float& dist,
               uint32_t& index) const override {
    bool found = false;
    float best = 0.0f;
    for (size_t i = 0; i < shapes_.size(); ++i) {
      float d;
      if (shapes_[i]->RayIntersect(orig, dir, d) && d <= limit &&
          (!found || d < best)) {
        best = d;
        index = static_cast<uint32_t>(i);
        found = true;
      }
    }
    if (found) dist = best;
    return found;
  }

  bool AnyHit(const Vec3f& orig, const Vec3f& dir,
              float limit) const override {
    for (const auto& shape : shapes_) {
      float d;
      if (shape->RayIntersect(orig, dir, d) && d <= limit) return true;
    }
    return false;
  }

  Vec3f Normal(uint32_t index, const Vec3f& point) const override {
    return shapes_[index]->GetNormal(point);
  }
  const Material& ShapeMaterial(uint32_t index) const override {
    return shapes_[index]->material;
  }
  size_t size() const override { return shapes_.size(); }
  const ShapeList& shapes() const { return shapes_; }

 private:
  ShapeList shapes_;
};

// The tree; rays it was not built for go through the plain search over the
// same shapes.
class TreeSearch : public Search {
 public:
  TreeSearch(ShapeList shapes, const Vec3f& camera, bool with_floor)
      : plain_(std::move(shapes)) {
    bvh_.Build(Shapes(), camera, with_floor);
  }

  Bounds GetBounds() const override { return plain_.GetBounds(); }

  bool Nearest(const Vec3f& orig, const Vec3f& dir, float limit, float& dist,
               uint32_t& index) const override {
    switch (bvh_.Nearest(Shapes(), orig, dir, limit, dist, index)) {
      case Bvh::Answer::kHit:
        return true;
      case Bvh::Answer::kMiss:
        return false;
      case Bvh::Answer::kCannotAnswer:
        break;
    }
    return plain_.Nearest(orig, dir, limit, dist, index);
  }

  bool AnyHit(const Vec3f& orig, const Vec3f& dir,
              float limit) const override {
    float d;
    uint32_t i;
    return Nearest(orig, dir, limit, d, i);
  }

  Vec3f Normal(uint32_t index, const Vec3f& point) const override {
    return bvh_.Normal(Shapes(), index, point);
  }
  const Material& ShapeMaterial(uint32_t index) const override {
    return bvh_.ShapeMaterial(Shapes(), index);
  }
  size_t size() const override { return plain_.size(); }

 private:
  const ShapeList& Shapes() const { return plain_.shapes(); }

  PlainSearch plain_;
  Bvh bvh_;
};

}  // namespace

std::unique_ptr<Search> MakePlainSearch(ShapeList shapes) {
  return std::make_unique<PlainSearch>(std::move(shapes));
}

std::unique_ptr<Search> MakeTreeSearch(ShapeList shapes, const Vec3f& camera,
                                       bool with_floor, unsigned /*threads*/) {
  return std::make_unique<TreeSearch>(std::move(shapes), camera, with_floor);
}

}  // namespace glimra
