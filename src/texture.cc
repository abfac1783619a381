/*
 * Loads PNG and JPEG pictures and gives their colour at any coordinate, blended between texels and
 * repeating past the edges. LoadTexture reads the file, checks its header, decodes it to RGB bytes
 * and hands them to the Texture constructor, which stores them as floats from 0 to 1, bottom row
 * first. Sample relies on that order and on the sizes the constructor has checked.
 */
#include "glimra/texture.h"

#include <cmath>
#include <memory>
#include <stdexcept>
#include <utility>

#include "glimra/file_io.h"

#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_PNG
#define STBI_ONLY_JPEG
#define STBI_NO_STDIO
#include <stb/stb_image.h>

namespace glimra {

namespace {

// A texture file may hold at most this many bytes: a 16384 x 16384 picture
// compresses to far less.
constexpr size_t kMaxTextureFileBytes = size_t{1} << 30;

struct ChannelTable {
  float value[256];
  ChannelTable() {
    for (int i = 0; i < 256; ++i) value[i] = static_cast<float>(i) / 255.0f;
  }
};
const ChannelTable kChannel;

// x in [0, 1): where a coordinate falls inside its repeat.
float Wrap(float x) {
  // Subtracting the floor also brings negatives into range: -0.25 gives 0.75.
  const float f = x - std::floor(x);
  if (!(f >= 0.0f)) return 0.0f;  // NaN and infinities
  // A tiny negative x can round to exactly 1, which belongs to the next repeat's start.
  return f < 1.0f ? f : 0.0f;
}

// The texel to the left of (below) x, x in texel units, and the weight of
// the one after it; both wrapped into 0 .. n - 1.
void Around(float unit, int32_t n, int32_t& i0, int32_t& i1, float& w) {
  // Texel centres lie at half units, hence the 0.5. With n = 4, unit 0 gives x = -0.5, so i0 = 3,
  // i1 = 0 and w = 0.5: an even blend across the seam.
  const float x = unit * static_cast<float>(n) - 0.5f;
  const float x0 = std::floor(x);
  w = x - x0;
  int32_t i = static_cast<int32_t>(x0);
  if (i < 0) i += n;
  if (i >= n) i -= n;
  i0 = i;
  i1 = i + 1 == n ? 0 : i + 1;
}

struct UnloadImage {
  void operator()(stbi_uc* p) const { stbi_image_free(p); }
};

[[noreturn]] void Fail(const std::string& path, const std::string& why) {
  throw std::runtime_error("Cannot read the texture " + path + ": " + why);
}

}  // namespace

Texture::Texture(int32_t width, int32_t height, std::vector<uint8_t> rgb)
    : width_(width), height_(height) {
  // The signs are tested first, since a negative width would become huge as a size_t.
  if (width <= 0 || height <= 0 ||
      rgb.size() != static_cast<size_t>(width) * height * 3) {
    throw std::invalid_argument("a texture needs width * height * 3 bytes");
  }
  // Bottom row first, as the coordinates count.
  texels_.resize(rgb.size());
  const size_t row = static_cast<size_t>(width) * 3;
  for (int32_t y = 0; y < height; ++y) {
    const uint8_t* from = rgb.data() + static_cast<size_t>(height - 1 - y) * row;
    float* to = texels_.data() + static_cast<size_t>(y) * row;
    for (size_t k = 0; k < row; ++k) to[k] = kChannel.value[from[k]];
  }
}

Vec3f Texture::Sample(const Vec2f& st) const {
  int32_t x0, x1, y0, y1;
  float wx, wy;
  Around(Wrap(st.x()), width_, x0, x1, wx);
  Around(Wrap(st.y()), height_, y0, y1, wy);
  const size_t row = static_cast<size_t>(width_) * 3;
  const float* r0 = texels_.data() + static_cast<size_t>(y0) * row;
  const float* r1 = texels_.data() + static_cast<size_t>(y1) * row;
  Vec3f c;
  for (int k = 0; k < 3; ++k) {
    const float below = r0[3 * x0 + k] * (1.0f - wx) + r0[3 * x1 + k] * wx;
    const float above = r1[3 * x0 + k] * (1.0f - wx) + r1[3 * x1 + k] * wx;
    c[k] = below * (1.0f - wy) + above * wy;
  }
  return c;
}

Texture LoadTexture(const std::string& path, const CancelCheck& cancel) {
  const std::string data =
      ReadWholeFile(path, InputKind::kTexture, cancel, kMaxTextureFileBytes);
  const auto* bytes = reinterpret_cast<const stbi_uc*>(data.data());
  // The limit of 2^30 bytes is below the largest int, so a size within it converts unchanged.
  const int size = static_cast<int>(data.size());
  int width = 0, height = 0, channels = 0;
  // Reads only the header, so an oversized picture is refused before memory is spent on decoding
  // it.
  if (!stbi_info_from_memory(bytes, size, &width, &height, &channels)) {
    Fail(path, "it is not a PNG or JPEG picture");
  }
  if (width > kMaxTextureSide || height > kMaxTextureSide) {
    Fail(path, "it is " + std::to_string(width) + " x " +
                   std::to_string(height) + " pixels, more than the " +
                   std::to_string(kMaxTextureSide) + " x " +
                   std::to_string(kMaxTextureSide) + " a texture may have");
  }
  // The final 3 asks for RGB whatever the file holds; channels still receives the file's own
  // count. The unique_ptr frees the pixels even if the copy below throws.
  std::unique_ptr<stbi_uc, UnloadImage> pixels(
      stbi_load_from_memory(bytes, size, &width, &height, &channels, 3));
  if (pixels == nullptr) {
    const char* why = stbi_failure_reason();
    Fail(path, std::string("the picture is damaged (") +
                   (why != nullptr ? why : "unknown reason") + ")");
  }
  std::vector<uint8_t> rgb(pixels.get(),
                           pixels.get() + static_cast<size_t>(width) * height * 3);
  return Texture(width, height, std::move(rgb));
}

}  // namespace glimra
