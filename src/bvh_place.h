// Where each shape goes in the tree and how far its box is padded
// (bvh_place.cc holds the argument that the padding is enough).
#pragma once

#include <cstdint>

#include "glimra/shapes.h"
#include "glimra/simd4.h"
#include "glimra/vec.h"

namespace glimra {
namespace tree {

// Scenes with larger coordinates are searched shape by shape.
constexpr double kLargestCoordinate = 1e12;

// Finite and within kLargestCoordinate.
bool Usable(const Vec3f& v);

// The float nearest v that is not above (RoundDown) or below (RoundUp) it.
float RoundDown(double v);
float RoundUp(double v);

// Where rays can start: the camera, the shapes and the floor, with room
// for the small steps secondary rays take off a surface.
struct OriginBox {
  double lo[3], hi[3];
  // Farthest any origin can be from a point of [plo, phi].
  double Reach(const double* plo, const double* phi) const;
};

// The box of every origin a ray of the scene can have.
OriginBox SceneOrigins(const ShapeList& shapes, const Vec3f& camera,
                       bool with_floor);

// Which piece of which shape a Prim is: the list index in the low bits and
// the kind of piece in the top three.
constexpr uint32_t kPieceShift = 29;
constexpr uint32_t kIndexMask = (1u << kPieceShift) - 1;
enum Piece : uint32_t {
  kTrianglePiece = 0,
  kSpherePiece = 1,
  kFirstHalf = 2,     // a rectangle's first triangle
  kSecondHalf = 3,    // its second triangle, the first not in the tree
  kSecondRecheck = 4,  // its second triangle, the first in the tree too
  kGenericPiece = 5    // a shape of another kind, tested whole
};
inline uint32_t PieceRef(uint32_t index, Piece piece) {
  return index | (static_cast<uint32_t>(piece) << kPieceShift);
}

// One thing placed in the tree: its padded box and what it refers to.
struct alignas(16) Prim {
  float lo[3];
  uint32_t ref;  // PieceRef
  float hi[3];
  uint32_t unused;
  simd4::Float4 Lo() const { return simd4::Load(lo); }
  simd4::Float4 Hi() const { return simd4::Load(hi); }
  // Twice the centre: enough to sort by.
  simd4::Float4 Center2() const { return simd4::operator+(Lo(), Hi()); }
};

enum class Placement {
  kTree,    // in a padded box
  kNever,   // no ray can hit it
  kAlways,  // tested on every ray
};

// Decides where the triangle (p0, p1, p2) goes and, for the tree, fills
// prim's box.
Placement PlaceTriangle(const Vec3f& p0, const Vec3f& p1, const Vec3f& p2,
                        const OriginBox& origins, Prim& prim);
Placement PlaceSphere(const Vec3f& center, float radius,
                      const OriginBox& origins, Prim& prim);
// Any other kind, by its Bounds.
Placement PlaceGeneric(const Shape& shape, const OriginBox& origins,
                       Prim& prim);

}  // namespace tree
}  // namespace glimra
