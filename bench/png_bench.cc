// The PNG encoder against stb's on rendered and synthetic pictures: best
// time of several runs and MB/s of RGB input, on one thread and on every
// hardware thread. Fails when the bytes differ from stb's.
//
//   glimra_png_bench SOURCE_DIR [SCENE_FILE...]
//
// Scene files are rendered from their own folder, at 640x480 and 1920x1080.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "glimra/file_io.h"
#include "glimra/png.h"
#include "glimra/png_stb.h"
#include "glimra/render.h"
#include "glimra/scene_loader.h"

namespace {

using Clock = std::chrono::steady_clock;

// Pixels are packed RGB, row after row with no padding, so rgb must hold width * height * 3 bytes:
// 921600 for 640x480. The encoders get only a pointer and the two sizes, and can't check this.
struct Picture {
  std::string name;
  int32_t width, height;
  std::vector<uint8_t> rgb;
};

// Loads the scene with its own folder as the base directory, then renders straight into the
// picture's buffer. The given size replaces the one in the scene file.
Picture RenderScene(const std::string& path, int32_t width, int32_t height) {
  const size_t slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash);
  const std::string file = slash == std::string::npos ? path : path.substr(slash + 1);
  Picture picture{file + " " + std::to_string(width) + "x" + std::to_string(height), width,
                  height, std::vector<uint8_t>(size_t(width) * height * 3)};
  glimra::Scene scene;
  glimra::ParseSceneLenient(glimra::ReadWholeFile(path, glimra::InputKind::kScene), &scene);
  glimra::LoadOptions options;
  options.base_dir = folder;
  if (scene.has_ambient_light()) options.ambient_light = scene.ambient_light();
  glimra::LoadedScene loaded = glimra::LoadScene(scene, options);
  // Must come after LoadScene, which returns the settings, and before the move below. The size has
  // to match the buffer allocated above, since RenderPixels gets a bare pointer.
  loaded.settings.width = width;
  loaded.settings.height = height;
  glimra::RenderPixels(std::move(loaded), {}, picture.rgb.data());
  return picture;
}

// noise is an exclusive bound: 6 adds 0 to 5 to each channel, and 0 adds nothing. Without gradient
// every channel starts from 128.
Picture Synthetic(const std::string& name, int32_t width, int32_t height, int noise,
                  bool gradient) {
  Picture p{name + " " + std::to_string(width) + "x" + std::to_string(height), width, height,
            std::vector<uint8_t>(size_t(width) * height * 3)};
  // The fixed seed gives the same pixels on every run, so sizes and times can be compared between
  // runs.
  std::mt19937 random(1);
  for (int32_t y = 0; y < height; ++y) {
    for (int32_t x = 0; x < width; ++x) {
      for (int c = 0; c < 3; ++c) {
        // Integer division keeps the ramps below 255: at width 1920 the last column has red 1919 *
        // 255 / 1920 = 254.
        const int base = gradient ? (c == 0 ? x * 255 / width : c == 1 ? y * 255 / height : 90)
                                  : 128;
        const int n = noise > 0 ? static_cast<int>(random() % noise) : 0;
        // Sums above 255 wrap: 128 + 200 becomes 72. With noise 256 the bytes therefore still
        // cover the full range evenly.
        p.rgb[(size_t(y) * width + x) * 3 + c] = static_cast<uint8_t>(base + n);
      }
    }
  }
  return p;
}

// Takes the minimum, as other load on the machine only adds time. Each call also pays for building
// and freeing the string the encoder returns.
template <typename F>
double BestMs(int runs, const F& f) {
  double best = 1e30;
  for (int r = 0; r < runs; ++r) {
    const auto t0 = Clock::now();
    f();
    best = std::min(best, std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: glimra_png_bench SOURCE_DIR [SCENE_FILE...]\n";
    return 2;
  }
  const std::string source = argv[1];
  std::vector<std::string> scenes;
  for (int i = 2; i < argc; ++i) scenes.push_back(argv[i]);
  if (scenes.empty()) {
    scenes = {source + "/examples/example.textproto", source + "/examples/showcase.textproto",
              source + "/bench/spheres_500.textproto"};
  }
  std::vector<Picture> pictures;
  for (const auto& scene : scenes) {
    for (auto size : {std::pair<int, int>{640, 480}, {1920, 1080}}) {
      pictures.push_back(RenderScene(scene, size.first, size.second));
    }
  }
  pictures.push_back(Synthetic("flat", 1920, 1080, 0, false));
  pictures.push_back(Synthetic("gradient", 1920, 1080, 0, true));
  pictures.push_back(Synthetic("noisy gradient", 1920, 1080, 6, true));
  pictures.push_back(Synthetic("noise", 1920, 1080, 256, false));

  // hardware_concurrency may return 0 when the count is unknown. The number is only printed; the
  // encoder is passed 0 instead.
  const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
  std::printf("PNG encoder against stb's, best of 5; MB/s of RGB input; %u threads\n", threads);
  std::printf("%-32s %9s %9s %9s %9s %8s %8s %8s %7s %7s\n", "picture", "PNG bytes", "stb ms",
              "1 thr ms", "all ms", "stb MB/s", "1 MB/s", "all MB/s", "x 1thr", "x all");
  bool same = true;
  double stb_total = 0, one_total = 0, all_total = 0;
  for (const Picture& p : pictures) {
    const std::string want = glimra::EncodePngStb(p.rgb.data(), p.width, p.height);
    // 0 asks for all hardware threads. A mismatch is reported and the timing goes on; it shows in
    // the exit status at the end.
    for (int t : {1, 0}) {
      if (glimra::EncodePng(p.rgb.data(), p.width, p.height, t) != want) {
        std::fprintf(stderr, "%s: the bytes differ from stb's on %d threads\n", p.name.c_str(), t);
        same = false;
      }
    }
    const double stb = BestMs(5, [&] { glimra::EncodePngStb(p.rgb.data(), p.width, p.height); });
    const double one = BestMs(5, [&] { glimra::EncodePng(p.rgb.data(), p.width, p.height, 1); });
    const double all = BestMs(5, [&] { glimra::EncodePng(p.rgb.data(), p.width, p.height, 0); });
    stb_total += stb;
    one_total += one;
    all_total += all;
    // Millions of bytes; divided by milliseconds and times 1e3 gives MB/s. A 1920x1080 picture is
    // 6.22 MB, so 20 ms means 311 MB/s.
    const double mb = p.rgb.size() / 1e6;
    std::printf("%-32s %9zu %9.2f %9.2f %9.2f %8.0f %8.0f %8.0f %7.2f %7.2f\n", p.name.c_str(),
                want.size(), stb, one, all, mb / stb * 1e3, mb / one * 1e3, mb / all * 1e3,
                stb / one, stb / all);
  }
  // These speedups are ratios of summed times, so slow pictures weigh more than in an average of
  // the rows.
  std::printf("%-32s %9s %9.2f %9.2f %9.2f %8s %8s %8s %7.2f %7.2f\n", "all pictures", "", stb_total,
              one_total, all_total, "", "", "", stb_total / one_total, stb_total / all_total);
  std::printf(same ? "same bytes as stb on every picture\n" : "BYTES DIFFER\n");
  return same ? 0 : 1;
}
