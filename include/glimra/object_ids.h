// Which object of the scene file each shape of a loaded scene came from:
// the object_id pass names shapes by it. Objects are numbered in scene
// order: every sphere in file order, then every triangle, then every
// rectangle, then one number per obj entry (all of its faces), then the
// kinds added after those, in the schema's field order.
#pragma once

#include <cstdint>
#include <vector>

namespace glimra {

// What the object_id pass shows where a pixel's ray meets the floor or
// nothing at all.
constexpr int32_t kFloorObjectId = -2;
constexpr int32_t kNoObjectId = -1;

class ObjectIds {
 public:
  // Shapes [first_shape, first_shape + count) of the list are the objects
  // first_id, first_id + 1, ...: one object each.
  void AddEach(uint32_t first_shape, uint32_t count, int32_t first_id);
  // Shapes [first_shape, first_shape + count) are all the object id (the
  // faces of one mesh).
  void AddOne(uint32_t first_shape, uint32_t count, int32_t id);

  // The object of shape index `shape`; kNoObjectId for a shape that no
  // run covers. Runs must be added in shape order.
  int32_t Of(uint32_t shape) const;

 private:
  struct Run {
    uint32_t first_shape;
    uint32_t end_shape;
    int32_t first_id;
    bool each;
  };
  std::vector<Run> runs_;
};

}  // namespace glimra
