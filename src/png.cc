#include "glimra/png.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "glimra/finished_rows.h"
#include "glimra/frame_buffer.h"
#include "glimra/out_of_memory.h"

namespace glimra {

// ---------------------------------------------------------------------------
// Checksums

namespace {

constexpr uint32_t kCrcPolynomial = 0xEDB88320u;  // reflected
constexpr uint32_t kAdlerModulus = 65521;
// The most bytes whose sums fit in 32 bits before the modulus is taken.
constexpr size_t kAdlerBlock = 5552;

// Eight tables, so that eight bytes take eight independent look-ups.
struct CrcTables {
  uint32_t t[8][256];
  CrcTables() {
    for (uint32_t n = 0; n < 256; ++n) {
      uint32_t c = n;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? kCrcPolynomial ^ (c >> 1) : c >> 1;
      t[0][n] = c;
    }
    for (uint32_t n = 0; n < 256; ++n) {
      for (int k = 1; k < 8; ++k) t[k][n] = (t[k - 1][n] >> 8) ^ t[0][t[k - 1][n] & 0xff];
    }
  }
};

const CrcTables& Crc() {
  static const CrcTables tables;
  return tables;
}

uint64_t Load64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

constexpr bool kLittleEndian = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__;

// CRC arithmetic: a 32x32 matrix over GF(2) applied to a vector, and squared.
uint32_t Gf2Times(const uint32_t* matrix, uint32_t vector) {
  uint32_t sum = 0;
  for (int i = 0; vector != 0; ++i, vector >>= 1) {
    if (vector & 1) sum ^= matrix[i];
  }
  return sum;
}

void Gf2Square(uint32_t* square, const uint32_t* matrix) {
  for (int n = 0; n < 32; ++n) square[n] = Gf2Times(matrix, matrix[n]);
}

}  // namespace

uint32_t Crc32(const uint8_t* data, size_t size, uint32_t crc) {
  const CrcTables& c = Crc();
  crc = ~crc;
  if (kLittleEndian) {
    for (; size >= 8; size -= 8, data += 8) {
      const uint64_t w = Load64(data) ^ crc;
      crc = c.t[7][w & 0xff] ^ c.t[6][(w >> 8) & 0xff] ^
            c.t[5][(w >> 16) & 0xff] ^ c.t[4][(w >> 24) & 0xff] ^
            c.t[3][(w >> 32) & 0xff] ^ c.t[2][(w >> 40) & 0xff] ^
            c.t[1][(w >> 48) & 0xff] ^ c.t[0][w >> 56];
    }
  }
  for (; size > 0; --size, ++data) crc = (crc >> 8) ^ c.t[0][(crc ^ *data) & 0xff];
  return ~crc;
}

// Appending n zero bytes to the first piece multiplies its remainder by
// x^(8n); the operator for that is built by repeated squaring.
uint32_t Crc32Combine(uint32_t first, uint32_t second, size_t second_size) {
  if (second_size == 0) return first;
  uint32_t odd[32];   // operator for an odd power of two zero bits
  uint32_t even[32];  // and for an even one
  odd[0] = kCrcPolynomial;
  for (int n = 1; n < 32; ++n) odd[n] = uint32_t{1} << (n - 1);
  Gf2Square(even, odd);  // two zero bits
  Gf2Square(odd, even);  // four zero bits
  while (true) {
    Gf2Square(even, odd);  // one zero byte, then 4, 16, ...
    if (second_size & 1) first = Gf2Times(even, first);
    second_size >>= 1;
    if (second_size == 0) break;
    Gf2Square(odd, even);
    if (second_size & 1) first = Gf2Times(odd, first);
    second_size >>= 1;
    if (second_size == 0) break;
  }
  return first ^ second;
}

uint32_t Adler32(const uint8_t* data, size_t size, uint32_t adler) {
  uint32_t s1 = adler & 0xffff;
  uint32_t s2 = adler >> 16;
  while (size > 0) {
    size_t n = std::min(size, kAdlerBlock);
    size -= n;
#if defined(__SSE2__)
    // Sixteen bytes at a time: s1 gains their sum; s2 gains 16 times the
    // s1 before them plus their sum weighted 16, 15, ..., 1.
    if (n >= 16) {
      const size_t chunks = n / 16;
      const __m128i zero = _mm_setzero_si128();
      const __m128i weights_lo = _mm_setr_epi16(16, 15, 14, 13, 12, 11, 10, 9);
      const __m128i weights_hi = _mm_setr_epi16(8, 7, 6, 5, 4, 3, 2, 1);
      __m128i sum = zero, prefix = zero, weighted = zero;
      for (size_t k = 0; k < chunks; ++k, data += 16) {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data));
        prefix = _mm_add_epi32(prefix, sum);
        sum = _mm_add_epi32(sum, _mm_sad_epu8(x, zero));
        weighted = _mm_add_epi32(
            weighted, _mm_madd_epi16(_mm_unpacklo_epi8(x, zero), weights_lo));
        weighted = _mm_add_epi32(
            weighted, _mm_madd_epi16(_mm_unpackhi_epi8(x, zero), weights_hi));
      }
      uint32_t lanes[4];
      _mm_storeu_si128(reinterpret_cast<__m128i*>(lanes), sum);
      const uint64_t bytes = uint64_t{lanes[0]} + lanes[2];
      _mm_storeu_si128(reinterpret_cast<__m128i*>(lanes), prefix);
      const uint64_t before = uint64_t{lanes[0]} + lanes[2];
      _mm_storeu_si128(reinterpret_cast<__m128i*>(lanes), weighted);
      const uint64_t inner = uint64_t{lanes[0]} + lanes[1] + lanes[2] + lanes[3];
      const uint64_t s2_wide = s2 + uint64_t{s1} * (chunks * 16) + 16 * before + inner;
      s1 = static_cast<uint32_t>((s1 + bytes) % kAdlerModulus);
      s2 = static_cast<uint32_t>(s2_wide % kAdlerModulus);
      n -= chunks * 16;
    }
#endif
    for (; n > 0; --n, ++data) {
      s1 += *data;
      s2 += s1;
    }
    s1 %= kAdlerModulus;
    s2 %= kAdlerModulus;
  }
  return s1 | (s2 << 16);
}

// The second piece's sums started from s1 = 1 instead of the first piece's
// s1, which adds s1 - 1 to every one of its running sums.
uint32_t Adler32Combine(uint32_t first, uint32_t second, size_t second_size) {
  const uint64_t m = kAdlerModulus;
  const uint64_t s1_first = first & 0xffff;
  const uint64_t s1 = (s1_first + (second & 0xffff) + m - 1) % m;
  const uint64_t s2 = ((first >> 16) + (second >> 16) +
                       (second_size % m) * ((s1_first + m - 1) % m)) %
                      m;
  return static_cast<uint32_t>(s1 | (s2 << 16));
}

// ---------------------------------------------------------------------------
// Row filters

namespace {

uint8_t Paeth(int a, int b, int c) {
  const int p = a + b - c;
  const int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
  if (pa <= pb && pa <= pc) return static_cast<uint8_t>(a);
  if (pb <= pc) return static_cast<uint8_t>(b);
  return static_cast<uint8_t>(c);
}

int AbsSigned(uint8_t v) { return std::abs(static_cast<int>(static_cast<int8_t>(v))); }

// Filters bytes [begin, end) of a row with every filter into out[1..4]
// (filter 0 is the row itself) and adds their scores to sums[1..4]. a is
// the byte one pixel left, b the byte above, c the byte above-left.
void FilterBytesPlain(const uint8_t* z, const uint8_t* prev, int begin, int end,
                      uint8_t* const* out, uint64_t* sums) {
  for (int i = begin; i < end; ++i) {
    const int a = i >= 3 ? z[i - 3] : 0;
    const int b = prev[i];
    const int c = i >= 3 ? prev[i - 3] : 0;
    const uint8_t f1 = static_cast<uint8_t>(z[i] - a);
    const uint8_t f2 = static_cast<uint8_t>(z[i] - b);
    const uint8_t f3 = static_cast<uint8_t>(z[i] - ((a + b) >> 1));
    const uint8_t f4 = static_cast<uint8_t>(z[i] - Paeth(a, b, c));
    out[1][i] = f1;
    out[2][i] = f2;
    out[3][i] = f3;
    out[4][i] = f4;
    sums[0] += static_cast<uint64_t>(AbsSigned(z[i]));
    sums[1] += static_cast<uint64_t>(AbsSigned(f1));
    sums[2] += static_cast<uint64_t>(AbsSigned(f2));
    sums[3] += static_cast<uint64_t>(AbsSigned(f3));
    sums[4] += static_cast<uint64_t>(AbsSigned(f4));
  }
}

#if defined(__SSE2__)
__m128i Abs16(__m128i v) { return _mm_max_epi16(v, _mm_sub_epi16(_mm_setzero_si128(), v)); }

__m128i Select(__m128i mask, __m128i yes, __m128i no) {
  return _mm_or_si128(_mm_and_si128(mask, yes), _mm_andnot_si128(mask, no));
}

// The Paeth predictor on eight 16-bit lanes.
__m128i Paeth16(__m128i a, __m128i b, __m128i c) {
  const __m128i bc = _mm_sub_epi16(b, c);
  const __m128i ac = _mm_sub_epi16(a, c);
  const __m128i pa = Abs16(bc);
  const __m128i pb = Abs16(ac);
  const __m128i pc = Abs16(_mm_add_epi16(bc, ac));
  const __m128i not_a = _mm_or_si128(_mm_cmpgt_epi16(pa, pb), _mm_cmpgt_epi16(pa, pc));
  const __m128i not_b = _mm_cmpgt_epi16(pb, pc);
  return Select(not_a, Select(not_b, c, b), a);
}

// Sum of the bytes' absolute values as signed bytes, in two 64-bit lanes.
__m128i AbsSum(__m128i v) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i sign = _mm_cmpgt_epi8(zero, v);
  return _mm_sad_epu8(_mm_sub_epi8(_mm_xor_si128(v, sign), sign), zero);
}

uint64_t Lanes(__m128i v) {
  uint64_t lanes[2];
  _mm_storeu_si128(reinterpret_cast<__m128i*>(lanes), v);
  return lanes[0] + lanes[1];
}
#endif

// Scratch rows for one thread: the four filtered versions of a row and a
// row of zeros that stands for the row above the first.
struct FilterScratch {
  explicit FilterScratch(int row_bytes)
      : bytes(new uint8_t[5 * static_cast<size_t>(row_bytes) + 1]()) {
    for (int f = 1; f < 5; ++f) rows[f] = bytes.get() + (f - 1) * static_cast<size_t>(row_bytes);
    zeros = bytes.get() + 4 * static_cast<size_t>(row_bytes);
  }
  std::unique_ptr<uint8_t[]> bytes;
  uint8_t* rows[5] = {};
  const uint8_t* zeros = nullptr;
};

// Writes the filter type and the filtered bytes of row y to out: of the
// five filters, the first one with the smallest score, the score being the
// int sum of the absolute values of the bytes read as signed (and wrapping
// as an int sum does).
void FilterRow(const uint8_t* rgb, int row_bytes, int y, FilterScratch& scratch,
               uint8_t* out) {
  const uint8_t* z = rgb + static_cast<size_t>(y) * row_bytes;
  const uint8_t* prev = y == 0 ? scratch.zeros : z - row_bytes;
  uint64_t sums[5] = {0, 0, 0, 0, 0};
  const int head = std::min(row_bytes, 3);
  FilterBytesPlain(z, prev, 0, head, scratch.rows, sums);
  int i = head;
#if defined(__SSE2__)
  {
    const __m128i zero = _mm_setzero_si128();
    const __m128i one = _mm_set1_epi8(1);
    __m128i acc[5] = {zero, zero, zero, zero, zero};
    for (; i + 16 <= row_bytes; i += 16) {
      const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(z + i));
      const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(z + i - 3));
      const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(prev + i));
      const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(prev + i - 3));
      const __m128i f1 = _mm_sub_epi8(x, a);
      const __m128i f2 = _mm_sub_epi8(x, b);
      // The rounded-up average less the rounding gives the floor.
      const __m128i average =
          _mm_sub_epi8(_mm_avg_epu8(a, b), _mm_and_si128(_mm_xor_si128(a, b), one));
      const __m128i f3 = _mm_sub_epi8(x, average);
      const __m128i predicted = _mm_packus_epi16(
          Paeth16(_mm_unpacklo_epi8(a, zero), _mm_unpacklo_epi8(b, zero),
                  _mm_unpacklo_epi8(c, zero)),
          Paeth16(_mm_unpackhi_epi8(a, zero), _mm_unpackhi_epi8(b, zero),
                  _mm_unpackhi_epi8(c, zero)));
      const __m128i f4 = _mm_sub_epi8(x, predicted);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(scratch.rows[1] + i), f1);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(scratch.rows[2] + i), f2);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(scratch.rows[3] + i), f3);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(scratch.rows[4] + i), f4);
      acc[0] = _mm_add_epi64(acc[0], AbsSum(x));
      acc[1] = _mm_add_epi64(acc[1], AbsSum(f1));
      acc[2] = _mm_add_epi64(acc[2], AbsSum(f2));
      acc[3] = _mm_add_epi64(acc[3], AbsSum(f3));
      acc[4] = _mm_add_epi64(acc[4], AbsSum(f4));
    }
    for (int f = 0; f < 5; ++f) sums[f] += Lanes(acc[f]);
  }
#endif
  FilterBytesPlain(z, prev, i, row_bytes, scratch.rows, sums);

  int best = 0;
  int32_t best_score = 0x7fffffff;
  for (int f = 0; f < 5; ++f) {
    const auto score = static_cast<int32_t>(static_cast<uint32_t>(sums[f]));
    if (score < best_score) {
      best_score = score;
      best = f;
    }
  }
  out[0] = static_cast<uint8_t>(best);
  if (row_bytes > 0) std::memcpy(out + 1, best == 0 ? z : scratch.rows[best], row_bytes);
}

// ---------------------------------------------------------------------------
// Deflate, one fixed-Huffman block, with stb's parse

constexpr int kHashBits = 14;
constexpr uint32_t kHashMask = (1u << kHashBits) - 1;
constexpr int kBucket = 16;  // a bucket that is full drops its older half
constexpr int kMaxMatch = 258;
constexpr int kWindow = 32768;

uint32_t Hash3(const uint8_t* p) {
  uint32_t hash = p[0] + (p[1] << 8) + (p[2] << 16);
  hash ^= hash << 3;
  hash += hash >> 5;
  hash ^= hash << 4;
  hash += hash >> 17;
  hash ^= hash << 25;
  hash += hash >> 6;
  return hash & kHashMask;
}

uint32_t ReverseBits(uint32_t code, int bits) {
  uint32_t reversed = 0;
  for (int k = 0; k < bits; ++k, code >>= 1) reversed = (reversed << 1) | (code & 1);
  return reversed;
}

// A code as it goes into the stream: its bits, least significant first, in
// the low 24 bits and its length in the high 8.
struct Codes {
  uint32_t literal[256];
  uint32_t length[kMaxMatch + 1];
  uint32_t distance[kWindow];
  Codes() {
    static const uint16_t length_base[] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,
                                           15, 17, 19, 23, 27, 31, 35, 43, 51,  59,
                                           67, 83, 99, 115, 131, 163, 195, 227, 258, 259};
    static const uint8_t length_extra[] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                           2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
    static const uint16_t distance_base[] = {
        1,   2,   3,   4,   5,    7,    9,    13,   17,   25,   33,   49,   65,    97,    129,  193,
        257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577, 32768};
    static const uint8_t distance_extra[] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                             6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
    for (uint32_t n = 0; n < 256; ++n) {
      literal[n] = n <= 143 ? Code(ReverseBits(0x30 + n, 8), 8)
                            : Code(ReverseBits(0x190 + n - 144, 9), 9);
    }
    // Each length and distance symbol covers a run of values from its base.
    for (int j = 0; j < 29; ++j) {
      const uint32_t symbol = 257 + j;
      const uint32_t bits = symbol <= 279 ? ReverseBits(symbol - 256, 7)
                                          : ReverseBits(0xc0 + symbol - 280, 8);
      const int count = symbol <= 279 ? 7 : 8;
      const uint32_t end = std::min<uint32_t>(length_base[j + 1], kMaxMatch + 1);
      for (uint32_t len = length_base[j]; len < end; ++len) {
        length[len] = Code(bits | ((len - length_base[j]) << count), count + length_extra[j]);
      }
    }
    distance[0] = 0;
    for (int j = 0; j < 30; ++j) {
      const uint32_t bits = ReverseBits(j, 5);
      for (uint32_t d = distance_base[j]; d < distance_base[j + 1] && d < uint32_t{kWindow}; ++d) {
        distance[d] = Code(bits | ((d - distance_base[j]) << 5), 5 + distance_extra[j]);
      }
    }
  }
  static uint32_t Code(uint32_t bits, int count) { return bits | (uint32_t(count) << 24); }
};

const Codes& DeflateCodes() {
  static const Codes codes;
  return codes;
}

// How many bytes from a and b agree, up to limit. Reads up to 7 bytes past
// b + limit, which the caller's buffer must hold.
int MatchLength(const uint8_t* a, const uint8_t* b, int limit) {
  int k = 0;
  if (kLittleEndian) {
    while (k < limit) {
      const uint64_t diff = Load64(a + k) ^ Load64(b + k);
      if (diff != 0) return std::min(limit, k + (__builtin_ctzll(diff) >> 3));
      k += 8;
    }
    return limit;
  }
  while (k < limit && a[k] == b[k]) ++k;
  return k;
}

class BitWriter {
 public:
  explicit BitWriter(uint8_t* out) : out_(out) {}
  void Put(uint32_t code) {
    bits_ |= uint64_t{code & 0xffffff} << count_;
    count_ += static_cast<int>(code >> 24);
    if (count_ >= 32) {
      const auto word = static_cast<uint32_t>(bits_);
      if (kLittleEndian) {
        std::memcpy(out_, &word, 4);
      } else {
        for (int k = 0; k < 4; ++k) out_[k] = static_cast<uint8_t>(word >> (8 * k));
      }
      out_ += 4;
      bits_ >>= 32;
      count_ -= 32;
    }
  }
  // Pads the last byte with zero bits.
  uint8_t* Finish() {
    for (; count_ > 0; count_ -= 8, bits_ >>= 8) *out_++ = static_cast<uint8_t>(bits_);
    count_ = 0;
    return out_;
  }
  uint8_t* position() const { return out_; }

 private:
  uint8_t* out_;
  uint64_t bits_ = 0;
  int count_ = 0;
};

// The size of data as stored blocks of at most 32767 bytes, with the two
// header bytes: compressed data larger than this is stored instead.
int64_t StoredSize(int64_t size) { return size + 2 + ((size + 32766) / 32767) * 5; }

// The parse at byte i reads no further than byte i + 264: the next byte's
// longest match, read eight bytes at a time.
constexpr int kLookahead = 272;

// Compresses data[0, size) into out (room for StoredSize(size) + 32 bytes;
// data must be readable 8 bytes past its end) as stb's compressor does,
// without the Adler-32 trailer; returns the number of bytes written. The
// data may still be arriving: wait_for(n) returns once at least the first
// min(n, size) bytes are there, with how many are.
template <typename WaitFor>
int64_t Deflate(const uint8_t* data, int size, uint8_t* out, const WaitFor& wait_for) {
  const Codes& codes = DeflateCodes();
  const int64_t stored_size = StoredSize(size);
  out[0] = 0x78;  // deflate, 32K window
  out[1] = 0x5e;  // compression level 1
  BitWriter bits(out + 2);
  bits.Put(Codes::Code(1 | (1 << 1), 3));  // the final block, fixed Huffman codes

  // A bucket is one cache line.
  std::unique_ptr<uint32_t[]> positions_block(new uint32_t[(size_t{1} << kHashBits) * kBucket + 16]);
  uint32_t* positions = positions_block.get() + (16 - reinterpret_cast<uintptr_t>(positions_block.get()) / 4 % 16) % 16;
  std::unique_ptr<uint8_t[]> counts(new uint8_t[size_t{1} << kHashBits]());
  bool compressed = true;
  int ready = 0;
  int i = 0;
  while (i < size - 3) {
    if (i + kLookahead > ready) ready = wait_for(i + kLookahead);
    // The buckets of the next bytes, which come next in a run of literals.
    __builtin_prefetch(&positions[Hash3(data + i + 1) * kBucket]);
    __builtin_prefetch(&positions[Hash3(data + i + 2) * kBucket]);
    // The newest of the longest matches in the bucket, at most kWindow - 1
    // back; a bucket lists its positions oldest first.
    const uint32_t h = Hash3(data + i);
    uint32_t* bucket = &positions[h * kBucket];
    int n = counts[h];
    const int limit = std::min(kMaxMatch, size - i);
    int best = 2;
    int best_at = -1;
    for (int j = n - 1; j >= 0; --j) {
      const int at = static_cast<int>(bucket[j]);
      if (at <= i - kWindow) break;
      if (data[at + best] != data[i + best]) continue;
      const int d = MatchLength(data + at, data + i, limit);
      if (d > best) {
        best = d;
        best_at = at;
        if (d == limit) break;
      }
    }
    if (n == kBucket) {
      std::memcpy(bucket, bucket + kBucket / 2, sizeof(uint32_t) * kBucket / 2);
      n = kBucket / 2;
    }
    bucket[n] = static_cast<uint32_t>(i);
    counts[h] = static_cast<uint8_t>(n + 1);

    // Lazy matching: a longer match at the next byte makes this byte a
    // literal.
    if (best_at >= 0) {
      const int next_limit = std::min(kMaxMatch, size - i - 1);
      if (best < next_limit) {
        const uint32_t h2 = Hash3(data + i + 1);
        const uint32_t* next = &positions[h2 * kBucket];
        for (int j = counts[h2] - 1; j >= 0; --j) {
          const int at = static_cast<int>(next[j]);
          if (at <= i - (kWindow - 1)) break;
          if (data[at + best] != data[i + 1 + best]) continue;
          if (MatchLength(data + at, data + i + 1, next_limit) > best) {
            best_at = -1;
            break;
          }
        }
      }
    }

    if (best_at >= 0) {
      bits.Put(codes.length[best]);
      bits.Put(codes.distance[i - best_at]);
      i += best;
    } else {
      bits.Put(codes.literal[data[i]]);
      ++i;
    }
    // Output only grows: once past the stored size, it is stored.
    if (bits.position() - out > stored_size) {
      compressed = false;
      break;
    }
  }
  wait_for(size);
  if (compressed) {
    for (; i < size; ++i) bits.Put(codes.literal[data[i]]);
    bits.Put(Codes::Code(0, 7));  // end of block
    const int64_t written = bits.Finish() - out;
    if (written <= stored_size) return written;
  }

  int64_t o = 2;
  for (int j = 0; j < size;) {
    const int block = std::min(size - j, 32767);
    out[o++] = size - j == block;  // the final block?
    out[o++] = static_cast<uint8_t>(block);
    out[o++] = static_cast<uint8_t>(block >> 8);
    out[o++] = static_cast<uint8_t>(~block);
    out[o++] = static_cast<uint8_t>(~block >> 8);
    std::memcpy(out + o, data + j, static_cast<size_t>(block));
    o += block;
    j += block;
  }
  return o;
}

void Put32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

// Runs work(0..parts-1), part 0 on this thread and the others on threads of
// their own; a part whose thread cannot start runs here after part 0. Only
// part 0 may throw; the other threads are joined before that leaves.
template <typename Work>
void RunParts(int parts, const Work& work) {
  std::vector<std::thread> threads;
  std::vector<int> left;
  threads.reserve(static_cast<size_t>(parts));
  for (int p = 1; p < parts; ++p) {
    try {
      threads.emplace_back(work, p);
    } catch (const std::system_error&) {
      left.push_back(p);
    }
  }
  try {
    work(0);
  } catch (...) {
    for (auto& t : threads) t.join();
    throw;
  }
  for (int p : left) work(p);
  for (auto& t : threads) t.join();
}

// The rows, filtered in chunks of about 32 KiB that any thread may claim,
// in order. The compressor waits for the chunks it reaches and filters
// them itself while no other thread has claimed them.
class RowFilter {
 public:
  RowFilter(const uint8_t* rgb, int row_bytes, int height, uint8_t* filtered,
            FinishedRows* rows)
      : rows_(rows),
        rgb_(rgb),
        row_bytes_(row_bytes),
        height_(height),
        filtered_(filtered),
        rows_per_chunk_(std::max(1, 32768 / (row_bytes + 1))),
        chunks_((height + rows_per_chunk_ - 1) / rows_per_chunk_),
        size_(static_cast<int>(int64_t{row_bytes + 1} * height)),
        done_(new std::atomic<bool>[static_cast<size_t>(chunks_)]),
        adler_(static_cast<size_t>(chunks_)) {
    for (int c = 0; c < chunks_; ++c) done_[c].store(false, std::memory_order_relaxed);
  }

  int chunks() const { return chunks_; }

  // Claims the next chunk and filters it; false when none was left.
  bool FilterNext(FilterScratch& scratch) {
    const int c = next_.fetch_add(1, std::memory_order_relaxed);
    if (c >= chunks_) return false;
    const int first = c * rows_per_chunk_;
    const int end = std::min(height_, first + rows_per_chunk_);
    if (rows_ != nullptr) rows_->WaitFor(end);
    const size_t stride = static_cast<size_t>(row_bytes_) + 1;
    for (int y = first; y < end; ++y) {
      FilterRow(rgb_, row_bytes_, y, scratch, filtered_ + y * stride);
    }
    adler_[static_cast<size_t>(c)] = Adler32(filtered_ + first * stride, (end - first) * stride);
    done_[c].store(true, std::memory_order_release);
    return true;
  }

  // Returns once the first min(n, size) bytes are filtered, with how many
  // are.
  int WaitFor(int n, FilterScratch& scratch) {
    const int chunk_bytes = rows_per_chunk_ * (row_bytes_ + 1);
    while (ready_ < std::min(n, size_)) {
      if (done_[done_chunks_].load(std::memory_order_acquire)) {
        ++done_chunks_;
        ready_ = static_cast<int>(std::min<int64_t>(size_, int64_t{done_chunks_} * chunk_bytes));
      } else if (!FilterNext(scratch)) {
        std::this_thread::yield();  // another thread is on it
      }
    }
    return ready_;
  }

  // The Adler-32 of all the filtered bytes, once WaitFor has seen them all.
  uint32_t Adler() const {
    uint32_t adler = 1;
    const int64_t chunk_bytes = int64_t{rows_per_chunk_} * (row_bytes_ + 1);
    for (int c = 0; c < chunks_; ++c) {
      const int64_t bytes = std::min<int64_t>(chunk_bytes, size_ - c * chunk_bytes);
      adler = Adler32Combine(adler, adler_[static_cast<size_t>(c)], static_cast<size_t>(bytes));
    }
    return adler;
  }

 private:
  FinishedRows* rows_;
  const uint8_t* rgb_;
  int row_bytes_;
  int height_;
  uint8_t* filtered_;
  int rows_per_chunk_;
  int chunks_;
  int size_;
  std::atomic<int> next_{0};
  std::unique_ptr<std::atomic<bool>[]> done_;
  std::vector<uint32_t> adler_;
  // Seen by the waiting thread only.
  int done_chunks_ = 0;
  int ready_ = 0;
};

int ThreadCount(int threads) {
  if (threads > 0) return threads;
  return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace

std::string ZlibCompress(const uint8_t* data, int32_t size) {
  std::unique_ptr<uint8_t[]> padded(new uint8_t[static_cast<size_t>(size) + 8]());
  if (size > 0) std::memcpy(padded.get(), data, static_cast<size_t>(size));
  std::string zlib(static_cast<size_t>(StoredSize(size)) + 4 + 32, '\0');
  auto* out = reinterpret_cast<uint8_t*>(&zlib[0]);
  const int64_t deflated = Deflate(padded.get(), size, out, [size](int) { return size; });
  Put32(out + deflated, Adler32(padded.get(), static_cast<size_t>(size)));
  zlib.resize(static_cast<size_t>(deflated) + 4);
  return zlib;
}

void CheckPngPicture(int32_t width, int32_t height) {
  if (width <= 0 || height <= 0) {
    throw std::runtime_error("Cannot encode a " + std::to_string(width) + "x" +
                             std::to_string(height) +
                             " picture as PNG: it needs a width and a height of at least 1");
  }
  CheckPngSize(width, height);
}

std::string EncodePng(const uint8_t* rgb, int32_t width, int32_t height, int threads,
                      FinishedRows* rows) {
  CheckPngPicture(width, height);
  const int row_bytes = width * 3;
  const int filtered_row = row_bytes + 1;
  const int size = filtered_row * height;
  try {
    // Filtered rows, with zeros past the end for the match finder's reads.
    std::unique_ptr<uint8_t[]> filtered(new uint8_t[static_cast<size_t>(size) + 8]);
    std::memset(filtered.get() + size, 0, 8);
    std::unique_ptr<uint8_t[]> zlib(new uint8_t[static_cast<size_t>(StoredSize(size)) + 4 + 32]);

    // The compressor runs on this thread from the first rows on, while the
    // other threads filter the rows ahead of it.
    RowFilter filter(rgb, row_bytes, height, filtered.get(), rows);
    // Rows still being drawn: this thread alone follows them down.
    const int parts =
        rows != nullptr ? 1 : std::max(1, std::min(ThreadCount(threads), filter.chunks()));
    std::vector<FilterScratch> scratch;
    scratch.reserve(static_cast<size_t>(parts));
    for (int p = 0; p < parts; ++p) scratch.emplace_back(row_bytes);
    int64_t deflated = 0;
    RunParts(parts, [&](int p) {
      FilterScratch& mine = scratch[static_cast<size_t>(p)];
      if (p == 0) {
        deflated = Deflate(filtered.get(), size, zlib.get(),
                           [&](int n) { return filter.WaitFor(n, mine); });
      } else {
        while (filter.FilterNext(mine)) {
        }
      }
    });
    const uint32_t checksum = filter.Adler();
    scratch.clear();
    filtered.reset();
    Put32(zlib.get() + deflated, checksum);
    const size_t zlib_size = static_cast<size_t>(deflated) + 4;

    static const uint8_t kSignature[8] = {137, 80, 78, 71, 13, 10, 26, 10};
    std::string png(8 + 12 + 13 + 12 + zlib_size + 12, '\0');
    auto* o = reinterpret_cast<uint8_t*>(&png[0]);
    std::memcpy(o, kSignature, 8);
    o += 8;
    Put32(o, 13);
    std::memcpy(o + 4, "IHDR", 4);
    Put32(o + 8, static_cast<uint32_t>(width));
    Put32(o + 12, static_cast<uint32_t>(height));
    const uint8_t header[5] = {8, 2, 0, 0, 0};  // 8-bit RGB, no interlace
    std::memcpy(o + 16, header, 5);
    Put32(o + 21, Crc32(o + 4, 17));
    o += 25;
    Put32(o, static_cast<uint32_t>(zlib_size));
    std::memcpy(o + 4, "IDAT", 4);
    std::memcpy(o + 8, zlib.get(), zlib_size);
    // The chunk's CRC in pieces, one a thread.
    const uint32_t tag_crc = Crc32(o + 4, 4);
    const int crc_parts = zlib_size < (size_t{1} << 20) ? 1 : std::min(ThreadCount(threads), 8);
    std::vector<uint32_t> crcs(static_cast<size_t>(crc_parts));
    auto piece = [&](int p) { return zlib_size * static_cast<size_t>(p) / crc_parts; };
    RunParts(crc_parts, [&](int p) {
      crcs[static_cast<size_t>(p)] = Crc32(o + 8 + piece(p), piece(p + 1) - piece(p));
    });
    uint32_t crc = tag_crc;
    for (int p = 0; p < crc_parts; ++p) {
      crc = Crc32Combine(crc, crcs[static_cast<size_t>(p)], piece(p + 1) - piece(p));
    }
    o += 8 + zlib_size;
    Put32(o, crc);
    o += 4;
    Put32(o, 0);
    std::memcpy(o + 4, "IEND", 4);
    Put32(o + 8, Crc32(o + 4, 4));
    return png;
  } catch (const std::bad_alloc&) {
    throw OutOfMemory("Not enough memory to encode the " + std::to_string(width) + "x" +
                      std::to_string(height) + " picture as PNG");
  }
}

}  // namespace glimra
