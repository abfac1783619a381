// Eight-wide nodes: the builder's splits taken eight ranges to a node,
// walked with 256-bit registers where the processor has them. The box
// tests are the four-wide ones, lane for lane (the same IEEE operations in
// the same order), the boxes are the builder's boxes of the same ranges of
// shapes, the leaves are the same packs tested by the same code, and the
// nearest hit does not depend on the order in which boxes are visited nor
// on how the ranges are grouped into nodes: every nearest hit is the
// four-wide one, and a hit within a distance is found exactly when
// four-wide finds one.
//
// Only the traversal below is compiled for those registers (a function
// attribute, not a flag of the whole file), so the rest of the library
// runs on any x86-64 processor and this path is taken only where the
// processor says it has them.
#include <algorithm>
#include <cstdint>

#if defined(GLIMRA_WIDE_NODES)
#include <immintrin.h>
#endif

#include "bvh_ray.h"
#include "bvh_tree.h"

namespace glimra {
namespace tree {

#if defined(GLIMRA_WIDE_NODES)

namespace {

float HalfArea(const Halves& h) {
  const float dx = h.hi[0] - h.lo[0];
  const float dy = h.hi[1] - h.lo[1];
  const float dz = h.hi[2] - h.lo[2];
  return dx * dy + dy * dz + dz * dx;
}

// The eight-wide node over the split range `whole` and everything below
// it, appended depth first (a node before its children): the largest
// range among its children is split while there are fewer than eight, so
// nodes come out full where the four-wide ones could only take a whole
// four-wide child or none. Returns false when the depth exceeds `levels`.
bool Collapse(const BigVector<Halves>& splits, int32_t whole, int levels,
              BigVector<Node8>& out, int32_t& index) {
  if (levels == 0) return false;
  int32_t slots[8] = {splits[whole].left, splits[whole].right};
  int count = 2;
  while (count < 8) {
    int pick = -1;
    float area = -1.0f;
    for (int i = 0; i < count; ++i) {
      const Halves& h = splits[slots[i]];
      if (h.left < 0) continue;
      const float a = HalfArea(h);
      if (a > area) {
        area = a;
        pick = i;
      }
    }
    if (pick < 0) break;
    const Halves& open = splits[slots[pick]];
    slots[pick] = open.left;
    slots[count++] = open.right;
  }

  index = static_cast<int32_t>(out.size());
  out.emplace_back();
  int32_t refs[8];
  for (int i = 0; i < 8; ++i) {
    refs[i] = kEmpty;
    if (i >= count) continue;
    const Halves& h = splits[slots[i]];
    if (h.left < 0) {
      refs[i] = h.leaf;
    } else if (!Collapse(splits, slots[i], levels - 1, out, refs[i])) {
      return false;
    }
  }
  Node8& wide = out[index];
  for (int i = 0; i < 8; ++i) {
    wide.child[i] = refs[i];
    for (int a = 0; a < 3; ++a) {
      wide.bounds[2 * a][i] = i < count ? splits[slots[i]].lo[a] : kInfinity;
      wide.bounds[2 * a + 1][i] =
          i < count ? splits[slots[i]].hi[a] : -kInfinity;
    }
  }
  return true;
}

// Offsets (in floats) of the near and far rows of each axis in a node, as
// in bvh_traverse.cc with eight floats to a row.
struct Rows8 {
  int32_t near_x, near_y, near_z, far_x, far_y, far_z;
};
constexpr Rows8 RowsFor8(int negative) {
  const int32_t x = 8 * (negative & 1);
  const int32_t y = 16 + 8 * ((negative >> 1) & 1);
  const int32_t z = 32 + 8 * ((negative >> 2) & 1);
  return {x, y, z, 8 - x, 40 - y, 72 - z};
}
constexpr Rows8 kRows8[8] = {RowsFor8(0), RowsFor8(1), RowsFor8(2),
                             RowsFor8(3), RowsFor8(4), RowsFor8(5),
                             RowsFor8(6), RowsFor8(7)};

}  // namespace

void BuildWide(const BigVector<Halves>& splits, Tree& tree) {
  tree.nodes8.clear();
  tree.root8 = kEmpty;
  if (splits.empty() || splits[0].left < 0) return;  // a leaf
  tree.nodes8.reserve(tree.nodes.size() / 2 + 1);
  // The walk's stack holds seven entries a level.
  int32_t root;
  if (!Collapse(splits, 0, kStackSize8 / 7, tree.nodes8, root)) {
    tree.nodes8.clear();
    return;
  }
  tree.root8 = root;
  const Node8& top = tree.nodes8[root];
  for (int a = 0; a < 3; ++a) {
    for (int i = 0; i < 8; ++i) {
      tree.root8_lo[a] = std::min(tree.root8_lo[a], top.bounds[2 * a][i]);
      tree.root8_hi[a] = std::max(tree.root8_hi[a], top.bounds[2 * a + 1][i]);
    }
  }
}

namespace {

// A ray as the eight-wide box tests take it.
struct WideRay {
  __m256 inv_x, inv_y, inv_z, o_x, o_y, o_z;
  const Rows8* rows;
};

// The ray's origin and inverse direction (BoxInverse, with its signs in
// negative) in every lane.
__attribute__((target("avx2"), always_inline)) inline WideRay MakeWideRay(
    simd4::Float4 orig, simd4::Float4 inverse, int negative) {
  WideRay wide;
  wide.inv_x = _mm256_broadcastss_ps(inverse.v);
  wide.inv_y = _mm256_broadcastss_ps(simd4::Splat<1>(inverse).v);
  wide.inv_z = _mm256_broadcastss_ps(simd4::Splat<2>(inverse).v);
  wide.o_x = _mm256_broadcastss_ps(orig.v);
  wide.o_y = _mm256_broadcastss_ps(simd4::Splat<1>(orig).v);
  wide.o_z = _mm256_broadcastss_ps(simd4::Splat<2>(orig).v);
  wide.rows = &kRows8[negative];
  return wide;
}

// Bit i set when the ray passes child box i of node before `cull`; the
// entry distances in tnear.
__attribute__((target("avx2"), always_inline)) inline unsigned BoxMask(
    const Node8& node, const WideRay& r, float cull_dist, __m256& tnear) {
  const float* b = &node.bounds[0][0];
  const Rows8& rows = *r.rows;
  const __m256 cull = _mm256_set1_ps(cull_dist);
  const __m256 nx = _mm256_mul_ps(
      _mm256_sub_ps(_mm256_load_ps(b + rows.near_x), r.o_x), r.inv_x);
  const __m256 ny = _mm256_mul_ps(
      _mm256_sub_ps(_mm256_load_ps(b + rows.near_y), r.o_y), r.inv_y);
  const __m256 nz = _mm256_mul_ps(
      _mm256_sub_ps(_mm256_load_ps(b + rows.near_z), r.o_z), r.inv_z);
  const __m256 fx = _mm256_mul_ps(
      _mm256_sub_ps(_mm256_load_ps(b + rows.far_x), r.o_x), r.inv_x);
  const __m256 fy = _mm256_mul_ps(
      _mm256_sub_ps(_mm256_load_ps(b + rows.far_y), r.o_y), r.inv_y);
  const __m256 fz = _mm256_mul_ps(
      _mm256_sub_ps(_mm256_load_ps(b + rows.far_z), r.o_z), r.inv_z);
  tnear = _mm256_max_ps(_mm256_max_ps(nx, ny),
                        _mm256_max_ps(nz, _mm256_setzero_ps()));
  const __m256 tfar =
      _mm256_min_ps(_mm256_min_ps(fx, fy), _mm256_min_ps(fz, cull));
  return static_cast<unsigned>(
      _mm256_movemask_ps(_mm256_cmp_ps(tnear, tfar, _CMP_LE_OQ)));
}

// The walk from the root, for rays that pass the box around the root's
// boxes (see SearchWide): the root is its first node. Kept out of line so
// that the many rays that miss that box pay for none of its setup.
template <bool kMayStop>
__attribute__((target("avx2"), noinline)) bool Walk(
    const Tree& tree, const ShapeList& shapes, const Vec3f& orig,
    const Vec3f& dir, simd4::Float4 lane_orig, simd4::Float4 lane_dir,
    simd4::Float4 inverse, int negative, float within, Best& best) {
  const WideRay wide = MakeWideRay(lane_orig, inverse, negative);
  const Ray4 ray = SplatRay(RayLanes{lane_orig, lane_dir});
  StackEntry stack[kStackSize8 + 6];
  int top = 0;
  alignas(32) float t[8];
  int32_t ref = tree.root8;
  for (;;) {
    if (ref >= 0) {
      const Node8& node = tree.nodes8[ref];
      __m256 tnear;
      const unsigned mask =
          BoxMask(node, wide, best.dist * kCullSlack, tnear);
      if (mask != 0) {
        _mm256_store_ps(t, tnear);
        ref = NextChild<8, kMayStop>(mask, node.child, t, stack, top);
        continue;
      }
    } else if (TestLeaf<kMayStop>(tree, shapes, orig, dir, ray, ref, within,
                                  best)) {
      return true;
    }
    if (!PopNearer(stack, top, best, ref)) return false;
  }
}

}  // namespace

// False when the ray misses the box around the root's boxes before cull,
// which it does whenever it misses each of them: that box's slab
// distances lie outside theirs on every axis (subtracting and multiplying
// by the same number keep the order of floats), hence its entry distance
// is not above and its exit not below any of theirs.
__attribute__((target("avx2"), always_inline)) inline bool MayEnter(
    const Tree& tree, simd4::Float4 orig, simd4::Float4 inverse, float cull) {
  const __m128 t1 =
      _mm_mul_ps(_mm_sub_ps(_mm_load_ps(tree.root8_lo), orig.v), inverse.v);
  const __m128 t2 =
      _mm_mul_ps(_mm_sub_ps(_mm_load_ps(tree.root8_hi), orig.v), inverse.v);
  __m128 enter = _mm_min_ps(t1, t2);
  __m128 leave = _mm_max_ps(t1, t2);
  enter = _mm_max_ps(enter, _mm_movehl_ps(enter, enter));
  leave = _mm_min_ps(leave, _mm_movehl_ps(leave, leave));
  enter = _mm_max_ss(enter, _mm_shuffle_ps(enter, enter, 1));
  leave = _mm_min_ss(leave, _mm_shuffle_ps(leave, leave, 1));
  enter = _mm_max_ss(enter, _mm_setzero_ps());
  leave = _mm_min_ss(leave, _mm_set_ss(cull));
  return _mm_comile_ss(enter, leave);
}

// The search, for rays that may enter the tree (see SearchWide).
template <bool kMayStop>
__attribute__((target("avx2"), noinline)) bool SearchWideFrom(
    const Tree& tree, const ShapeList& shapes, const Vec3f& orig,
    const Vec3f& dir, float limit, float within, float& dist,
    uint32_t& index) {
  const RayLanes lanes = Lanes(orig, dir);
  if (!Covers(tree, dir, lanes)) {
    return SearchList(shapes, orig, dir, limit, within, dist, index);
  }
  Best best{limit, UINT32_MAX};
  if (tree.always.empty() ||
      !TestAlways<kMayStop>(tree, shapes, orig, dir, within, best)) {
    int negative;
    const simd4::Float4 inverse = BoxInverse(lanes.dir, negative);
    Walk<kMayStop>(tree, shapes, orig, dir, lanes.orig, lanes.dir, inverse,
                   negative, within, best);
  }
  if (best.index == UINT32_MAX) return false;
  dist = best.dist;
  index = best.index;
  return true;
}

// Most camera rays miss the scene: where no shape is tested on every ray,
// those that miss the box around the root's boxes are answered here,
// before anything else is set up. (Rays that may stop early start on a
// surface, inside that box: they go straight to the search.)
template <bool kMayStop>
__attribute__((target("avx2"))) bool SearchWide(
    const Tree& tree, const ShapeList& shapes, const Vec3f& orig,
    const Vec3f& dir, float limit, float within, float& dist,
    uint32_t& index) {
  const RayLanes lanes = Lanes(orig, dir);
  if (!kMayStop && Covers(tree, dir, lanes) && tree.always.empty()) {
    int negative;
    const simd4::Float4 inverse = BoxInverse(lanes.dir, negative);
    if (!MayEnter(tree, lanes.orig, inverse, limit * kCullSlack)) {
      return false;
    }
  }
  return SearchWideFrom<kMayStop>(tree, shapes, orig, dir, limit, within,
                                  dist, index);
}

template bool SearchWide<false>(const Tree&, const ShapeList&, const Vec3f&,
                                const Vec3f&, float, float, float&,
                                uint32_t&);
template bool SearchWide<true>(const Tree&, const ShapeList&, const Vec3f&,
                               const Vec3f&, float, float, float&, uint32_t&);

#else  // this build walks four-wide nodes only

void BuildWide(const BigVector<Halves>&, Tree& tree) {
  tree.nodes8.clear();
  tree.root8 = kEmpty;
}

#endif

}  // namespace tree

bool WideTreeNodesSupported() {
#if defined(GLIMRA_WIDE_NODES)
  static const bool supported = __builtin_cpu_supports("avx2");
  return supported;
#else
  return false;
#endif
}

}  // namespace glimra
