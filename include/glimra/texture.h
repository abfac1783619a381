// Image textures: a picture read once per render and sampled at texture
// coordinates (s, t), bilinear, repeating outside [0, 1], t = 0 at the
// picture's bottom row.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "glimra/cancel.h"
#include "glimra/vec.h"

namespace glimra {

// Largest width or height of a texture.
constexpr int32_t kMaxTextureSide = 16384;

class Texture {
 public:
  // width x height texels of three bytes, top row first.
  Texture(int32_t width, int32_t height, std::vector<uint8_t> rgb);

  // The colour at (s, t), each channel in [0, 1]: the four texels around
  // the point weighted by their nearness (texel centres at half-integer
  // positions), wrapping around the edges. NaN or infinite coordinates
  // give the bottom-left texel.
  Vec3f Sample(const Vec2f& st) const;

  int32_t width() const { return width_; }
  int32_t height() const { return height_; }

 private:
  int32_t width_;
  int32_t height_;
  std::vector<float> texels_;  // channel / 255, bottom row first
};

// Reads a PNG or JPEG file (8 bits per channel; grey and alpha are turned
// into RGB, alpha dropped). Throws std::runtime_error naming the path for a
// file that is missing, unreadable, not such a picture, or larger than
// kMaxTextureSide on a side. cancel is asked while the file is read.
Texture LoadTexture(const std::string& path, const CancelCheck& cancel = {});

}  // namespace glimra
