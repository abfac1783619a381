#include "glimra/png.h"

namespace glimra {

std::string EncodePng(const uint8_t* rgb, int32_t width, int32_t height) {
  return EncodePngStb(rgb, width, height);
}

}  // namespace glimra
