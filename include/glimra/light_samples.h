// Where the shadow rays of a sized light go: points spread over a disc,
// chosen by a counter-based hash of integers only (the pixel's row and
// column, the sample in the pixel, the bounce depth, the light), never by
// thread, band, worker or the order rows are rendered. So a picture is the
// same bytes however it is cut up and wherever it is rendered.
//
// Everything here is plain float and integer arithmetic, with no call to
// the maths library, so that every machine computes the same points.
#pragma once

#include <cmath>
#include <cstdint>

#include "glimra/simd4.h"

namespace glimra {

// Which camera sample of the picture a ray belongs to.
struct PixelSample {
  int32_t row = 0;
  int32_t column = 0;
  int32_t sample = 0;
};

// One shading point's claim on a light: the camera sample, the bounce
// depth and the light's index in the scene.
struct ShadingKey {
  PixelSample pixel;
  uint64_t depth = 0;
  uint32_t light = 0;
};

// SplitMix64's step: a bijection of 64-bit integers that mixes every input
// bit into every output bit.
inline uint64_t SplitMix64(uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

// The seed of the shadow rays that one shading point sends to one light.
inline uint64_t LightSeed(const ShadingKey& key) {
  uint64_t h = SplitMix64(static_cast<uint32_t>(key.pixel.row));
  h = SplitMix64(h ^ static_cast<uint32_t>(key.pixel.column));
  h = SplitMix64(h ^ static_cast<uint32_t>(key.pixel.sample));
  h = SplitMix64(h ^ key.depth);
  return SplitMix64(h ^ key.light);
}

// The top 24 bits of h as a float in [0, 1), exactly.
inline float UnitFloat(uint64_t h) {
  return static_cast<float>(h >> 40) * 0x1p-24f;
}

// cos and sin of the angle of `turns` whole turns, t in [0, 1), to within
// about 3e-7: the quarter turn nearest t exactly, the rest by short
// polynomials.
inline void TurnCosSin(float t, float& c, float& s) {
  const float x = t * 4.0f;
  const int quarter = static_cast<int>(x + 0.5f);  // 0 to 4
  const float a = (x - static_cast<float>(quarter)) * 1.57079637f;  // |a| <= pi/4
  const float a2 = a * a;
  const float sn =
      a * (1.0f - a2 * (1.0f / 6.0f -
                        a2 * (1.0f / 120.0f - a2 * (1.0f / 5040.0f))));
  const float cs =
      1.0f - a2 * (0.5f - a2 * (1.0f / 24.0f -
                                a2 * (1.0f / 720.0f - a2 * (1.0f / 40320.0f))));
  switch (quarter & 3) {
    case 0: c = cs; s = sn; break;
    case 1: c = -sn; s = cs; break;
    case 2: c = -cs; s = -sn; break;
    default: c = sn; s = -cs; break;
  }
}

// Points k of n on the unit disc, for the shading point of `seed`. The
// disc is cut into n rings of equal area and point k lies in ring k, at a
// random depth inside it; round the disc the points step by the golden
// angle from a random start. So any n is spread evenly (stratified), and
// neighbouring pixels see differently turned patterns instead of the same
// one. What the points share is worked out once.
class DiscPoints {
 public:
  DiscPoints(uint64_t seed, int32_t n)
      : seed_(seed),
        n_(static_cast<float>(n)),
        start_(UnitFloat(SplitMix64(seed))) {}

  void Point(int32_t k, float& x, float& y) const {
    const float depth =
        UnitFloat(SplitMix64(seed_ + 1 + static_cast<uint64_t>(k)));
    const float r = std::sqrt((static_cast<float>(k) + depth) / n_);
    // 2 - golden ratio: the golden angle in turns.
    float t = start_ + static_cast<float>(k) * 0.381966011f;
    t = t - std::floor(t);
    if (!(t < 1.0f)) t = 0.0f;  // a rounding just under a whole turn
    float c, s;
    TurnCosSin(t, c, s);
    x = r * c;
    y = r * s;
  }

  // Points k .. k + 3 into x[0 .. 3] and y[0 .. 3]: Point's floats, four
  // lanes at a time where the processor has them.
  void FourPoints(int32_t k, float* x, float* y) const {
#if defined(GLIMRA_SIMD4_SSE)
    alignas(16) float depth[4];
    for (int i = 0; i < 4; ++i) {
      depth[i] = UnitFloat(SplitMix64(seed_ + 1 + static_cast<uint64_t>(k + i)));
    }
    const __m128 kf = _mm_cvtepi32_ps(_mm_setr_epi32(k, k + 1, k + 2, k + 3));
    const __m128 r = _mm_sqrt_ps(
        _mm_div_ps(_mm_add_ps(kf, _mm_load_ps(depth)), _mm_set1_ps(n_)));
    __m128 t = _mm_add_ps(_mm_set1_ps(start_),
                          _mm_mul_ps(kf, _mm_set1_ps(0.381966011f)));
    // t is at least 0 and far below 2^31: truncation is its floor.
    t = _mm_sub_ps(t, _mm_cvtepi32_ps(_mm_cvttps_epi32(t)));
    t = _mm_and_ps(t, _mm_cmplt_ps(t, _mm_set1_ps(1.0f)));
    // TurnCosSin, lane by lane.
    const __m128 x4 = _mm_mul_ps(t, _mm_set1_ps(4.0f));
    const __m128i quarter = _mm_cvttps_epi32(_mm_add_ps(x4, _mm_set1_ps(0.5f)));
    const __m128 a = _mm_mul_ps(_mm_sub_ps(x4, _mm_cvtepi32_ps(quarter)),
                                _mm_set1_ps(1.57079637f));
    const __m128 a2 = _mm_mul_ps(a, a);
    const __m128 one = _mm_set1_ps(1.0f);
    const __m128 sn = _mm_mul_ps(
        a, _mm_sub_ps(
               one,
               _mm_mul_ps(
                   a2, _mm_sub_ps(
                           _mm_set1_ps(1.0f / 6.0f),
                           _mm_mul_ps(a2, _mm_sub_ps(
                                              _mm_set1_ps(1.0f / 120.0f),
                                              _mm_mul_ps(a2, _mm_set1_ps(
                                                                 1.0f / 5040.0f))))))));
    const __m128 cs = _mm_sub_ps(
        one,
        _mm_mul_ps(
            a2,
            _mm_sub_ps(
                _mm_set1_ps(0.5f),
                _mm_mul_ps(
                    a2, _mm_sub_ps(
                            _mm_set1_ps(1.0f / 24.0f),
                            _mm_mul_ps(a2, _mm_sub_ps(
                                               _mm_set1_ps(1.0f / 720.0f),
                                               _mm_mul_ps(a2, _mm_set1_ps(
                                                                  1.0f / 40320.0f)))))))));
    // Quarter q & 3: cos is cs, -sn, -cs, sn and sin is sn, cs, -sn, -cs.
    const __m128i q = _mm_and_si128(quarter, _mm_set1_epi32(3));
    const __m128 odd = _mm_castsi128_ps(
        _mm_cmpeq_epi32(_mm_and_si128(q, _mm_set1_epi32(1)), _mm_set1_epi32(1)));
    const __m128 is1 = _mm_castsi128_ps(_mm_cmpeq_epi32(q, _mm_set1_epi32(1)));
    const __m128 is2 = _mm_castsi128_ps(_mm_cmpeq_epi32(q, _mm_set1_epi32(2)));
    const __m128 is3 = _mm_castsi128_ps(_mm_cmpeq_epi32(q, _mm_set1_epi32(3)));
    const __m128 sign = _mm_set1_ps(-0.0f);
    const __m128 c = _mm_xor_ps(
        _mm_or_ps(_mm_and_ps(odd, sn), _mm_andnot_ps(odd, cs)),
        _mm_and_ps(_mm_or_ps(is1, is2), sign));
    const __m128 s = _mm_xor_ps(
        _mm_or_ps(_mm_and_ps(odd, cs), _mm_andnot_ps(odd, sn)),
        _mm_and_ps(_mm_or_ps(is2, is3), sign));
    _mm_storeu_ps(x, _mm_mul_ps(r, c));
    _mm_storeu_ps(y, _mm_mul_ps(r, s));
#else
    for (int i = 0; i < 4; ++i) Point(k + i, x[i], y[i]);
#endif
  }

 private:
  uint64_t seed_;
  float n_;
  float start_;
};

// Point k of n of DiscPoints(seed, n).
inline void DiscPoint(uint64_t seed, int32_t k, int32_t n, float& x,
                      float& y) {
  DiscPoints(seed, n).Point(k, x, y);
}

}  // namespace glimra
