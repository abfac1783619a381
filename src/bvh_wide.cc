// Eight-wide nodes: the four-wide tree with some grandchildren pulled up
// beside their parents' siblings, walked with 256-bit registers where the
// processor has them. The box tests are the four-wide ones, lane for lane
// (the same IEEE operations in the same order), the leaves are the same
// packs tested by the same code, and the nearest hit does not depend on
// the order in which boxes are visited: every nearest hit is the four-wide
// one, and a hit within a distance is found exactly when four-wide finds
// one.
//
// Only the traversal below is compiled for those registers (a function
// attribute, not a flag of the whole file), so the rest of the library
// runs on any x86-64 processor and this path is taken only where the
// processor says it has them.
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

float HalfArea(const Node& node, int i) {
  const float dx = node.bounds[1][i] - node.bounds[0][i];
  const float dy = node.bounds[3][i] - node.bounds[2][i];
  const float dz = node.bounds[5][i] - node.bounds[4][i];
  return dx * dy + dy * dz + dz * dx;
}

int ChildCount(const Node& node) {
  int count = 0;
  for (int32_t c : node.child) count += c != kEmpty;
  return count;
}

// One child of an eight-wide node: a four-wide node's child, by the node
// and lane its box is kept in.
struct Slot {
  const Node* node;
  int lane;
  int32_t ref() const { return node->child[lane]; }
};

// The eight-wide node over the four-wide node ref and everything below it,
// appended depth first (a node before its children). Inner children are
// opened, largest box first, while their children fit.
int32_t Collapse(const Tree& tree, int32_t ref, BigVector<Node8>& out) {
  Slot slots[8];
  int count = 0;
  const Node& node = tree.nodes[ref];
  for (int i = 0; i < 4; ++i) {
    if (node.child[i] != kEmpty) slots[count++] = Slot{&node, i};
  }
  for (;;) {
    int pick = -1;
    float area = -1.0f;
    for (int i = 0; i < count; ++i) {
      const int32_t c = slots[i].ref();
      if (c < 0 || count - 1 + ChildCount(tree.nodes[c]) > 8) continue;
      const float a = HalfArea(*slots[i].node, slots[i].lane);
      if (a > area) {
        area = a;
        pick = i;
      }
    }
    if (pick < 0) break;
    const Node& open = tree.nodes[slots[pick].ref()];
    bool first = true;
    for (int i = 0; i < 4; ++i) {
      if (open.child[i] == kEmpty) continue;
      slots[first ? pick : count++] = Slot{&open, i};
      first = false;
    }
  }

  const int32_t index = static_cast<int32_t>(out.size());
  out.emplace_back();
  int32_t refs[8];
  for (int i = 0; i < 8; ++i) {
    const int32_t c = i < count ? slots[i].ref() : kEmpty;
    refs[i] = c >= 0 ? Collapse(tree, c, out) : c;
  }
  Node8& wide = out[index];
  for (int i = 0; i < 8; ++i) {
    wide.child[i] = refs[i];
    for (int row = 0; row < 6; ++row) {
      wide.bounds[row][i] =
          i < count ? slots[i].node->bounds[row][slots[i].lane]
                    : (row % 2 == 0 ? kInfinity : -kInfinity);
    }
  }
  return index;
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

void BuildWide(Tree& tree) {
  tree.nodes8.clear();
  tree.nodes8.reserve(tree.nodes.size() / 2 + 1);
  tree.root8 = Collapse(tree, tree.root, tree.nodes8);
}

namespace {

// A ray as the eight-wide box tests take it.
struct WideRay {
  __m256 inv_x, inv_y, inv_z, o_x, o_y, o_z;
  const Rows8* rows;
};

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

// The walk from the root, for rays that pass some box of the root node.
// Kept out of TraverseWide so that the many rays that miss them all pay for
// no more than that one test. It tests the root again rather than being
// handed that test's boxes and distances: fewer instructions, but rays
// that enter the tree took about 20 % longer that way (mix_100k, duck_5k).
template <bool kMayStop>
__attribute__((target("avx2"), noinline)) bool Walk(
    const Tree& tree, const ShapeList& shapes, const Vec3f& orig,
    const Vec3f& dir, const RayLanes& lanes, const WideRay& wide,
    float within, Best& best) {
  const Ray4 ray = SplatRay(lanes);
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

template <bool kMayStop>
__attribute__((target("avx2"))) bool TraverseWide(
    const Tree& tree, const ShapeList& shapes, const Vec3f& orig,
    const Vec3f& dir, const RayLanes& lanes, float within, Best& best) {
  int negative;
  alignas(16) float inverse[4];
  simd4::Store(inverse, BoxInverse(lanes.dir, negative));
  alignas(16) float origin[4];
  simd4::Store(origin, lanes.orig);
  WideRay wide;
  wide.inv_x = _mm256_set1_ps(inverse[0]);
  wide.inv_y = _mm256_set1_ps(inverse[1]);
  wide.inv_z = _mm256_set1_ps(inverse[2]);
  wide.o_x = _mm256_set1_ps(origin[0]);
  wide.o_y = _mm256_set1_ps(origin[1]);
  wide.o_z = _mm256_set1_ps(origin[2]);
  wide.rows = &kRows8[negative];
  __m256 tnear;
  if (BoxMask(tree.nodes8[tree.root8], wide, best.dist * kCullSlack, tnear) ==
      0) {
    return false;
  }
  return Walk<kMayStop>(tree, shapes, orig, dir, lanes, wide, within, best);
}

template bool TraverseWide<false>(const Tree&, const ShapeList&, const Vec3f&,
                                  const Vec3f&, const RayLanes&, float, Best&);
template bool TraverseWide<true>(const Tree&, const ShapeList&, const Vec3f&,
                                 const Vec3f&, const RayLanes&, float, Best&);

#else  // this build walks four-wide nodes only

void BuildWide(Tree& tree) {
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
