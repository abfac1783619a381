// The tree's memory layout, shared by its builder (bvh_build.cc) and its
// traversal (bvh_traverse.cc); nothing outside the tree sees it.
#pragma once

#include <cstdint>
#include <limits>
#include <vector>

#include "glimra/big_array.h"
#include "glimra/bvh.h"
#include "glimra/material.h"
#include "glimra/shapes.h"
#include "glimra/vec.h"

namespace glimra {
namespace tree {

// A node's four child boxes, one float per child in each row:
// min x, max x, min y, max y, min z, max z.
struct alignas(64) Node {
  float bounds[6][4];
  // >= 0: a node. Else a leaf, ~(first pack * kPackStep + kind bits): a
  // triangle pack when kTrianglePack is set, then a sphere pack when
  // kSpherePack is, then a pack of other shapes when kGenericPack is.
  int32_t child[4];
};
constexpr int32_t kEmpty = INT32_MIN;

// The same shapes with up to eight children per node, for processors that
// test eight boxes at once (bvh_wide.cc): made from the builder's splits,
// as the four-wide nodes are, eight ranges to a node instead of four.
// Leaves are those of the four-wide nodes; unused lanes hold an empty box
// (min +infinity, max -infinity) and kEmpty.
struct alignas(64) Node8 {
  float bounds[6][8];
  int32_t child[8];
};
// Stack entries of the eight-wide traversal: seven per level.
constexpr int kStackSize8 = 7 * 86;
constexpr uint32_t kTrianglePack = 1;
constexpr uint32_t kSpherePack = 2;
constexpr uint32_t kGenericPack = 4;
constexpr uint32_t kPackShift = 3;
constexpr uint32_t kPackStep = 1u << kPackShift;

// Four triangles side by side (first corner and the edges from it), four
// spheres (centre in p0, radius in e1[0]), or up to four shapes of other
// kinds (shape alone, kNoShape in unused lanes), each tested by its own
// RayIntersect.
struct alignas(16) Pack {
  float p0[3][4];
  float e1[3][4];
  float e2[3][4];
  // List index; kRecheck set: test the whole shape; kAfterFirst set: a
  // rectangle's second triangle, its first in the lane before.
  uint32_t shape[4];
};
constexpr uint32_t kRecheck = 0x80000000u;
constexpr uint32_t kAfterFirst = 0x40000000u;
constexpr uint32_t kNoShape = UINT32_MAX;

// Per shape, what shading needs without fetching the shape: its material
// and either its flat normal or its centre, and whether shading must ask
// the shape itself (a shading normal of its own, or a texture).
struct ShapeInfo {
  Vec3f point;        // the flat normal, or the sphere's centre
  uint32_t material;  // index into Tree::materials, kind in the top bits
};
constexpr uint32_t kFlatNormal = 0u << 30;
constexpr uint32_t kSphereCenter = 1u << 30;
constexpr uint32_t kAskFlat = 2u << 30;    // flat: point is the flat normal
constexpr uint32_t kAskCurved = 3u << 30;  // curved: point is not used
constexpr uint32_t kAskShape = 2u << 30;   // set in both of the above
constexpr uint32_t kKindMask = 3u << 30;

constexpr float kInfinity = std::numeric_limits<float>::infinity();

// Deeper trees are not kept (see Build): three stack entries per level.
constexpr int kStackSize = 256;

struct Tree {
  BigVector<Node> nodes;
  BigVector<Pack> packs;
  std::vector<uint32_t> always;  // list indices tested on every ray, in order
  BigVector<ShapeInfo> info;
  std::vector<Material> materials;
  int32_t root = kEmpty;
  // The root is a node and its children are leaves.
  bool one_node = false;
  // Empty where the eight-wide nodes are not used.
  BigVector<Node8> nodes8;
  int32_t root8 = kEmpty;
  // Rays starting outside this box are not answered. Empty (no origin is
  // in it) where the tree is not usable: every ray is then answered by
  // testing every shape. The fourth lanes take any number.
  alignas(16) float origin_lo[4] = {kInfinity, kInfinity, kInfinity,
                                    -kInfinity};
  alignas(16) float origin_hi[4] = {-kInfinity, -kInfinity, -kInfinity,
                                    kInfinity};
  // The box around the eight-wide root's boxes, the fourth lanes -infinity
  // and +infinity.
  alignas(16) float root8_lo[4] = {kInfinity, kInfinity, kInfinity,
                                   -kInfinity};
  alignas(16) float root8_hi[4] = {-kInfinity, -kInfinity, -kInfinity,
                                   kInfinity};
  TreeStats stats;
};

// Builds the tree over shapes (see TreeSearch), the builder's large
// subtrees on up to threads workers.
void Build(const ShapeList& shapes, const Vec3f& camera, bool with_floor,
           unsigned threads, TreeWidth width, Tree& tree);

// The builder's splits, each range of shapes in two, from which the
// eight-wide nodes are made: a range's box, and its halves (indices in the
// same array) or, where it is not split, its leaf.
struct Halves {
  float lo[3], hi[3];
  int32_t left = -1, right = -1;  // -1: a leaf
  int32_t leaf = kEmpty;
};

// Builds tree.nodes8 and tree.root8 from the splits (splits[0] is the
// whole tree), or leaves them empty where the walk's stack would not hold
// their depth.
void BuildWide(const BigVector<Halves>& splits, Tree& tree);

// What the plain search's ShadingNormal gives, from the copies of the
// build where the shape need not be asked.
Vec3f ShadingNormal(const Tree& tree, const ShapeList& shapes,
                    const SurfaceHit& hit, const Vec3f& point);

}  // namespace tree
}  // namespace glimra
