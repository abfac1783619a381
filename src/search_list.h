// Testing every shape of a list, in list order: the plain search, and the
// tree's answer for rays it was not built for.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>

#include "glimra/search.h"
#include "glimra/shapes.h"
#include "glimra/vec.h"

namespace glimra {

// The box of every shape's ShapeBounds.
Bounds ListBounds(const ShapeList& shapes);

// Search::NearestOrAnyWithin over the list; with within below every
// distance (-infinity), Search::Nearest.
inline bool NearestInList(const ShapeList& shapes, const Vec3f& orig,
                          const Vec3f& dir, float limit, float within,
                          float& dist, uint32_t& index) {
  bool found = false;
  float best = 0.0f;
  for (size_t i = 0; i < shapes.size(); ++i) {
    float d;
    if (shapes[i]->RayIntersect(orig, dir, d) && d <= limit &&
        (!found || d < best)) {
      best = d;
      index = static_cast<uint32_t>(i);
      found = true;
      if (best <= within) break;
    }
  }
  if (found) dist = best;
  return found;
}

inline bool NearestInList(const ShapeList& shapes, const Vec3f& orig,
                          const Vec3f& dir, float limit, float& dist,
                          uint32_t& index) {
  return NearestInList(shapes, orig, dir, limit,
                       -std::numeric_limits<float>::infinity(), dist, index);
}

}  // namespace glimra
