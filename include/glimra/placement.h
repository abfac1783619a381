// Where a mesh goes: its vertices scaled, turned and moved, in that order.
#pragma once

#include <string>

#include "glimra/vec.h"
#include "scene.pb.h"

namespace glimra {

struct MeshPlacement {
  float scale = 1.0f;  // uniform; negative mirrors through the origin
  // Degrees about x, then y, then z (right-handed: positive turns y towards
  // z about x, z towards x about y, x towards y about z).
  Vec3f rotation_degrees = Vec3f::Zero();
  Vec3f translation = Vec3f::Zero();
};

// The obj entry's scale, rotation and translation; absent ones are the
// defaults above. Throws std::runtime_error, naming the entry (its index
// and file) and the field, for a zero or non-finite scale or a non-finite
// rotation angle.
MeshPlacement PlacementFromObj(const Scene::Obj& obj, int index);

// Turns a placement into the map applied to every vertex of a mesh.
class VertexMap {
 public:
  explicit VertexMap(const MeshPlacement& placement);

  // Without scale and rotation this is v + translation in single precision,
  // exactly as a mesh was only ever shifted. Otherwise the scaled and
  // turned point is computed in double, narrowed, then shifted in single
  // precision. Angles that are multiples of 90 degrees turn exactly.
  Vec3f operator()(const Vec3f& v) const {
    if (!linear_) return v + translation_;
    const double x = v.x(), y = v.y(), z = v.z();
    return Vec3f(static_cast<float>(m_[0][0] * x + m_[0][1] * y + m_[0][2] * z),
                 static_cast<float>(m_[1][0] * x + m_[1][1] * y + m_[1][2] * z),
                 static_cast<float>(m_[2][0] * x + m_[2][1] * y + m_[2][2] * z)) +
           translation_;
  }

  // A surface normal turned as the vertices are (a mirror included),
  // normalised; unit-length normals of an unmoved or only shifted mesh come
  // back as they are.
  Vec3f TurnNormal(const Vec3f& n) const {
    if (!linear_) return Normalized(n);
    const double x = n.x(), y = n.y(), z = n.z();
    return Normalized(
        Vec3f(static_cast<float>(m_[0][0] * x + m_[0][1] * y + m_[0][2] * z),
              static_cast<float>(m_[1][0] * x + m_[1][1] * y + m_[1][2] * z),
              static_cast<float>(m_[2][0] * x + m_[2][1] * y + m_[2][2] * z)));
  }

 private:
  bool linear_ = false;  // scale or rotation given
  double m_[3][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
  Vec3f translation_;
};

}  // namespace glimra
