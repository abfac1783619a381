// The acceleration structure behind Render::SceneIntersect: a bounding
// volume hierarchy with four children per node, tested four at a time.
//
// It answers exactly what testing every shape in list order answers: the
// shape with the smallest distance, ties going to the earlier shape. The
// shapes' own float operations decide every hit (triangles and spheres are
// tested four to a register, each lane doing the scalar steps in the scalar
// order); the boxes only skip shapes that cannot be the answer, so they are
// padded well beyond the rounding of those tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "glimra/big_array.h"
#include "glimra/material.h"
#include "glimra/shapes.h"
#include "glimra/vec.h"

namespace glimra {

class Bvh {
 public:
  enum class Answer {
    kMiss,          // no shape at a distance <= limit
    kHit,           // dist and index hold the nearest one
    kCannotAnswer,  // the ray is outside what the tree was built for
  };

  // Builds the tree over shapes. camera is where camera rays start; every
  // other ray starts near a shape or, with_floor, on the checkerboard.
  // Rebuilding replaces the old tree.
  void Build(const ShapeList& shapes, const Vec3f& camera, bool with_floor);

  // True when the tree was built over this list as it is now (same size,
  // same storage). Shapes changed in place after the build are not noticed.
  bool BuiltFor(const ShapeList& shapes) const;

  void Clear();

  // Among the shapes hit at a distance d <= limit, the one with the smallest
  // d, then the smallest list index. shapes must be the list of the build.
  // kCannotAnswer for a ray that starts away from the scene, or whose
  // direction is not of unit length: test every shape instead.
  Answer Nearest(const ShapeList& shapes, const Vec3f& orig, const Vec3f& dir,
                 float limit, float& dist, uint32_t& index) const;

  // What shapes[index]->GetNormal(hit) and shapes[index]->material give,
  // from copies taken at the build, so the shape itself is not fetched.
  Vec3f Normal(const ShapeList& shapes, uint32_t index, const Vec3f& hit) const;
  const Material& ShapeMaterial(const ShapeList& shapes, uint32_t index) const;

  struct Stats {
    size_t shapes = 0;   // shapes in the list
    size_t in_tree = 0;  // shapes placed in the tree
    size_t always = 0;   // shapes tested on every ray
    size_t never = 0;    // shapes too thin to be hit at all
    size_t nodes = 0;
    size_t packs = 0;  // groups of up to four triangles or spheres
    int depth = 0;
  };
  const Stats& stats() const { return stats_; }

  // A node's four child boxes, one float per child in each row:
  // min x, max x, min y, max y, min z, max z.
  struct alignas(64) Node {
    float bounds[6][4];
    // >= 0: a node. Else a leaf, ~(first pack * 4 + kind bits): a triangle
    // pack when bit 0 is set, then a sphere pack when bit 1 is set.
    int32_t child[4];
  };
  // Four triangles side by side (first corner and the edges from it), or
  // four spheres (centre in p0, radius in e1[0]).
  struct alignas(16) Pack {
    float p0[3][4];
    float e1[3][4];
    float e2[3][4];
    uint32_t shape[4];  // list index; kRecheck set: test the whole shape
  };
  static constexpr int32_t kEmpty = INT32_MIN;
  static constexpr uint32_t kRecheck = 0x80000000u;

 private:
  // Per shape: the cached normal (or sphere centre) and material.
  struct ShapeInfo {
    Vec3f normal;
    uint32_t material;  // index into materials_, kind in the top bits
  };

  BigVector<Node> nodes_;
  BigVector<Pack> packs_;
  std::vector<uint32_t> always_;  // list indices, in list order
  BigVector<ShapeInfo> info_;
  std::vector<Material> materials_;
  int32_t root_ = kEmpty;
  float origin_lo_[3] = {0, 0, 0};  // rays starting outside: cannot answer
  float origin_hi_[3] = {0, 0, 0};
  const void* built_data_ = nullptr;
  size_t built_size_ = 0;
  bool built_ = false;
  Stats stats_;
};

}  // namespace glimra
