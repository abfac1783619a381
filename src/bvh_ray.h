// What both traversals (four-wide nodes in bvh_traverse.cc, eight-wide in
// bvh_wide.cc) share: the best hit so far, a ray's inverse direction and
// the order of a node's box rows for it, and the test of one leaf. Nothing
// outside the tree sees it.
#pragma once

#include <cmath>
#include <cstdint>

#include "bvh_tree.h"
#include "glimra/intersect.h"
#include "glimra/shapes.h"
#include "glimra/simd4.h"
#include "glimra/vec.h"

namespace glimra {
namespace tree {

// Culling keeps boxes that start up to this factor beyond the best hit so
// far, so a distance the float test reports a little short of the
// geometric one (rays skimming a face) still finds its box.
constexpr float kCullSlack = 1.0f + 0x1p-7f;
// A direction component smaller than this is replaced by it for the box
// tests: the ray then drifts less than 1e-21 over any distance that
// counts, far less than any padding, and the slab products stay finite.
constexpr float kTinyComponent = 0x1p-80f;

struct Best {
  float dist;
  uint32_t index;
  // The list order decides between equal distances.
  bool Offer(float d, uint32_t i) {
    if (d < dist || (d == dist && i < index)) {
      dist = d;
      index = i;
      return true;
    }
    return false;
  }
};

// A ray with its origin and direction four-wide, a 0 in the spare lanes.
struct RayLanes {
  simd4::Float4 orig;
  simd4::Float4 dir;
};

inline RayLanes Lanes(const Vec3f& orig, const Vec3f& dir) {
  return {simd4::Load3(orig.data()), simd4::Load3(dir.data())};
}

// The three inverses of the direction for the box tests (the spare lane's
// is not used), small components replaced by kTinyComponent of their sign;
// negative gets bit a set when axis a points toward smaller values (-0
// included).
inline simd4::Float4 BoxInverse(simd4::Float4 dir, int& negative) {
  using namespace simd4;
  const Float4 sign_bit = Set1(-0.0f);
  const Float4 tiny = Set1(kTinyComponent);
  const Float4 small = Less(AndNot(sign_bit, dir), tiny);
  const Float4 safe = Or(And(small, Or(And(sign_bit, dir), tiny)),
                         AndNot(small, dir));
  negative = MoveMask(Less(safe, Zero())) & 7;
  return Set1(1.0f) / safe;
}

inline Ray4 SplatRay(const RayLanes& lanes) {
  Ray4 ray;
  ray.o[0] = simd4::Splat<0>(lanes.orig);
  ray.o[1] = simd4::Splat<1>(lanes.orig);
  ray.o[2] = simd4::Splat<2>(lanes.orig);
  ray.d[0] = simd4::Splat<0>(lanes.dir);
  ray.d[1] = simd4::Splat<1>(lanes.dir);
  ray.d[2] = simd4::Splat<2>(lanes.dir);
  return ray;
}

// A subtree still to visit, and where the ray enters its box.
struct StackEntry {
  int32_t ref;
  float t;
};

// The child to visit next among the boxes a ray passes (mask: bit i for
// child i, at least one set; t: their entry distances), the others pushed
// on the stack. Nearest first, the others farthest first on the stack
// (sorted as they are pushed); with kMayStop any order will do (a hit
// close enough ends the search, and an unhit ray visits every box before
// the limit whatever the order), so they are not sorted. The stack needs
// room for kWidth entries above top.
template <int kWidth, bool kMayStop>
__attribute__((always_inline)) inline int32_t NextChild(
    unsigned mask, const int32_t* child, const float* t, StackEntry* stack,
    int& top) {
  if ((mask & (mask - 1)) == 0) return child[__builtin_ctz(mask)];
  if (kMayStop) {
    const int32_t first = child[__builtin_ctz(mask)];
    mask &= mask - 1;
    do {
      const int i = __builtin_ctz(mask);
      mask &= mask - 1;
      stack[top++] = StackEntry{child[i], t[i]};
    } while (mask);
    return first;
  }
  const int base = top;
  do {
    const int i = __builtin_ctz(mask);
    mask &= mask - 1;
    const StackEntry e{child[i], t[i]};
    int k = top++;
    while (k > base && stack[k - 1].t < e.t) {
      stack[k] = stack[k - 1];
      --k;
    }
    stack[k] = e;
  } while (mask);
  return stack[--top].ref;
}

// The next entry of the stack that may still hold something nearer than
// best (into ref), or false when there is none.
__attribute__((always_inline)) inline bool PopNearer(const StackEntry* stack,
                                                     int& top,
                                                     const Best& best,
                                                     int32_t& ref) {
  const float cull = best.dist * kCullSlack;
  do {
    if (top == 0) return false;
    --top;
  } while (stack[top].t > cull);
  ref = stack[top].ref;
  return true;
}

// Tests the shapes of the leaf ref (< 0) and offers their hits. With
// kMayStop, returns true as soon as the best hit lies within `within`.
template <bool kMayStop>
__attribute__((always_inline)) inline bool TestLeaf(
    const Tree& tree, const ShapeList& shapes, const Vec3f& orig,
    const Vec3f& dir, const Ray4& ray, int32_t ref, float within, Best& best) {
  const uint32_t code = ~static_cast<uint32_t>(ref);
  const Pack* pack = &tree.packs[code >> kPackShift];
  alignas(16) float d[4];
  if (code & kTrianglePack) {
    simd4::Float4 d4;
    int mask = TriangleIntersect4(pack->p0, pack->e1, pack->e2, ray, d4);
    if (mask != 0) {
      simd4::Store(d, d4);
      const int hits = mask;
      do {
        const int lane = __builtin_ctz(mask);
        mask &= mask - 1;
        const uint32_t shape = pack->shape[lane];
        bool taken;
        if ((shape & (kRecheck | kAfterFirst)) == 0) {
          taken = best.Offer(d[lane], shape);
        } else if (shape & kAfterFirst) {
          // The rectangle's hit is its first triangle's (that lane's own)
          // where that one is hit.
          taken = (hits & (1 << (lane - 1))) == 0 &&
                  best.Offer(d[lane], shape & ~kAfterFirst);
        } else {
          const uint32_t i = shape & ~kRecheck;
          float t;
          taken = shapes[i]->RayIntersect(orig, dir, t) && best.Offer(t, i);
        }
        if (kMayStop && taken && best.dist <= within) return true;
      } while (mask);
    }
    ++pack;
  }
  if (code & kSpherePack) {
    simd4::Float4 d4;
    int mask = SphereIntersect4(pack->p0, pack->e1[0], ray, d4);
    if (mask != 0) {
      simd4::Store(d, d4);
      do {
        const int lane = __builtin_ctz(mask);
        mask &= mask - 1;
        if (best.Offer(d[lane], pack->shape[lane]) && kMayStop &&
            best.dist <= within) {
          return true;
        }
      } while (mask);
    }
    ++pack;
  }
  if (code & kGenericPack) {
    for (uint32_t i : pack->shape) {
      if (i == kNoShape) break;
      float t;
      if (shapes[i]->RayIntersect(orig, dir, t) && best.Offer(t, i) &&
          kMayStop && best.dist <= within) {
        return true;
      }
    }
  }
  return false;
}

// The padding assumes a unit direction and an origin where rays of the
// scene start; anything else (NaN included) is not answered.
__attribute__((always_inline)) inline bool Covers(const Tree& tree,
                                                  const Vec3f& dir,
                                                  const RayLanes& lanes) {
  const float length2 =
      dir.x() * dir.x() + dir.y() * dir.y() + dir.z() * dir.z();
  const simd4::Float4 inside = simd4::And(
      simd4::GreaterEqual(lanes.orig, simd4::Load(tree.origin_lo)),
      simd4::LessEqual(lanes.orig, simd4::Load(tree.origin_hi)));
  return std::fabs(length2 - 1.0f) <= 0x1p-21f &&
         simd4::MoveMask(inside) == 0xF;
}

// The shapes tested on every ray, in list order: true when stopped with a
// hit within `within`.
template <bool kMayStop>
__attribute__((noinline)) bool TestAlways(const Tree& tree,
                                          const ShapeList& shapes,
                                          const Vec3f& orig, const Vec3f& dir,
                                          float within, Best& best);

// Rays the tree was not built for test every shape.
__attribute__((noinline, cold)) bool SearchList(const ShapeList& shapes,
                                                const Vec3f& orig,
                                                const Vec3f& dir, float limit,
                                                float within, float& dist,
                                                uint32_t& index);

#if defined(GLIMRA_WIDE_NODES)
// The whole search over the eight-wide nodes from tree.root8
// (bvh_wide.cc), as Search in bvh_traverse.cc for the four-wide ones:
// Search::NearestOrAnyWithin, with kMayStop false for Search::Nearest.
// Compiled for AVX2 alone: call it only when WideTreeNodesSupported().
template <bool kMayStop>
__attribute__((target("avx2"))) bool SearchWide(
    const Tree& tree, const ShapeList& shapes, const Vec3f& orig,
    const Vec3f& dir, float limit, float within, float& dist,
    uint32_t& index);
#endif

}  // namespace tree
}  // namespace glimra
