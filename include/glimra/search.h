// The nearest-hit question over a fixed set of shapes, and the two ways of
// answering it: testing every shape (the reference) and the tree.
//
// A search owns its shapes from the moment it is built; nothing can change
// them afterwards, so an answer always belongs to the shapes it was built
// over. Both implementations give the same answers, with one known
// exception: a ray within about 1e-7 rad of a large face's plane, where the
// triangle test's distance is rounding alone and only the plain search
// reports it (see README, Speed).
#pragma once

#include <cstdint>
#include <memory>

#include "glimra/material.h"
#include "glimra/shapes.h"
#include "glimra/vec.h"

namespace glimra {

// An axis-aligned box; empty (lo > hi) when there are no shapes.
struct Bounds {
  Vec3f lo;
  Vec3f hi;
};

class Search {
 public:
  virtual ~Search() = default;

  // Box around every shape's corners, or centre and radius (ShapeBounds).
  virtual Bounds GetBounds() const = 0;

  // Among the shapes that orig + d * dir (dir of unit length) hits at a
  // distance d <= limit, the one with the smallest d, then the smallest
  // index in the list the search was built over. dist and index are set
  // only on a true result.
  virtual bool Nearest(const Vec3f& orig, const Vec3f& dir, float limit,
                       float& dist, uint32_t& index) const = 0;

  // As Nearest, except that once some shape is hit at a distance
  // d <= within, the search may stop and report that shape: a reported
  // distance above within is always the nearest hit's.
  virtual bool NearestOrAnyWithin(const Vec3f& orig, const Vec3f& dir,
                                  float limit, float within, float& dist,
                                  uint32_t& index) const = 0;

  // True when some shape is hit at a distance d <= limit: exactly when
  // Nearest would return true for the same arguments.
  bool AnyHit(const Vec3f& orig, const Vec3f& dir, float limit) const {
    float dist;
    uint32_t index;
    return NearestOrAnyWithin(orig, dir, limit, limit, dist, index);
  }

  // The hit Nearest reported (dist and index) as a surface-hit record: the
  // shape's surface parameters there (Shape::Describe).
  SurfaceHit Describe(const Vec3f& orig, const Vec3f& dir, float dist,
                      uint32_t index) const {
    SurfaceHit hit;
    hit.dist = dist;
    hit.index = index;
    GetShape(index).Describe(orig, dir, hit);
    return hit;
  }

  // Whether shading shape index needs its described hit: for a shading
  // normal of its own (Shape::NeedsSurface) or a texture. Otherwise a
  // record with the distance and index alone will do.
  virtual bool NeedsSurface(uint32_t index) const = 0;

  // Shading data of the shape of a hit: the unit normal at a point on its
  // surface (the hit described where NeedsSurface says so), and its
  // material.
  virtual Vec3f ShadingNormal(const SurfaceHit& hit,
                              const Vec3f& point) const = 0;
  virtual const Material& ShapeMaterial(uint32_t index) const = 0;

  // ShadingNormal for a shape that needs no described hit.
  Vec3f Normal(uint32_t index, const Vec3f& point) const {
    SurfaceHit hit;
    hit.index = index;
    return ShadingNormal(hit, point);
  }

  // The shape at index, as the search was built over it.
  virtual const Shape& GetShape(uint32_t index) const = 0;

  virtual size_t size() const = 0;
};

// Tests every shape for every ray, in list order: the reference.
std::unique_ptr<Search> MakePlainSearch(ShapeList shapes);

// The bounding volume hierarchy (bvh.h). camera is where camera rays
// start; every other ray starts near a shape or, with_floor, on the
// checkerboard. Rays that the tree was not built for are answered by
// testing every shape. threads >= 1 bounds the workers of the build.
std::unique_ptr<Search> MakeTreeSearch(ShapeList shapes, const Vec3f& camera,
                                       bool with_floor, unsigned threads);

}  // namespace glimra
