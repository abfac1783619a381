/*
 * Blends values stored at a face's corners, by the hit's u and v, into a shading normal or texture
 * coordinates. Rectangles first pick the three corners of the half that was hit.
 */
#include "glimra/mesh_faces.h"

namespace glimra {

Vec3f SmoothNormal(const Vec3f& n0, const Vec3f& n1, const Vec3f& n2, float u,
                   float v, const Vec3f& flat) {
  Vec3f n = Normalized(Interpolate(n0, n1, n2, u, v));
  // Keeps the result on flat's side: with flat (0, 0, 1), (0.6, 0, -0.8) becomes (-0.6, 0, 0.8).
  if (n.dot(flat) < 0.0f) n = -n;
  return n;
}

Vec3f MeshTriangle::ShadingNormal(const SurfaceHit& hit, const Vec3f&,
                                  const Vec3f& flat) const {
  const Vec3f* n = surface.normals;
  return SmoothNormal(n[0], n[1], n[2], hit.u, hit.v, flat);
}

bool MeshTriangle::TexCoords(const SurfaceHit& hit, const Vec3f&,
                             Vec2f& st) const {
  // Without coordinates st stays untouched.
  if (!surface.tex_coords) return false;
  st = Interpolate(surface.st[0], surface.st[1], surface.st[2], hit.u, hit.v);
  return true;
}

Vec3f MeshRectangle::ShadingNormal(const SurfaceHit& hit, const Vec3f&,
                                   const Vec3f& flat) const {
  const Vec3f* n = surface.normals;
  // The halves share corners 0 and 2; only the middle one differs.
  return SmoothNormal(n[0], hit.part == 0 ? n[1] : n[3], n[2], hit.u, hit.v,
                      flat);
}

bool MeshRectangle::TexCoords(const SurfaceHit& hit, const Vec3f&,
                              Vec2f& st) const {
  if (!surface.tex_coords) return false;
  const Vec2f* c = surface.st;
  st = Interpolate(c[0], hit.part == 0 ? c[1] : c[3], c[2], hit.u, hit.v);
  return true;
}

}  // namespace glimra
