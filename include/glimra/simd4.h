// Four floats side by side, for testing four shapes or four boxes against
// one ray at once.
//
// Two implementations of the same operations: SSE registers on x86-64, and
// plain C++ everywhere else (or when GLIMRA_PORTABLE_SIMD is defined). Each
// operation is one IEEE single-precision operation per lane, so both give
// the same bits, and a lane gives the bits of the scalar code it copies.
// Where SSE has a quirk (min and max return the second operand when either
// is NaN; truncation of an out-of-range value gives INT32_MIN), the plain
// version copies the quirk.
//
// A comparison gives a mask: all bits set in the lanes where it holds.
// Masks combine with And, Or and AndNot and reduce to four bits with
// MoveMask (bit i for lane i).
#pragma once

#include <cstdint>
#include <cstring>

#if !defined(GLIMRA_PORTABLE_SIMD) && (defined(__SSE2__) || defined(_M_X64))
#define GLIMRA_SIMD4_SSE 1
#include <emmintrin.h>
#else
#include <cmath>
#endif

namespace glimra {
namespace simd4 {

#if defined(GLIMRA_SIMD4_SSE)

struct Float4 {
  __m128 v;
};

inline Float4 Set1(float f) { return {_mm_set1_ps(f)}; }
inline Float4 Set(float a, float b, float c, float d) {
  return {_mm_setr_ps(a, b, c, d)};
}
inline Float4 Zero() { return {_mm_setzero_ps()}; }
// Lane i of a in every lane.
template <int i>
inline Float4 Splat(Float4 a) {
  return {_mm_shuffle_ps(a.v, a.v, _MM_SHUFFLE(i, i, i, i))};
}
// p must be 16-byte aligned.
inline Float4 Load(const float* p) { return {_mm_load_ps(p)}; }
// p[0], p[1], p[2] and 0, from three floats with no alignment.
inline Float4 Load3(const float* p) {
  const __m128 xy = _mm_castsi128_ps(
      _mm_loadl_epi64(reinterpret_cast<const __m128i_u*>(p)));
  return {_mm_movelh_ps(xy, _mm_load_ss(p + 2))};
}
inline void Store(float* p, Float4 a) { _mm_store_ps(p, a.v); }

inline Float4 operator+(Float4 a, Float4 b) { return {_mm_add_ps(a.v, b.v)}; }
inline Float4 operator-(Float4 a, Float4 b) { return {_mm_sub_ps(a.v, b.v)}; }
inline Float4 operator*(Float4 a, Float4 b) { return {_mm_mul_ps(a.v, b.v)}; }
inline Float4 operator/(Float4 a, Float4 b) { return {_mm_div_ps(a.v, b.v)}; }
inline Float4 Sqrt(Float4 a) { return {_mm_sqrt_ps(a.v)}; }
inline Float4 Min(Float4 a, Float4 b) { return {_mm_min_ps(a.v, b.v)}; }
inline Float4 Max(Float4 a, Float4 b) { return {_mm_max_ps(a.v, b.v)}; }

inline Float4 Less(Float4 a, Float4 b) { return {_mm_cmplt_ps(a.v, b.v)}; }
inline Float4 LessEqual(Float4 a, Float4 b) { return {_mm_cmple_ps(a.v, b.v)}; }
inline Float4 Greater(Float4 a, Float4 b) { return {_mm_cmpgt_ps(a.v, b.v)}; }
inline Float4 GreaterEqual(Float4 a, Float4 b) {
  return {_mm_cmpge_ps(a.v, b.v)};
}

inline Float4 And(Float4 a, Float4 b) { return {_mm_and_ps(a.v, b.v)}; }
inline Float4 Or(Float4 a, Float4 b) { return {_mm_or_ps(a.v, b.v)}; }
// Bits of b where a is clear.
inline Float4 AndNot(Float4 a, Float4 b) { return {_mm_andnot_ps(a.v, b.v)}; }
inline int MoveMask(Float4 a) { return _mm_movemask_ps(a.v); }

// Truncation toward zero; INT32_MIN for NaN and values out of range.
inline void TruncateToInt(Float4 a, int32_t* out) {
  alignas(16) int32_t i[4];
  _mm_store_si128(reinterpret_cast<__m128i*>(i), _mm_cvttps_epi32(a.v));
  std::memcpy(out, i, sizeof i);
}

#else  // plain C++

struct alignas(16) Float4 {
  float f[4];
};

namespace detail {
inline uint32_t Bits(float f) {
  uint32_t u;
  std::memcpy(&u, &f, sizeof u);
  return u;
}
inline float FromBits(uint32_t u) {
  float f;
  std::memcpy(&f, &u, sizeof f);
  return f;
}
inline float Mask(bool b) { return FromBits(b ? 0xFFFFFFFFu : 0u); }
}  // namespace detail

inline Float4 Set1(float f) { return {{f, f, f, f}}; }
inline Float4 Set(float a, float b, float c, float d) { return {{a, b, c, d}}; }
inline Float4 Zero() { return Set1(0.0f); }
template <int i>
inline Float4 Splat(Float4 a) {
  return Set1(a.f[i]);
}
inline Float4 Load(const float* p) { return {{p[0], p[1], p[2], p[3]}}; }
inline Float4 Load3(const float* p) { return {{p[0], p[1], p[2], 0.0f}}; }
inline void Store(float* p, Float4 a) { std::memcpy(p, a.f, sizeof a.f); }

#define GLIMRA_SIMD4_LANES(expr)                         \
  Float4 r;                                              \
  for (int i = 0; i < 4; ++i) r.f[i] = (expr);           \
  return r

inline Float4 operator+(Float4 a, Float4 b) { GLIMRA_SIMD4_LANES(a.f[i] + b.f[i]); }
inline Float4 operator-(Float4 a, Float4 b) { GLIMRA_SIMD4_LANES(a.f[i] - b.f[i]); }
inline Float4 operator*(Float4 a, Float4 b) { GLIMRA_SIMD4_LANES(a.f[i] * b.f[i]); }
inline Float4 operator/(Float4 a, Float4 b) { GLIMRA_SIMD4_LANES(a.f[i] / b.f[i]); }
inline Float4 Sqrt(Float4 a) { GLIMRA_SIMD4_LANES(std::sqrt(a.f[i])); }
// As the SSE instructions: the second operand unless the first is strictly
// smaller (larger), so a NaN in either gives the second.
inline Float4 Min(Float4 a, Float4 b) {
  GLIMRA_SIMD4_LANES(a.f[i] < b.f[i] ? a.f[i] : b.f[i]);
}
inline Float4 Max(Float4 a, Float4 b) {
  GLIMRA_SIMD4_LANES(a.f[i] > b.f[i] ? a.f[i] : b.f[i]);
}

inline Float4 Less(Float4 a, Float4 b) {
  GLIMRA_SIMD4_LANES(detail::Mask(a.f[i] < b.f[i]));
}
inline Float4 LessEqual(Float4 a, Float4 b) {
  GLIMRA_SIMD4_LANES(detail::Mask(a.f[i] <= b.f[i]));
}
inline Float4 Greater(Float4 a, Float4 b) {
  GLIMRA_SIMD4_LANES(detail::Mask(a.f[i] > b.f[i]));
}
inline Float4 GreaterEqual(Float4 a, Float4 b) {
  GLIMRA_SIMD4_LANES(detail::Mask(a.f[i] >= b.f[i]));
}

inline Float4 And(Float4 a, Float4 b) {
  GLIMRA_SIMD4_LANES(detail::FromBits(detail::Bits(a.f[i]) & detail::Bits(b.f[i])));
}
inline Float4 Or(Float4 a, Float4 b) {
  GLIMRA_SIMD4_LANES(detail::FromBits(detail::Bits(a.f[i]) | detail::Bits(b.f[i])));
}
inline Float4 AndNot(Float4 a, Float4 b) {
  GLIMRA_SIMD4_LANES(detail::FromBits(~detail::Bits(a.f[i]) & detail::Bits(b.f[i])));
}
#undef GLIMRA_SIMD4_LANES

inline int MoveMask(Float4 a) {
  int m = 0;
  for (int i = 0; i < 4; ++i) m |= static_cast<int>(detail::Bits(a.f[i]) >> 31) << i;
  return m;
}

inline void TruncateToInt(Float4 a, int32_t* out) {
  for (int i = 0; i < 4; ++i) {
    const float x = a.f[i];
    out[i] = x >= -2147483648.0f && x < 2147483648.0f ? static_cast<int32_t>(x)
                                                      : INT32_MIN;
  }
}

#endif

// Lane i of a.
inline float Lane(Float4 a, int i) {
  alignas(16) float f[4];
  Store(f, a);
  return f[i];
}

// True when this build uses the SSE registers.
constexpr bool kUsesSse =
#if defined(GLIMRA_SIMD4_SSE)
    true;
#else
    false;
#endif

}  // namespace simd4
}  // namespace glimra
