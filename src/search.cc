/*
 * Answers ray queries over a list of shapes by testing them one after another, and builds the
 * searches that callers use through the Search interface. A query yields an index into the list,
 * which the caller hands back to get the shape, its material or its normal. The list is fixed at
 * construction, so an index stays valid as long as its search.
 */
#include "glimra/search.h"

#include <limits>
#include <utility>

#include "glimra/bvh.h"
#include "search_list.h"

namespace glimra {

// Starts from an inside-out box, which any real box replaces: the first shape's lo and hi win over
// the infinities. An empty list returns that inverted box, lo above hi.
Bounds ListBounds(const ShapeList& shapes) {
  const float inf = std::numeric_limits<float>::infinity();
  Bounds b{Vec3f(inf, inf, inf), Vec3f(-inf, -inf, -inf)};
  for (const auto& shape : shapes) {
    Vec3f lo, hi;
    ShapeBounds(*shape, lo, hi);
    b.lo = b.lo.cwiseMin(lo);
    b.hi = b.hi.cwiseMax(hi);
  }
  return b;
}

namespace {

class PlainSearch final : public Search {
 public:
  explicit PlainSearch(ShapeList shapes) : shapes_(std::move(shapes)) {}

  Bounds GetBounds() const override { return ListBounds(shapes_); }

  bool Nearest(const Vec3f& orig, const Vec3f& dir, float limit, float& dist,
               uint32_t& index) const override {
    return NearestInList(shapes_, orig, dir, limit, dist, index);
  }

  bool NearestOrAnyWithin(const Vec3f& orig, const Vec3f& dir, float limit,
                          float within, float& dist,
                          uint32_t& index) const override {
    // Stops at the first hit no farther than within, which need not be the nearest.
    return NearestInList(shapes_, orig, dir, limit, within, dist, index);
  }

  // A texture needs the surface details of the hit even on a shape that does not ask for them
  // itself.
  bool NeedsSurface(uint32_t index) const override {
    const Shape& shape = *shapes_[index];
    return shape.NeedsSurface() || shape.material.texture != nullptr;
  }
  Vec3f ShadingNormal(const SurfaceHit& hit,
                      const Vec3f& point) const override {
    const Shape& shape = *shapes_[hit.index];
    const Vec3f n = shape.GetNormal(point);
    // The flat normal n is passed along as the fallback that Shape::ShadingNormal returns by
    // default.
    return shape.NeedsSurface() ? shape.ShadingNormal(hit, point, n) : n;
  }
  const Shape& GetShape(uint32_t index) const override {
    return *shapes_[index];
  }
  const Material& ShapeMaterial(uint32_t index) const override {
    return shapes_[index]->material;
  }
  size_t size() const override { return shapes_.size(); }

 private:
  const ShapeList shapes_;
};

}  // namespace

std::unique_ptr<Search> MakePlainSearch(ShapeList shapes) {
  return std::make_unique<PlainSearch>(std::move(shapes));
}

std::unique_ptr<Search> MakeTreeSearch(ShapeList shapes, const Vec3f& camera,
                                       bool with_floor, unsigned threads) {
  return std::make_unique<TreeSearch>(std::move(shapes), camera, with_floor,
                                      threads);
}

}  // namespace glimra
