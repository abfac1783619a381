// Vec3f and the two optical operations built on it.
//
// All geometry and colour arithmetic is single precision, and the order of
// the operations shows in the output bytes. Eigen's fixed-size Vector3f
// gives dot = x + (y + z), three divisions in normalize, and no allocation.
#pragma once

#include <Eigen/Core>
#include <Eigen/Geometry>
#include <cmath>

#include "glimra/simd4.h"

namespace glimra {

using Vec3f = Eigen::Vector3f;
using Vec2f = Eigen::Vector2f;
using Vec4f = Eigen::Vector4f;

// v.normalized(), bit for bit: v / sqrt(v.squaredNorm()), component by
// component, and v itself when the squared norm is not above zero. The
// three divisions are one four-wide division. norm is set to v.norm().
inline Vec3f Normalized(const Vec3f& v, float& norm) {
  const float z = v.squaredNorm();
  const float n = std::sqrt(z);
  norm = n;
  if (!(z > 0.0f)) return v;
#if defined(GLIMRA_SIMD4_SSE)
  const __m128 q = _mm_div_ps(_mm_setr_ps(v.x(), v.y(), v.z(), 0.0f),
                              _mm_set1_ps(n));
  return Vec3f(_mm_cvtss_f32(q), _mm_cvtss_f32(_mm_shuffle_ps(q, q, 1)),
               _mm_cvtss_f32(_mm_movehl_ps(q, q)));
#else
  return Vec3f(v.x() / n, v.y() / n, v.z() / n);
#endif
}

inline Vec3f Normalized(const Vec3f& v) {
  float norm;
  return Normalized(v, norm);
}

// Mirrors the incoming direction I about the unit normal N. Not normalised.
inline Vec3f Reflect(const Vec3f& I, const Vec3f& N) {
  const float d = I.dot(N);
  return Vec3f(I.x() - (2.0f * N.x()) * d, I.y() - (2.0f * N.y()) * d,
               I.z() - (2.0f * N.z()) * d);
}

// Bends the unit direction I through a surface with outward unit normal N
// (Snell's law). eta_t is the index behind the surface, eta_i the index the
// ray comes from. Returns exactly (1, 0, 0) on total internal reflection.
inline Vec3f Refract(const Vec3f& I, const Vec3f& N, float eta_t,
                     float eta_i = 1.0f) {
  float d = I.dot(N);
  // Written so that NaN lands on 1 and takes the outgoing branch once.
  if (!(d < 1.0f)) {
    d = 1.0f;
  } else if (!(d > -1.0f)) {
    d = -1.0f;
  }
  Vec3f n = N;
  float cosi;
  if (d > 0.0f) {
    // Leaving the object: look from the inside.
    n = -N;
    std::swap(eta_i, eta_t);
    cosi = d;
  } else {
    cosi = -d;
  }
  const float eta = eta_i / eta_t;
  const float k = 1.0f - (1.0f - d * d) * (eta * eta);
  if (k < 0.0f) return Vec3f(1.0f, 0.0f, 0.0f);
  const float t = cosi * eta - std::sqrt(k);
  return Vec3f(I.x() * eta + n.x() * t, I.y() * eta + n.y() * t,
               I.z() * eta + n.z() * t);
}

}  // namespace glimra
