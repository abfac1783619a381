// Wavefront .obj loading: vertex and face lines only.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "glimra/big_array.h"
#include "glimra/cancel.h"
#include "glimra/shapes.h"

namespace glimra {

// The lists can be large (a million triangles), hence BigVector.
struct ObjMesh {
  BigVector<Vec3f> vertices;  // as read, without the translation
  BigVector<std::array<int32_t, 3>> tri_faces;   // 0-based
  BigVector<std::array<int32_t, 4>> quad_faces;  // 0-based
  BigVector<Triangle> triangles;
  BigVector<Rectangle> rectangles;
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

// Reads one number the way formatted stream input does: skips white space,
// takes the longest prefix that looks like a decimal number and converts
// it. Returns false (leaving pos past the rejected text) where the stream
// would fail. Exposed for tests.
bool ReadStreamFloat(const char*& pos, const char* end, float& value);
bool ReadStreamInt(const char*& pos, const char* end, int64_t& value);

}  // namespace glimra
