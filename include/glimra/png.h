// PNG encoding of 8-bit RGB pictures.
#pragma once

#include <cstdint>
#include <string>

namespace glimra {

// Encodes width x height RGB pixels (rows top to bottom, 3 bytes a pixel,
// no padding) as a PNG file held in a string. Throws std::runtime_error
// when the picture is too large for the encoder (see CheckPngSize) and
// OutOfMemory "Not enough memory to encode the WxH picture as PNG" when
// memory runs out.
std::string EncodePng(const uint8_t* rgb, int32_t width, int32_t height);

// The same through stb's encoder: the reference that EncodePng's bytes are
// checked against. Same errors.
std::string EncodePngStb(const uint8_t* rgb, int32_t width, int32_t height);

}  // namespace glimra
