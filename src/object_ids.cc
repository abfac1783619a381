/*
 * Maps shape numbers to object ids through a list of half-open runs, kept sorted and disjoint
 * because each add checks its start against the previous end. Of relies on that order for its
 * binary search.
 */
#include "glimra/object_ids.h"

#include <algorithm>
#include <stdexcept>

namespace glimra {

namespace {

void CheckOrder(uint32_t last_end, uint32_t first_shape) {
  if (first_shape < last_end) {
    throw std::logic_error("object runs must be added in shape order");
  }
}

}  // namespace

void ObjectIds::AddEach(uint32_t first_shape, uint32_t count,
                        int32_t first_id) {
  // An empty run is dropped before the order check, so it is accepted at any position.
  if (count == 0) return;
  CheckOrder(runs_.empty() ? 0 : runs_.back().end_shape, first_shape);
  runs_.push_back({first_shape, first_shape + count, first_id, true});
}

void ObjectIds::AddOne(uint32_t first_shape, uint32_t count, int32_t id) {
  if (count == 0) return;
  CheckOrder(runs_.empty() ? 0 : runs_.back().end_shape, first_shape);
  runs_.push_back({first_shape, first_shape + count, id, false});
}

int32_t ObjectIds::Of(uint32_t shape) const {
  // The last run starting at or before the shape.
  auto it = std::upper_bound(
      runs_.begin(), runs_.end(), shape,
      [](uint32_t s, const Run& run) { return s < run.first_shape; });
  if (it == runs_.begin()) return kNoObjectId;
  const Run& run = *(it - 1);
  if (shape >= run.end_shape) return kNoObjectId;
  if (!run.each) return run.first_id;
  // Ids count up with the shape: a run from shape 10 with first id 5 gives shape 12 the id 7.
  return run.first_id + static_cast<int32_t>(shape - run.first_shape);
}

}  // namespace glimra
