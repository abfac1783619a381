/*
 * Computes normals for flat shapes once, from their corners and a given back direction, and wraps
 * a Search so that shading uses them. Ray queries, bounds and materials pass straight to the inner
 * search; only ShadingNormal differs. The normals are looked up by hit index, so the list must
 * follow the same shape order as the inner search.
 */
#include "glimra/facing.h"

#include <cmath>
#include <limits>
#include <utility>

namespace glimra {

std::vector<Vec3f> FacingNormals(const ShapeList& shapes, const Vec3f& back) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // NaN marks a shape without plane corners; ShadingNormal tests x for it and leaves such shapes
  // to the inner search.
  std::vector<Vec3f> normals(shapes.size(), Vec3f(nan, nan, nan));
  for (size_t i = 0; i < shapes.size(); ++i) {
    Vec3f p0, p1, p2;
    if (shapes[i]->PlaneCorners(p0, p1, p2)) {
      normals[i] = FacingNormal(p0, p1, p2, back);
    }
  }
  return normals;
}

namespace {

class Facing : public Search {
 public:
  Facing(std::unique_ptr<Search> inner, std::vector<Vec3f> normals)
      : inner_(std::move(inner)), normals_(std::move(normals)) {}

  Bounds GetBounds() const override { return inner_->GetBounds(); }
  bool Nearest(const Vec3f& orig, const Vec3f& dir, float limit, float& dist,
               uint32_t& index) const override {
    return inner_->Nearest(orig, dir, limit, dist, index);
  }
  bool NearestOrAnyWithin(const Vec3f& orig, const Vec3f& dir,
                          float limit, float within, float& dist,
                          uint32_t& index) const override {
    return inner_->NearestOrAnyWithin(orig, dir, limit, within, dist, index);
  }
  bool NeedsSurface(uint32_t index) const override {
    return inner_->NeedsSurface(index);
  }
  Vec3f ShadingNormal(const SurfaceHit& hit,
                      const Vec3f& point) const override {
    const Vec3f& n = normals_[hit.index];
    if (std::isnan(n.x())) return inner_->ShadingNormal(hit, point);
    // The cheap answer comes first: when the inner search needs no surface data for this index,
    // the shape is not fetched at all.
    if (!inner_->NeedsSurface(hit.index)) return n;
    const Shape& shape = inner_->GetShape(hit.index);
    // The inner search may ask for surface data although the shape itself does not; the flat
    // normal then stands. A shape that does need it gets n to start from.
    return shape.NeedsSurface() ? shape.ShadingNormal(hit, point, n) : n;
  }
  const Material& ShapeMaterial(uint32_t index) const override {
    return inner_->ShapeMaterial(index);
  }
  const Shape& GetShape(uint32_t index) const override {
    return inner_->GetShape(index);
  }
  size_t size() const override { return inner_->size(); }

 private:
  std::unique_ptr<Search> inner_;
  std::vector<Vec3f> normals_;
};

}  // namespace

std::unique_ptr<Search> FacingSearch(std::unique_ptr<Search> inner,
                                     std::vector<Vec3f> normals) {
  return std::make_unique<Facing>(std::move(inner), std::move(normals));
}

}  // namespace glimra
