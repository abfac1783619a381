// Wavefront .obj loading: vertex and face lines, and on request the
// texture coordinate (vt) and normal (vn) lines that faces name.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "glimra/big_array.h"
#include "glimra/cancel.h"
#include "glimra/mesh_faces.h"
#include "glimra/placement.h"
#include "glimra/shapes.h"

namespace glimra {

// The lists can be large (a million triangles), hence BigVector.
struct ObjMesh {
  BigVector<Vec3f> vertices;  // as read, without the translation
  BigVector<std::array<int32_t, 3>> tri_faces;   // 0-based
  BigVector<std::array<int32_t, 4>> quad_faces;  // 0-based
  BigVector<Triangle> triangles;
  BigVector<Rectangle> rectangles;
  // With ObjSurfaceOptions asking for anything: per triangle and per
  // rectangle, its corners' normals and texture coordinates.
  BigVector<FaceSurface> triangle_surfaces;
  BigVector<FaceSurface> rectangle_surfaces;
};

// What LoadObj reads beyond the faces, and on how many workers.
struct ObjSurfaceOptions {
  // Corner normals for every face: the file's vn where each corner of the
  // face names one, else the average of the normals of the faces around
  // each vertex, weighted by the face's angle there.
  bool smooth = false;
  // Corner texture coordinates for the faces whose corners all name a vt.
  bool tex_coords = false;
  // Workers that read the runs of a large file side by side (0: one per
  // hardware thread); the mesh is the same whatever the number.
  unsigned threads = 1;
};

// Fills the empty mesh from the file: three-corner faces become triangles,
// four-corner faces rectangles, larger faces fans of triangles. Every vertex
// is moved by translation and every shape gets the material.
//
// Throws std::runtime_error naming the file when it cannot be read (see
// ReadWholeFile, which also caps its size), and naming the file and line
// for a bad face index or a vertex line without three numbers; the mesh
// then holds no shapes. cancel is asked while the file is read and parsed;
// a true answer throws RenderCancelled.
void LoadObj(ObjMesh& mesh, const std::string& file_name,
             const Vec3f& translation, const Material& material,
             const CancelCheck& cancel = {});
// The same with every vertex scaled and turned before the shift (see
// VertexMap); vertices stays as read.
void LoadObj(ObjMesh& mesh, const std::string& file_name,
             const MeshPlacement& placement, const Material& material,
             const CancelCheck& cancel = {});
// The same, reading vt and vn lines as surface asks. A face corner's
// texture or normal index outside the file's vt or vn lines is an error
// naming the file and line.
void LoadObj(ObjMesh& mesh, const std::string& file_name,
             const MeshPlacement& placement, const Material& material,
             const ObjSurfaceOptions& surface, const CancelCheck& cancel = {});

// Reads one number the way formatted stream input does: skips white space,
// takes the longest prefix that looks like a decimal number and converts
// it. Returns false (leaving pos past the rejected text) where the stream
// would fail. Exposed for tests.
bool ReadStreamFloat(const char*& pos, const char* end, float& value);
bool ReadStreamInt(const char*& pos, const char* end, int64_t& value);

}  // namespace glimra
