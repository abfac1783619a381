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

// The padding assumes a unit direction and an origin where rays of the
// scene start; anything else (NaN included) is not answered.
bool Covers(const Tree& tree, const Vec3f& dir, const RayLanes& lanes) {
  const float length2 =
      dir.x() * dir.x() + dir.y() * dir.y() + dir.z() * dir.z();
  const Float4 inside =
      simd4::And(simd4::GreaterEqual(lanes.orig, simd4::Load(tree.origin_lo)),
                 simd4::LessEqual(lanes.orig, simd4::Load(tree.origin_hi)));
  return tree.usable && std::fabs(length2 - 1.0f) <= 0x1p-21f &&
         simd4::MoveMask(inside) == 0xF;
}

// The four-wide nodes from the root. With kMayStop, returns true as soon
// as the nearest shape so far lies within `within`. Up to that point it
// visits exactly what the nearest-hit search visits, so it finds a hit
// exactly when that search does, and any answer beyond `within` is that
// search's.
template <bool kMayStop>
bool Traverse4(const Tree& tree, const ShapeList& shapes, const Vec3f& orig,
               const Vec3f& dir, const RayLanes& lanes, float within,
               Best& best) {
  const Ray4 ray = SplatRay(lanes);
  int negative;
  const Float4 inverse = BoxInverse(lanes.dir, negative);
  const Float4 inv[3] = {simd4::Splat<0>(inverse), simd4::Splat<1>(inverse),
                         simd4::Splat<2>(inverse)};
  const Rows& rows = kRows[negative];

  struct Entry {
    int32_t ref;
    float t;
  };
  // Two spare entries: a node pushes three whatever its count.
  Entry stack[kStackSize + 2];
  int top = 0;
  int32_t ref = tree.root;
  const Float4 zero = simd4::Zero();
  for (;;) {
    if (ref >= 0) {
      const float* b = &tree.nodes[ref].bounds[0][0];
      const Float4 cull = simd4::Set1(best.dist * kCullSlack);
      const Float4 nx = (simd4::Load(b + rows.near_x) - ray.o[0]) * inv[0];
      const Float4 ny = (simd4::Load(b + rows.near_y) - ray.o[1]) * inv[1];
      const Float4 nz = (simd4::Load(b + rows.near_z) - ray.o[2]) * inv[2];
      const Float4 fx = (simd4::Load(b + rows.far_x) - ray.o[0]) * inv[0];
      const Float4 fy = (simd4::Load(b + rows.far_y) - ray.o[1]) * inv[1];
      const Float4 fz = (simd4::Load(b + rows.far_z) - ray.o[2]) * inv[2];
      const Float4 tnear = simd4::Max(simd4::Max(nx, ny), simd4::Max(nz, zero));
      const Float4 tfar = simd4::Min(simd4::Min(fx, fy), simd4::Min(fz, cull));
      int mask = simd4::MoveMask(simd4::LessEqual(tnear, tfar));
      if (mask != 0) {
        const int32_t* child = tree.nodes[ref].child;
        if ((mask & (mask - 1)) == 0) {  // one child: no sorting
          ref = child[__builtin_ctz(mask)];
          continue;
        }
        alignas(16) float t[4];
        simd4::Store(t, tnear);
        if (kMayStop) {
          // Any hit close enough ends the search and an unhit ray visits
          // every box before the limit whatever the order: no sorting.
          ref = child[__builtin_ctz(mask)];
          mask &= mask - 1;
          while (mask) {
            const int i = __builtin_ctz(mask);
            mask &= mask - 1;
            stack[top++] = Entry{child[i], t[i]};
          }
          continue;
        }
        // Nearest child next, the others on the stack farthest first.
        Entry hit[4] = {};
        int count = 0;
        while (mask) {
          const int i = __builtin_ctz(mask);
          mask &= mask - 1;
          Entry e{child[i], t[i]};
          int k = count++;
          while (k > 0 && hit[k - 1].t < e.t) {
            hit[k] = hit[k - 1];
            --k;
          }
          hit[k] = e;
        }
        // All but the nearest, always copying three (a copy of varying
        // length would be a call to memcpy).
        stack[top] = hit[0];
        stack[top + 1] = hit[1];
        stack[top + 2] = hit[2];
        top += count - 1;
        ref = hit[count - 1].ref;
        continue;
      }
    } else if (TestLeaf<kMayStop>(tree, shapes, orig, dir, ray, ref, within,
                                  best)) {
      return true;
    }
    // Next entry that may still hold something nearer.
    const float cull = best.dist * kCullSlack;
    do {
      if (top == 0) return false;
      --top;
    } while (stack[top].t > cull);
    ref = stack[top].ref;
  }
}

// The shapes tested on every ray, then the tree (eight-wide where it was
// built so).
template <bool kMayStop>
Answer Traverse(const Tree& tree, const ShapeList& shapes, const Vec3f& orig,
                const Vec3f& dir, const RayLanes& lanes, float limit,
                float within, float& dist, uint32_t& index) {
  Best best{limit, UINT32_MAX};
  bool stopped = false;
  for (uint32_t i : tree.always) {
    float d;
    if (shapes[i]->RayIntersect(orig, dir, d) && best.Offer(d, i) &&
        kMayStop && best.dist <= within) {
      stopped = true;
      break;
    }
  }
  if (!stopped) {
#if defined(GLIMRA_WIDE_NODES)
    if (tree.root8 != kEmpty) {
      TraverseWide<kMayStop>(tree, shapes, orig, dir, lanes, within, best);
    } else
#endif
    if (tree.root != kEmpty) {
      Traverse4<kMayStop>(tree, shapes, orig, dir, lanes, within, best);
    }
  }
  if (best.index == UINT32_MAX) return Answer::kMiss;
  dist = best.dist;
  index = best.index;
  return Answer::kHit;
}

}  // namespace

Answer Nearest(const Tree& tree, const ShapeList& shapes, const Vec3f& orig,
               const Vec3f& dir, float limit, float within, float& dist,
               uint32_t& index) {
  const RayLanes lanes = Lanes(orig, dir);
  if (!Covers(tree, dir, lanes)) return Answer::kCannotAnswer;
  // Nothing is hit at a distance of -infinity or below: only the nearest.
  if (within == -std::numeric_limits<float>::infinity()) {
    return Traverse<false>(tree, shapes, orig, dir, lanes, limit, within, dist,
                           index);
  }
  return Traverse<true>(tree, shapes, orig, dir, lanes, limit, within, dist,
                        index);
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

// Both entries take the whole search inline: they run once per ray.
__attribute__((flatten)) bool TreeSearch::Nearest(const Vec3f& orig,
                                                  const Vec3f& dir, float limit,
                                                  float& dist,
                                                  uint32_t& index) const {
  return NearestOrAnyWithin(orig, dir, limit,
                            -std::numeric_limits<float>::infinity(), dist,
                            index);
}

__attribute__((flatten)) bool TreeSearch::NearestOrAnyWithin(
    const Vec3f& orig, const Vec3f& dir, float limit, float within,
    float& dist, uint32_t& index) const {
  switch (
      tree::Nearest(*tree_, shapes_, orig, dir, limit, within, dist, index)) {
    case tree::Answer::kHit:
      return true;
    case tree::Answer::kMiss:
      return false;
    case tree::Answer::kCannotAnswer:
      break;
  }
  return NearestInList(shapes_, orig, dir, limit, within, dist, index);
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
