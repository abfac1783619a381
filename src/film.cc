/*
 * Holds one rendered row and copies rows into output arrays, either as 8-bit colour or as separate
 * passes for colour, depth, normal, object id and alpha. FilmNeeds says which optional arrays a
 * FilmRowBuffer allocates, view lends them out as a FilmRow, and SetRow copies from that. Rows are
 * numbered within the whole picture, while the output arrays begin at first_row_.
 */
#include "glimra/film.h"

#include <cstring>

#include "glimra/render.h"

namespace glimra {

FilmRowBuffer::FilmRowBuffer(int32_t width_in, FilmNeeds needs_in)
    : width(width_in), needs(needs_in) {
  // A negative width counts as 0; cast directly it would become a huge size.
  const size_t w = width > 0 ? static_cast<size_t>(width) : 0;
  color.resize(w * 3);
  if (needs.centre) {
    depth.resize(w);
    normal.resize(w);
    shape.resize(w);
  }
  if (needs.coverage) alpha.resize(w);
}

FilmRow FilmRowBuffer::view() const {
  // The view borrows the buffer's memory, so it must not outlive the buffer or a resize of its
  // vectors. Arrays that were not asked for keep FilmRow's own defaults.
  FilmRow row;
  row.width = width;
  row.color = color.data();
  if (needs.centre) {
    row.depth = depth.data();
    row.normal = normal.data();
    row.shape = shape.data();
  }
  if (needs.coverage) row.alpha = alpha.data();
  return row;
}

namespace {

#if defined(GLIMRA_SIMD4_SSE)
// ChannelByte of four channels: the same product c * 255, the same cuts.
inline __m128i FourChannelBytes(const float* c) {
  const __m128 v = _mm_mul_ps(_mm_loadu_ps(c), _mm_set1_ps(255.0f));
  // "Not less than" also holds for NaN, which therefore becomes 255. A channel of 0.5 gives 127.5
  // and is cut to 127, 1.2 gives 255 and -0.1 gives 0.
  const __m128 top = _mm_cmpnlt_ps(v, _mm_set1_ps(255.0f));  // NaN too
  const __m128 bottom = _mm_cmple_ps(v, _mm_setzero_ps());
  // Truncation is exact between the cuts; outside them it is replaced.
  const __m128i t = _mm_andnot_si128(_mm_castps_si128(bottom),
                                     _mm_cvttps_epi32(v));
  return _mm_or_si128(_mm_andnot_si128(_mm_castps_si128(top), t),
                      _mm_and_si128(_mm_castps_si128(top),
                                    _mm_set1_epi32(255)));
}
#endif

}  // namespace

void ByteFilm::SetRow(int32_t row, const FilmRow& pixels) {
  // With first_row_ 100 and width 600, row 102 starts at byte 2 * 600 * 3 = 3600.
  uint8_t* out = out_ + static_cast<size_t>(row - first_row_) * width_ * 3;
  const float* c = pixels.color;
  const size_t n = static_cast<size_t>(width_) * 3;
  size_t k = 0;
#if defined(GLIMRA_SIMD4_SSE)
  // Sixteen channels at a time; each lane is 0 .. 255, so the saturating
  // packs keep it as it is.
  for (; k + 16 <= n; k += 16) {
    const __m128i low = _mm_packs_epi32(FourChannelBytes(c + k),
                                        FourChannelBytes(c + k + 4));
    const __m128i high = _mm_packs_epi32(FourChannelBytes(c + k + 8),
                                         FourChannelBytes(c + k + 12));
    // The unaligned store is needed because a row can start at any byte address.
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + k),
                     _mm_packus_epi16(low, high));
  }
#endif
  // Finishes what the blocks of sixteen leave: at width 600, 1792 of 1800 channels are done above
  // and 8 here. Without SSE it does the whole row.
  for (; k < n; ++k) out[k] = ChannelByte(c[k]);
}

PassFilm::PassFilm(const PassArrays& arrays, int32_t width, int32_t first_row,
                   ObjectIds ids)
    : arrays_(arrays), width_(width), first_row_(first_row),
      ids_(std::move(ids)) {}

FilmNeeds PassFilm::needs() const {
  FilmNeeds needs;
  // One request covers depth, normal and shape together, so asking for any of the three fills them
  // all in the row buffer.
  needs.centre = arrays_.depth != nullptr || arrays_.normal != nullptr ||
                 arrays_.object_id != nullptr;
  needs.coverage = arrays_.alpha != nullptr;
  return needs;
}

void PassFilm::SetRow(int32_t row, const FilmRow& pixels) {
  // (An empty row's arrays may be null, which memcpy must not see.)
  if (width_ <= 0) return;
  const size_t w = static_cast<size_t>(width_);
  // Counted in pixels; colour and normal hold three floats a pixel and multiply it by 3.
  const size_t at = static_cast<size_t>(row - first_row_) * w;
  if (arrays_.color != nullptr) {
    std::memcpy(arrays_.color + at * 3, pixels.color, w * 3 * sizeof(float));
  }
  // The row must come from a buffer built with this film's needs, or pixels.depth would have no
  // data to copy.
  if (arrays_.depth != nullptr) {
    std::memcpy(arrays_.depth + at, pixels.depth, w * sizeof(float));
  }
  if (arrays_.normal != nullptr) {
    float* out = arrays_.normal + at * 3;
    for (size_t j = 0; j < w; ++j) {
      // Copying by component keeps the output packed as three floats, whatever the layout of
      // Vec3f.
      for (int k = 0; k < 3; ++k) out[3 * j + k] = pixels.normal[j][k];
    }
  }
  if (arrays_.object_id != nullptr) {
    int32_t* out = arrays_.object_id + at;
    for (size_t j = 0; j < w; ++j) {
      const uint32_t shape = pixels.shape[j];
      // Floor and empty pixels carry marker values instead of shape indices, so they are sorted
      // out before ids_ is asked.
      out[j] = shape == kFloorShape ? kFloorObjectId
               : shape == kNoShape  ? kNoObjectId
                                    : ids_.Of(shape);
    }
  }
  if (arrays_.alpha != nullptr) {
    std::memcpy(arrays_.alpha + at, pixels.alpha, w * sizeof(float));
  }
}

}  // namespace glimra
