// Answering rays with the tree: the four child boxes of a node are tested
// at once, nearest first, and a leaf's shapes four at a time by the copies
// of the scalar tests in intersect.h.
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <utility>

#include "bvh_ray.h"
#include "bvh_tree.h"
#include "glimra/bvh.h"
#include "glimra/intersect.h"
#include "glimra/simd4.h"
#include "search_list.h"

namespace glimra {
namespace tree {

namespace {

using simd4::Float4;

// Offsets (in floats) of the near and far rows of each axis in a node, by
// the signs of the direction: bit a set when axis a is negative, where the
// max row is the near one.
struct Rows {
  int32_t near_x, near_y, near_z, far_x, far_y, far_z;
};
constexpr Rows RowsFor(int negative) {
  const int32_t x = 4 * (negative & 1);
  const int32_t y = 8 + 4 * ((negative >> 1) & 1);
  const int32_t z = 16 + 4 * ((negative >> 2) & 1);
  return {x, y, z, 4 - x, 20 - y, 36 - z};
}
constexpr Rows kRows[8] = {RowsFor(0), RowsFor(1), RowsFor(2), RowsFor(3),
                           RowsFor(4), RowsFor(5), RowsFor(6), RowsFor(7)};

// A ray as the four-wide box tests take it: origin and inverse direction
// in every lane, and the rows its signs pick.
struct BoxRay {
  Float4 o[3];
  Float4 inv[3];
  const Rows* rows;
};

inline BoxRay MakeBoxRay(const RayLanes& lanes) {
  int negative;
  const Float4 inverse = BoxInverse(lanes.dir, negative);
  BoxRay r;
  r.o[0] = simd4::Splat<0>(lanes.orig);
  r.o[1] = simd4::Splat<1>(lanes.orig);
  r.o[2] = simd4::Splat<2>(lanes.orig);
  r.inv[0] = simd4::Splat<0>(inverse);
  r.inv[1] = simd4::Splat<1>(inverse);
  r.inv[2] = simd4::Splat<2>(inverse);
  r.rows = &kRows[negative];
  return r;
}

// Bit i set when the ray passes child box i of node before `cull`; the
// entry distances in tnear.
__attribute__((always_inline)) inline unsigned BoxMask(const Node& node,
                                                       const BoxRay& r,
                                                       float cull_dist,
                                                       Float4& tnear) {
  const float* b = &node.bounds[0][0];
  const Rows& rows = *r.rows;
  const Float4 cull = simd4::Set1(cull_dist);
  const Float4 nx = (simd4::Load(b + rows.near_x) - r.o[0]) * r.inv[0];
  const Float4 ny = (simd4::Load(b + rows.near_y) - r.o[1]) * r.inv[1];
  const Float4 nz = (simd4::Load(b + rows.near_z) - r.o[2]) * r.inv[2];
  const Float4 fx = (simd4::Load(b + rows.far_x) - r.o[0]) * r.inv[0];
  const Float4 fy = (simd4::Load(b + rows.far_y) - r.o[1]) * r.inv[1];
  const Float4 fz = (simd4::Load(b + rows.far_z) - r.o[2]) * r.inv[2];
  tnear = simd4::Max(simd4::Max(nx, ny), simd4::Max(nz, simd4::Zero()));
  const Float4 tfar = simd4::Min(simd4::Min(fx, fy), simd4::Min(fz, cull));
  return static_cast<unsigned>(
      simd4::MoveMask(simd4::LessEqual(tnear, tfar)));
}

// The walk below the root, for rays that pass some of its boxes (mask, at
// entry distances tnear). With kMayStop, returns true as soon as the
// nearest shape so far lies within `within`. Up to that point it visits
// exactly what the nearest-hit search visits, so it finds a hit exactly
// when that search does, and any answer beyond `within` is that search's.
// It sets up the box tests anew from the ray's lanes: were the caller's
// passed, they would be kept in memory on every ray, a one-node tree's
// included, for the few that come here.
template <bool kMayStop>
__attribute__((noinline)) bool Walk4(const Tree& tree, const ShapeList& shapes,
                                     const Vec3f& orig, const Vec3f& dir,
                                     RayLanes lanes, unsigned mask,
                                     Float4 tnear, float within, Best& best) {
  const BoxRay box = MakeBoxRay(lanes);
  Ray4 ray;
  ray.o[0] = box.o[0];
  ray.o[1] = box.o[1];
  ray.o[2] = box.o[2];
  ray.d[0] = simd4::Splat<0>(lanes.dir);
  ray.d[1] = simd4::Splat<1>(lanes.dir);
  ray.d[2] = simd4::Splat<2>(lanes.dir);
  StackEntry stack[kStackSize + 2];
  int top = 0;
  alignas(16) float t[4];
  simd4::Store(t, tnear);
  int32_t ref = NextChild<4, kMayStop>(mask, tree.nodes[tree.root].child, t,
                                       stack, top);
  for (;;) {
    if (ref >= 0) {
      const Node& node = tree.nodes[ref];
      mask = BoxMask(node, box, best.dist * kCullSlack, tnear);
      if (mask != 0) {
        simd4::Store(t, tnear);
        ref = NextChild<4, kMayStop>(mask, node.child, t, stack, top);
        continue;
      }
    } else if (TestLeaf<kMayStop>(tree, shapes, orig, dir, ray, ref, within,
                                  best)) {
      return true;
    }
    if (!PopNearer(stack, top, best, ref)) return false;
  }
}

// The four-wide nodes from the root. The root's boxes are tested before
// anything else is set up, so that rays passing none of them cost little;
// a tree of one node (a few shapes) is walked here, without a call, as a
// root that is a leaf is.
template <bool kMayStop>
__attribute__((always_inline)) inline bool Traverse4(
    const Tree& tree, const ShapeList& shapes, const Vec3f& orig,
    const Vec3f& dir, const RayLanes& lanes, float within, Best& best) {
  int32_t ref = tree.root;
  StackEntry stack[4];
  int top = 0;
  if (ref >= 0) {
    const BoxRay box = MakeBoxRay(lanes);
    Float4 tnear;
    const Node& root = tree.nodes[ref];
    const unsigned mask =
        BoxMask(root, box, best.dist * kCullSlack, tnear);
    if (mask == 0) return false;
    if (!tree.one_node) {
      return Walk4<kMayStop>(tree, shapes, orig, dir, lanes, mask, tnear,
                             within, best);
    }
    alignas(16) float t[4];
    simd4::Store(t, tnear);
    ref = NextChild<4, kMayStop>(mask, root.child, t, stack, top);
  }
  const Ray4 ray = SplatRay(lanes);
  for (;;) {
    if (TestLeaf<kMayStop>(tree, shapes, orig, dir, ray, ref, within, best)) {
      return true;
    }
    if (!PopNearer(stack, top, best, ref)) return false;
  }
}

// The shapes tested on every ray, then the four-wide tree: the nearest
// hit at a distance <= limit, ties to the smaller index; with kMayStop,
// the first hit found at a distance <= within, once there is one.
template <bool kMayStop>
__attribute__((always_inline)) inline bool Traverse(
    const Tree& tree, const ShapeList& shapes, const Vec3f& orig,
    const Vec3f& dir, const RayLanes& lanes, float limit, float within,
    float& dist, uint32_t& index) {
  Best best{limit, UINT32_MAX};
  if (tree.always.empty() ||
      !TestAlways<kMayStop>(tree, shapes, orig, dir, within, best)) {
    if (tree.root != kEmpty) {
      Traverse4<kMayStop>(tree, shapes, orig, dir, lanes, within, best);
    }
  }
  if (best.index == UINT32_MAX) return false;
  dist = best.dist;
  index = best.index;
  return true;
}

// Search::NearestOrAnyWithin, with kMayStop false for Search::Nearest.
// A call of its own, so that the entries' test for eight-wide nodes costs
// no more than itself.
template <bool kMayStop>
__attribute__((noinline)) bool Search(
    const Tree& tree, const ShapeList& shapes, const Vec3f& orig,
    const Vec3f& dir, float limit, float within, float& dist,
    uint32_t& index) {
  const RayLanes lanes = Lanes(orig, dir);
  if (!Covers(tree, dir, lanes)) {
    return SearchList(shapes, orig, dir, limit, within, dist, index);
  }
  return Traverse<kMayStop>(tree, shapes, orig, dir, lanes, limit, within,
                            dist, index);
}

}  // namespace

template <bool kMayStop>
bool TestAlways(const Tree& tree, const ShapeList& shapes, const Vec3f& orig,
                const Vec3f& dir, float within, Best& best) {
  for (uint32_t i : tree.always) {
    float d;
    if (shapes[i]->RayIntersect(orig, dir, d) && best.Offer(d, i) &&
        kMayStop && best.dist <= within) {
      return true;
    }
  }
  return false;
}
template bool TestAlways<false>(const Tree&, const ShapeList&, const Vec3f&,
                                const Vec3f&, float, Best&);
template bool TestAlways<true>(const Tree&, const ShapeList&, const Vec3f&,
                               const Vec3f&, float, Best&);

bool SearchList(const ShapeList& shapes, const Vec3f& orig, const Vec3f& dir,
                float limit, float within, float& dist, uint32_t& index) {
  return NearestInList(shapes, orig, dir, limit, within, dist, index);
}

Vec3f ShadingNormal(const Tree& tree, const ShapeList& shapes,
                    const SurfaceHit& hit, const Vec3f& point) {
  const ShapeInfo& info = tree.info[hit.index];
  const uint32_t kind = info.material & kKindMask;
  if (kind == kFlatNormal) return info.point;
  if (kind == kSphereCenter) {
    return Normalized(point - info.point);  // as Sphere::GetNormal
  }
  const Shape& shape = *shapes[hit.index];
  const Vec3f flat = kind == kAskFlat ? info.point : shape.GetNormal(point);
  return shape.NeedsSurface() ? shape.ShadingNormal(hit, point, flat) : flat;
}

}  // namespace tree

TreeSearch::TreeSearch(ShapeList shapes, const Vec3f& camera, bool with_floor,
                       unsigned threads, TreeWidth width)
    : shapes_(std::move(shapes)), tree_(std::make_unique<tree::Tree>()) {
  tree::Build(shapes_, camera, with_floor, threads, width, *tree_);
}

TreeSearch::~TreeSearch() = default;

Bounds TreeSearch::GetBounds() const { return ListBounds(shapes_); }

// The entries run once per ray: the tree's first test is inline, the walk
// below the root a call (see Walk4); the eight-wide search is one call of
// its own, compiled for the wider registers (bvh_wide.cc).
bool TreeSearch::Nearest(const Vec3f& orig, const Vec3f& dir, float limit,
                         float& dist, uint32_t& index) const {
#if defined(GLIMRA_WIDE_NODES)
  if (tree_->root8 != tree::kEmpty) {
    return tree::SearchWide<false>(*tree_, shapes_, orig, dir, limit,
                                   -std::numeric_limits<float>::infinity(),
                                   dist, index);
  }
#endif
  return tree::Search<false>(*tree_, shapes_, orig, dir, limit,
                             -std::numeric_limits<float>::infinity(), dist,
                             index);
}

bool TreeSearch::NearestOrAnyWithin(const Vec3f& orig, const Vec3f& dir,
                                    float limit, float within, float& dist,
                                    uint32_t& index) const {
  // Nothing is hit at a distance of -infinity or below: only the nearest.
  if (within == -std::numeric_limits<float>::infinity()) {
    return Nearest(orig, dir, limit, dist, index);
  }
#if defined(GLIMRA_WIDE_NODES)
  if (tree_->root8 != tree::kEmpty) {
    return tree::SearchWide<true>(*tree_, shapes_, orig, dir, limit, within,
                                  dist, index);
  }
#endif
  return tree::Search<true>(*tree_, shapes_, orig, dir, limit, within, dist,
                            index);
}

bool TreeSearch::NeedsSurface(uint32_t index) const {
  return (tree_->info[index].material & tree::kAskShape) != 0;
}

Vec3f TreeSearch::ShadingNormal(const SurfaceHit& hit,
                                const Vec3f& point) const {
  return tree::ShadingNormal(*tree_, shapes_, hit, point);
}

const Material& TreeSearch::ShapeMaterial(uint32_t index) const {
  return tree_->materials[tree_->info[index].material & ~tree::kKindMask];
}

const TreeStats& TreeSearch::stats() const { return tree_->stats; }

bool TreeSearch::Answers(const Vec3f& orig, const Vec3f& dir) const {
  return tree::Covers(*tree_, dir, tree::Lanes(orig, dir));
}

}  // namespace glimra
