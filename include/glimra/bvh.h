// The tree search: a bounding volume hierarchy with four children per node,
// tested four at a time (or eight per node, eight at a time, where the
// processor has the registers for it).
//
// It answers exactly what testing every shape in list order answers: the
// shape with the smallest distance, ties going to the earlier shape. The
// shapes' own float operations decide every hit (triangles and spheres are
// tested four to a register by the copies in intersect.h); the boxes only
// skip shapes that cannot be the answer, so they are padded well beyond the
// rounding of those tests (bvh_place.cc). Rays the padding does not cover
// (origins far from the scene, directions not of unit length) are answered
// by testing every shape.
//
// The code: bvh_place.cc decides where each shape goes and how far its box
// is padded, bvh_build.cc builds the nodes, bvh_traverse.cc answers rays, bvh_wide.cc makes and
// walks the eight-wide nodes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "glimra/search.h"
#include "glimra/shapes.h"
#include "glimra/vec.h"

namespace glimra {

namespace tree {
struct Tree;
}

struct TreeStats {
  size_t shapes = 0;   // shapes in the list
  size_t in_tree = 0;  // shapes placed in the tree
  size_t always = 0;   // shapes tested on every ray
  size_t never = 0;    // shapes too thin to be hit at all
  size_t nodes = 0;
  size_t packs = 0;  // groups of up to four triangles, spheres or others
  int depth = 0;
  size_t wide_nodes = 0;  // eight-wide nodes, where they answer the rays
  bool usable = false;  // false: every ray tests every shape
};

// How many children a node tests at once. kBest: eight where the processor
// runs eight-wide operations at full speed and the tree has more than one
// four-wide node, else four. Both give the same answers to every ray.
enum class TreeWidth { kBest, kFour };

// True when kBest gives eight-wide nodes: this build has them and this
// processor runs them.
bool WideTreeNodesSupported();

class TreeSearch final : public Search {
 public:
  // camera is where camera rays start; every other ray starts near a shape
  // or, with_floor, on the checkerboard. threads >= 1 bounds the workers
  // of the build.
  TreeSearch(ShapeList shapes, const Vec3f& camera, bool with_floor,
             unsigned threads, TreeWidth width = TreeWidth::kBest);
  ~TreeSearch() override;
  TreeSearch(const TreeSearch&) = delete;
  TreeSearch& operator=(const TreeSearch&) = delete;

  Bounds GetBounds() const override;
  bool Nearest(const Vec3f& orig, const Vec3f& dir, float limit, float& dist,
               uint32_t& index) const override;
  bool NearestOrAnyWithin(const Vec3f& orig, const Vec3f& dir, float limit,
                          float within, float& dist,
                          uint32_t& index) const override;
  bool NeedsSurface(uint32_t index) const override;
  Vec3f ShadingNormal(const SurfaceHit& hit,
                      const Vec3f& point) const override;
  const Material& ShapeMaterial(uint32_t index) const override;
  const Shape& GetShape(uint32_t index) const override {
    return *shapes_[index];
  }
  size_t size() const override { return shapes_.size(); }

  const TreeStats& stats() const;
  // True when the tree (not the test of every shape) answers this ray.
  bool Answers(const Vec3f& orig, const Vec3f& dir) const;

 private:
  ShapeList shapes_;
  std::unique_ptr<tree::Tree> tree_;
};

}  // namespace glimra
