// PNG encoding of 8-bit RGB pictures.
//
// The files keep the exact bytes that stb's encoder has always written:
// each row takes the filter whose bytes have the smallest sum of absolute
// values, and one fixed-Huffman deflate block with stb's match finder
// (16384 hash buckets of at most 16 positions, lazy matching) carries them.
// EncodePng takes the same decisions, only faster: rows are filtered on
// several threads, the match finder keeps fixed-size buckets, and the
// checksums are computed in pieces.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace glimra {

class FinishedRows;

// Encodes width x height RGB pixels (rows top to bottom, 3 bytes a pixel,
// no padding) as a PNG file held in a string, using up to `threads` threads
// (0: one per hardware thread). Throws std::runtime_error when the picture
// is empty or too large for the encoder (see CheckPngPicture) and
// OutOfMemory "Not enough memory to encode the WxH picture as PNG" when
// memory runs out.
//
// With rows, the picture is still being drawn: each row is read only once
// rows says it and the rows above it are final (FinishedRows::WaitFor), all
// on the calling thread, and RowsAbandoned leaves when the picture will not
// be completed.
std::string EncodePng(const uint8_t* rgb, int32_t width, int32_t height,
                      int threads = 0, FinishedRows* rows = nullptr);

// Throws std::runtime_error when a picture of this size cannot be encoded:
// when it has no pixels, or more than CheckPngSize allows.
void CheckPngPicture(int32_t width, int32_t height);

// The zlib stream of the picture data alone, as stb's compressor writes it
// (see png_stb.h). size must be below 2^31 - 64.
std::string ZlibCompress(const uint8_t* data, int32_t size);

// The checksums of the format, continued from the value of the bytes before
// (0 for CRC-32 and 1 for Adler-32 at the start), and the checksum of two
// pieces joined from the checksums of each and the length of the second.
uint32_t Crc32(const uint8_t* data, size_t size, uint32_t crc = 0);
uint32_t Crc32Combine(uint32_t first, uint32_t second, size_t second_size);
uint32_t Adler32(const uint8_t* data, size_t size, uint32_t adler = 1);
uint32_t Adler32Combine(uint32_t first, uint32_t second, size_t second_size);

}  // namespace glimra
