// Shading flat shapes from the side a turned camera sees: a search that
// answers like the one it wraps, except that each flat shape is shaded with
// its plane's normal turned towards the viewer (FacingNormal).
#pragma once

#include <memory>
#include <vector>

#include "glimra/search.h"
#include "glimra/shapes.h"
#include "glimra/vec.h"

namespace glimra {

// FacingNormal of every flat shape of the list (by the corners its
// PlaneCorners gives) by list index; NaN for the others.
std::vector<Vec3f> FacingNormals(const ShapeList& shapes, const Vec3f& back);

// inner, but shading each shape that normals (FacingNormals of the shapes
// inner was built over) hold a normal for with that normal, or, for a shape
// with a shading normal of its own (a smooth face), with its answer given
// that normal. A turned camera's picture is shaded through it.
std::unique_ptr<Search> FacingSearch(std::unique_ptr<Search> inner,
                                     std::vector<Vec3f> normals);

}  // namespace glimra
