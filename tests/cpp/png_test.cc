#include "glimra/png.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "glimra/file_io.h"
#include "glimra/finished_rows.h"
#include "glimra/frame_buffer.h"
#include "glimra/png_stb.h"
#include "glimra/material.h"
#include "glimra/render.h"
#include "glimra/scene_loader.h"

namespace glimra {
namespace {

using Picture = std::vector<uint8_t>;

// Where the first difference lies, for a readable failure.
std::string FirstDifference(const std::string& got, const std::string& want) {
  size_t i = 0;
  while (i < got.size() && i < want.size() && got[i] == want[i]) ++i;
  return "sizes " + std::to_string(got.size()) + " and " + std::to_string(want.size()) +
         ", first difference at byte " + std::to_string(i);
}

void ExpectSameBytesAsStb(const Picture& rgb, int32_t width, int32_t height,
                          const std::string& name) {
  const std::string want = EncodePngStb(rgb.data(), width, height);
  for (int threads : {1, 2, 3, 8}) {
    const std::string got = EncodePng(rgb.data(), width, height, threads);
    EXPECT_TRUE(got == want) << name << " " << width << "x" << height << " on " << threads
                             << " threads: " << FirstDifference(got, want);
  }
}

Picture Noise(int32_t w, int32_t h, uint32_t seed, int values = 256) {
  std::mt19937 random(seed);
  Picture p(size_t(w) * h * 3);
  for (auto& b : p) b = static_cast<uint8_t>(random() % values);
  return p;
}

Picture Flat(int32_t w, int32_t h, uint8_t value) { return Picture(size_t(w) * h * 3, value); }

// Smooth colours with a little noise: rows choose different filters.
Picture NoisyGradient(int32_t w, int32_t h, uint32_t seed, int noise) {
  std::mt19937 random(seed);
  Picture p(size_t(w) * h * 3);
  for (int32_t y = 0; y < h; ++y) {
    for (int32_t x = 0; x < w; ++x) {
      uint8_t* px = &p[(size_t(y) * w + x) * 3];
      const int n = noise > 0 ? static_cast<int>(random() % noise) : 0;
      px[0] = static_cast<uint8_t>(x * 255 / std::max(1, w - 1) + n);
      px[1] = static_cast<uint8_t>(y * 255 / std::max(1, h - 1) + n);
      px[2] = static_cast<uint8_t>((x + y) / 3 + n);
    }
  }
  return p;
}

// Runs of random length and colour, as flat regions and edges give.
Picture Runs(int32_t w, int32_t h, uint32_t seed, int longest) {
  std::mt19937 random(seed);
  Picture p(size_t(w) * h * 3);
  size_t i = 0;
  while (i < p.size() / 3) {
    const size_t run = 1 + random() % longest;
    const uint8_t c[3] = {uint8_t(random() % 4 * 60), uint8_t(random() % 3 * 90), 200};
    for (size_t k = 0; k < run && i < p.size() / 3; ++k, ++i) {
      p[3 * i] = c[0];
      p[3 * i + 1] = c[1];
      p[3 * i + 2] = c[2];
    }
  }
  return p;
}

// Rows that repeat every `period` rows, each half noise and half flat, so
// that the stream still compresses and its matches lie exactly one period
// of rows back.
Picture RepeatingRows(int32_t w, int32_t h, int period, uint32_t seed) {
  const Picture tile = Noise(w, period, seed);
  Picture p(size_t(w) * h * 3);
  for (int32_t y = 0; y < h; ++y) {
    for (int32_t x = 0; x < w; ++x) {
      for (int c = 0; c < 3; ++c) {
        const size_t at = (size_t(y) * w + x) * 3 + c;
        p[at] = x < w / 2 ? tile[(size_t(y % period) * w + x) * 3 + c] : 77;
      }
    }
  }
  return p;
}

struct Case {
  std::string name;
  int32_t width, height;
  std::function<Picture(int32_t, int32_t)> make;
};

TEST(EncodePng, WritesStbsBytesOnAnyThreadCount) {
  const std::vector<Case> cases = {
      {"one pixel", 1, 1, [](int32_t w, int32_t h) { return Noise(w, h, 1); }},
      {"one dark pixel", 1, 1, [](int32_t w, int32_t h) { return Flat(w, h, 3); }},
      {"two by two", 2, 2, [](int32_t w, int32_t h) { return Noise(w, h, 2); }},
      {"five by three", 5, 3, [](int32_t w, int32_t h) { return NoisyGradient(w, h, 3, 4); }},
      {"one column", 1, 3000, [](int32_t w, int32_t h) { return NoisyGradient(w, h, 4, 3); }},
      {"one row", 3000, 1, [](int32_t w, int32_t h) { return NoisyGradient(w, h, 5, 3); }},
      {"one noisy column", 1, 999, [](int32_t w, int32_t h) { return Noise(w, h, 6); }},
      {"flat", 640, 480, [](int32_t w, int32_t h) { return Flat(w, h, 128); }},
      {"flat black", 333, 77, [](int32_t w, int32_t h) { return Flat(w, h, 0); }},
      {"noise", 300, 200, [](int32_t w, int32_t h) { return Noise(w, h, 7); }},
      {"noise, odd width", 17, 113, [](int32_t w, int32_t h) { return Noise(w, h, 8); }},
      {"two values", 400, 300, [](int32_t w, int32_t h) { return Noise(w, h, 9, 2); }},
      {"four values", 256, 256, [](int32_t w, int32_t h) { return Noise(w, h, 10, 4); }},
      {"sixteen values", 123, 321, [](int32_t w, int32_t h) { return Noise(w, h, 11, 16); }},
      {"gradient", 640, 480, [](int32_t w, int32_t h) { return NoisyGradient(w, h, 12, 0); }},
      {"noisy gradient", 640, 480, [](int32_t w, int32_t h) { return NoisyGradient(w, h, 13, 5); }},
      {"very noisy gradient", 97, 203,
       [](int32_t w, int32_t h) { return NoisyGradient(w, h, 14, 60); }},
      {"short runs", 500, 400, [](int32_t w, int32_t h) { return Runs(w, h, 15, 8); }},
      {"long runs", 700, 500, [](int32_t w, int32_t h) { return Runs(w, h, 16, 400); }},
      {"runs about a match long", 300, 300, [](int32_t w, int32_t h) { return Runs(w, h, 17, 90); }},
      // Filtered rows of 32767 bytes: matches at the farthest distance.
      {"rows as long as the window", 10922, 6,
       [](int32_t w, int32_t h) { return RepeatingRows(w, h, 1, 18); }},
      // Two rows of 16384 bytes: the match one byte beyond the window.
      {"pairs of rows a window long", 5461, 8,
       [](int32_t w, int32_t h) { return RepeatingRows(w, h, 2, 19); }},
      // 6 rows of 5461 bytes, 99 rows of 331: one byte inside and outside.
      {"repeat one short of the window", 1820, 24,
       [](int32_t w, int32_t h) { return RepeatingRows(w, h, 6, 20); }},
      {"repeat one past the window", 110, 400,
       [](int32_t w, int32_t h) { return RepeatingRows(w, h, 99, 21); }},
  };
  for (const Case& c : cases) {
    ExpectSameBytesAsStb(c.make(c.width, c.height), c.width, c.height, c.name);
  }
}

Picture Bytes(std::initializer_list<Picture> pieces) {
  Picture all;
  for (const Picture& p : pieces) all.insert(all.end(), p.begin(), p.end());
  return all;
}

// Bytes from low to low + values - 1.
Picture NoiseBytes(size_t size, uint32_t seed, int values = 256, int low = 0) {
  std::mt19937 random(seed);
  Picture p(size);
  for (auto& b : p) b = static_cast<uint8_t>(low + random() % values);
  return p;
}

// Byte streams that steer the match finder to its edges.
TEST(ZlibCompress, WritesStbsBytes) {
  std::vector<std::pair<std::string, Picture>> cases;
  for (size_t size : {0, 1, 2, 3, 4, 5, 6, 9, 258, 259, 260, 261, 1000}) {
    cases.push_back({"zeros", Picture(size, 0)});
    cases.push_back({"noise", NoiseBytes(size, 30)});
    cases.push_back({"two values", NoiseBytes(size, 1, 2)});
  }
  for (size_t size : {32767, 32768, 65534, 65535, 100000}) {
    cases.push_back({"stored noise", NoiseBytes(size, 31)});
  }
  for (int values : {2, 3, 4, 7}) {
    cases.push_back({"few values", NoiseBytes(20000, 10 + values, values)});
  }
  // A match of 257 at one byte and of 258 at the next: the next wins.
  cases.push_back({"longer match one byte on",
                   Bytes({NoiseBytes(50, 32, 252, 4), Picture(300, 0), NoiseBytes(50, 33, 252, 4), {1},
                          Picture(256, 0), {2}, NoiseBytes(50, 34, 252, 4), {1}, Picture(258, 0), {3},
                          NoiseBytes(50, 35, 252, 4)})});
  // Noise repeated from 32766 to 32769 bytes back, among flat stretches.
  for (size_t distance : {32766, 32767, 32768, 32769}) {
    const Picture block = Bytes({NoiseBytes(600, 36), Picture(distance - 600, 9)});
    cases.push_back({"repeat " + std::to_string(distance) + " back",
                     Bytes({block, block, NoiseBytes(700, 37)})});
  }
  for (const auto& [name, data] : cases) {
    const std::string want = ZlibCompressStb(data.data(), static_cast<int32_t>(data.size()));
    const std::string got = ZlibCompress(data.data(), static_cast<int32_t>(data.size()));
    EXPECT_TRUE(got == want) << name << " of " << data.size()
                             << " bytes: " << FirstDifference(got, want);
  }
}

// The filter score is an int sum that wraps: a row of 18 million bytes of
// 0x80 scores negative unfiltered and so keeps filter 0.
TEST(EncodePng, RowScoresWrapAsIntSums) {
  const int32_t width = 6000000;
  ExpectSameBytesAsStb(Flat(width, 2, 0x80), width, 2, "wrapping score");
}

// The example scenes rendered at full HD, as the renderer's own pictures.
TEST(EncodePng, WritesStbsBytesForRenders) {
  const std::string examples = std::string(GLIMRA_SOURCE_DIR) + "/examples";
  for (const char* scene : {"example.textproto", "showcase.textproto"}) {
    Scene parsed;
    ParseSceneLenient(ReadWholeFile(examples + "/" + scene, InputKind::kScene),
                      &parsed);
    LoadOptions options;
    options.base_dir = examples;
    if (parsed.has_ambient_light()) options.ambient_light = parsed.ambient_light();
    LoadedScene loaded = LoadScene(parsed, options);
    loaded.settings.width = 1920;
    loaded.settings.height = 1080;
    Picture rgb(size_t{1920} * 1080 * 3);
    RenderPixels(std::move(loaded), {}, rgb.data());
    ExpectSameBytesAsStb(rgb, 1920, 1080, scene);
  }
}

// Sizes are checked before any pixel is read. stb would read and write
// past its buffers for a picture without columns.
TEST(EncodePng, RefusesEmptyAndTooLargePictures) {
  const struct {
    int32_t width, height;
    const char* message;
  } cases[] = {
      {0, 0, "Cannot encode a 0x0 picture as PNG: it needs a width and a height of at least 1"},
      {0, 7, "Cannot encode a 0x7 picture as PNG: it needs a width and a height of at least 1"},
      {9, 0, "Cannot encode a 9x0 picture as PNG: it needs a width and a height of at least 1"},
      {-3, 5, "Cannot encode a -3x5 picture as PNG: it needs a width and a height of at least 1"},
      {20000, 20000,
       "Cannot save a 20000x20000 picture as PNG: its 1200020000 bytes of image data are "
       "more than the encoder's limit of 805306368"},
  };
  for (const auto& c : cases) {
    for (auto encode : {&EncodePngStb, +[](const uint8_t* rgb, int32_t w, int32_t h) {
                          return EncodePng(rgb, w, h);
                        }}) {
      try {
        encode(nullptr, c.width, c.height);
        ADD_FAILURE() << c.width << "x" << c.height << " encoded";
      } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), c.message);
      }
    }
  }
}

// Rows drawn on another thread in a scrambled order, a few at a time: the
// encoder must read each row only once it and the rows above are final,
// which any early read (of a row still zero) would show in the bytes.
TEST(EncodePng, FollowsRowsDrawnOnAnotherThread) {
  for (const auto& [width, height] : {std::pair<int32_t, int32_t>{640, 480}, {1, 700}, {300, 1}}) {
    const Picture source = NoisyGradient(width, height, 5, 9);
    const std::string want = EncodePng(source.data(), width, height, 1);
    Picture canvas(source.size(), 0);
    FinishedRows rows(height);
    std::vector<int32_t> order(static_cast<size_t>(height));
    for (int32_t y = 0; y < height; ++y) order[static_cast<size_t>(y)] = y;
    std::mt19937 random(11);
    for (size_t i = 0; i + 1 < order.size(); i += 7) {  // shuffled within groups
      std::shuffle(order.begin() + static_cast<std::ptrdiff_t>(i),
                   order.begin() + static_cast<std::ptrdiff_t>(std::min(order.size(), i + 40)),
                   random);
    }
    std::thread drawer([&] {
      const size_t row_bytes = static_cast<size_t>(width) * 3;
      for (int32_t y : order) {
        std::memcpy(&canvas[y * row_bytes], &source[y * row_bytes], row_bytes);
        rows.Finish(y);
        if (y % 16 == 0) std::this_thread::yield();
      }
    });
    const std::string got = EncodePng(canvas.data(), width, height, 4, &rows);
    drawer.join();
    EXPECT_TRUE(got == want) << width << "x" << height << ": " << FirstDifference(got, want);
  }
}

TEST(EncodePng, StopsWhenThePictureIsAbandoned) {
  const Picture canvas(size_t{64} * 64 * 3, 0);
  FinishedRows rows(64);
  for (int32_t y = 0; y < 10; ++y) rows.Finish(y);
  std::thread stopper([&] { rows.Abandon(); });
  EXPECT_THROW(EncodePng(canvas.data(), 64, 64, 1, &rows), RowsAbandoned);
  stopper.join();
}

// The file written while the frame renders has the bytes WritePng writes;
// one dropped before its rows are finished stops its thread and writes
// nothing.
TEST(PngWhileDrawing, WritesWhatWritePngWritesOnAnotherThread) {
  char folder_template[] = "/tmp/glimra-png-XXXXXX";
  ASSERT_NE(::mkdtemp(folder_template), nullptr);
  const std::string folder = folder_template;
  FrameBuffer frame(200, 150);
  const Picture source = NoisyGradient(200, 150, 3, 5);
  frame.WritePng(folder + "/whole.png");  // the all-zero frame: overwritten below
  {
    PngWhileDrawing png(frame);
    std::thread renderer([&] {
      for (int32_t y = 0; y < 150; ++y) {
        std::memcpy(frame.image.row(y).data(), &source[size_t(y) * 600], 600);
        png.RowFinished(y);
      }
    });
    renderer.join();
    png.Write(folder + "/drawn.png");
  }
  frame.WritePng(folder + "/whole.png");
  EXPECT_EQ(ReadWholeFile(folder + "/drawn.png", InputKind::kScene),
            ReadWholeFile(folder + "/whole.png", InputKind::kScene));
  {
    PngWhileDrawing dropped(frame);
    dropped.RowFinished(0);
  }
  EXPECT_EQ(std::system(("rm -r " + folder).c_str()), 0);
}

// Plain bit-by-bit definitions to check the table-driven ones against.
uint32_t PlainCrc32(const uint8_t* data, size_t size) {
  uint32_t crc = ~0u;
  for (size_t i = 0; i < size; ++i) {
    crc ^= data[i];
    for (int k = 0; k < 8; ++k) crc = (crc & 1) ? 0xEDB88320u ^ (crc >> 1) : crc >> 1;
  }
  return ~crc;
}

uint32_t PlainAdler32(const uint8_t* data, size_t size) {
  uint32_t s1 = 1, s2 = 0;
  for (size_t i = 0; i < size; ++i) {
    s1 = (s1 + data[i]) % 65521;
    s2 = (s2 + s1) % 65521;
  }
  return s1 | (s2 << 16);
}

TEST(Checksums, KnownValues) {
  const auto* digits = reinterpret_cast<const uint8_t*>("123456789");
  EXPECT_EQ(Crc32(digits, 9), 0xCBF43926u);
  const auto* word = reinterpret_cast<const uint8_t*>("Wikipedia");
  EXPECT_EQ(Adler32(word, 9), 0x11E60398u);
  EXPECT_EQ(Crc32(digits, 0), 0u);
  EXPECT_EQ(Adler32(digits, 0), 1u);
}

// Whole, continued and joined from pieces split anywhere, including sizes
// about the Adler block of 5552 bytes and all 0xff bytes, whose sums are
// the largest.
TEST(Checksums, PiecesGiveTheWhole) {
  const std::vector<size_t> sizes = {1, 7, 8, 9, 15, 16, 17, 5551, 5552, 5553, 11104, 70001};
  for (int fill : {-1, 0xff}) {
    const Picture data = fill < 0 ? Noise(70001, 1, 22) : Picture(3 * 70001, 0xff);
    for (size_t size : sizes) {
      const uint8_t* d = data.data();
      const uint32_t crc = PlainCrc32(d, size);
      const uint32_t adler = PlainAdler32(d, size);
      EXPECT_EQ(Crc32(d, size), crc) << size;
      EXPECT_EQ(Adler32(d, size), adler) << size;
      for (size_t split : {size_t{0}, size_t{1}, size / 3, size / 2, size - 1, size}) {
        EXPECT_EQ(Crc32(d + split, size - split, Crc32(d, split)), crc) << size << " " << split;
        EXPECT_EQ(Adler32(d + split, size - split, Adler32(d, split)), adler)
            << size << " " << split;
        EXPECT_EQ(Crc32Combine(Crc32(d, split), Crc32(d + split, size - split), size - split),
                  crc)
            << size << " " << split;
        EXPECT_EQ(
            Adler32Combine(Adler32(d, split), Adler32(d + split, size - split), size - split),
            adler)
            << size << " " << split;
      }
    }
  }
}

}  // namespace
}  // namespace glimra
