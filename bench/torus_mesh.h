// The benchmark mesh: a rippled, tilted torus whose size and place stay the
// same at every tessellation, so only the triangle count changes.
#pragma once

#include <cstdint>
#include <string>

namespace glimra_bench {

// Grid of the torus that gives about target_triangles triangles (two per
// grid cell).
struct TorusGrid {
  int32_t around;  // cells along the big circle
  int32_t across;  // cells along the tube
  int64_t Triangles() const { return int64_t{2} * around * across; }
};
TorusGrid GridFor(int64_t target_triangles);

// The file's first line, which says what it holds: a file that starts
// with it needs no writing again.
std::string TorusHeader(const TorusGrid& grid, bool texture_coords);

// Writes the torus as a Wavefront .obj file (vertex and face lines; with
// texture_coords also vt lines, the texture repeated 8 times around the big
// circle and twice around the tube, and faces that name them).
// Throws std::runtime_error naming the path when it cannot be written.
void WriteTorusObj(const std::string& path, const TorusGrid& grid,
                   bool texture_coords = false);

}  // namespace glimra_bench
