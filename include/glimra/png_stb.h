// stb's own PNG encoder and compressor: the reference that EncodePng and
// ZlibCompress are checked against, byte for byte. Built into the tests and
// the benchmarks only, not into the renderer.
#pragma once

#include <cstdint>
#include <string>

namespace glimra {

// Same arguments and errors as EncodePng (one thread).
std::string EncodePngStb(const uint8_t* rgb, int32_t width, int32_t height);

// Same arguments as ZlibCompress.
std::string ZlibCompressStb(const uint8_t* data, int32_t size);

}  // namespace glimra
