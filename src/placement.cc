/*
 * Turns a scene object's scale, rotation and translation into a MeshPlacement, throwing on a bad
 * scale or angle, and a placement into the 3x3 matrix of a VertexMap. The matrix is built in
 * double precision and holds scale and rotation, while the translation is kept apart.
 */
#include "glimra/placement.h"

#include <cmath>
#include <sstream>
#include <stdexcept>

namespace glimra {

namespace {

std::string EntryName(const Scene::Obj& obj, int index) {
  return "obj[" + std::to_string(index) + "] (\"" + obj.fname() + "\")";
}

// cos and sin of an angle in degrees; multiples of 90 give exact 0 and 1,
// so a quarter turn moves no vertex off its axis.
void CosSin(double degrees, double& c, double& s) {
  const double turned = std::fmod(degrees, 360.0);
  if (std::fmod(turned, 90.0) == 0.0) {
    static constexpr double kCos[4] = {1, 0, -1, 0};
    static constexpr double kSin[4] = {0, 1, 0, -1};
    // fmod keeps the angle's sign, so the quarter is shifted into 0 to 3: -90 gives -1, then 3,
    // hence cos 0 and sin -1.
    const int quarter = (static_cast<int>(turned / 90.0) % 4 + 4) % 4;
    c = kCos[quarter];
    s = kSin[quarter];
    return;
  }
  const double radians = turned * (M_PI / 180.0);
  c = std::cos(radians);
  s = std::sin(radians);
}

using Matrix = double[3][3];

// The product goes through r because b is also an input. Multiplying from the left makes a act
// after whatever b already does.
void Multiply(const Matrix& a, Matrix& b) {  // b = a * b
  Matrix r;
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) {
      r[i][j] = a[i][0] * b[0][j] + a[i][1] * b[1][j] + a[i][2] * b[2][j];
    }
  }
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) b[i][j] = r[i][j];
  }
}

}  // namespace

MeshPlacement PlacementFromObj(const Scene::Obj& obj, int index) {
  MeshPlacement placement;
  placement.scale = obj.scale();
  // A negative scale passes.
  if (!std::isfinite(placement.scale) || placement.scale == 0.0f) {
    std::ostringstream out;
    out << EntryName(obj, index) << ": scale is " << placement.scale
        << ": it must be a finite number other than 0";
    throw std::runtime_error(out.str());
  }
  if (obj.has_rotation()) {
    const auto& r = obj.rotation();
    placement.rotation_degrees = Vec3f(r.x(), r.y(), r.z());
    if (!placement.rotation_degrees.allFinite()) {
      std::ostringstream out;
      out << EntryName(obj, index) << ": rotation is (" << r.x() << ", "
          << r.y() << ", " << r.z()
          << "): every angle must be a finite number of degrees";
      throw std::runtime_error(out.str());
    }
  }
  if (obj.has_translation()) {
    const auto& t = obj.translation();
    placement.translation = Vec3f(t.x(), t.y(), t.z());
  }
  return placement;
}

VertexMap::VertexMap(const MeshPlacement& placement)
    : translation_(placement.translation) {
  const Vec3f& deg = placement.rotation_degrees;
  // An exact test on the angles as given: 360 degrees still counts as linear, though its matrix is
  // the identity.
  linear_ = placement.scale != 1.0f || deg.x() != 0.0f || deg.y() != 0.0f ||
            deg.z() != 0.0f;
  if (!linear_) return;
  const double k = placement.scale;
  // Scale comes first, then the turns about x, y and z, and the order matters: with 90 degrees
  // about x and z, the y axis goes to z and stays there, while z before x would send it to -x.
  Matrix m = {{k, 0, 0}, {0, k, 0}, {0, 0, k}};
  double c, s;
  CosSin(deg.x(), c, s);
  const Matrix about_x = {{1, 0, 0}, {0, c, -s}, {0, s, c}};
  Multiply(about_x, m);
  CosSin(deg.y(), c, s);
  const Matrix about_y = {{c, 0, s}, {0, 1, 0}, {-s, 0, c}};
  Multiply(about_y, m);
  CosSin(deg.z(), c, s);
  const Matrix about_z = {{c, -s, 0}, {s, c, 0}, {0, 0, 1}};
  Multiply(about_z, m);
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) m_[i][j] = m[i][j];
  }
}

}  // namespace glimra
