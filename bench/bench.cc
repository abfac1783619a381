// Renders the benchmark scenes and prints one table: the whole RenderScene
// call, its phases, the rays traced per second, and how much faster the
// tree search is than testing every shape. Fails when the two searches
// give different pictures.
//
//   glimra_bench SOURCE_DIR [--plain-budget SECONDS] [SCENE_NAME...]
//
// Runs in the current folder: the meshes are generated there when missing
// and the pictures are written there.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "glimra/commands.h"
#include "glimra/file_io.h"
#include "glimra/frame_buffer.h"
#include "glimra/parallel.h"
#include "glimra/render.h"
#include "glimra/scene_loader.h"
#include "glimra/search.h"
#include "torus_mesh.h"

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

// Keeps the status lines and progress bars off the table.
class QuietCout {
 public:
  QuietCout() : old_(std::cout.rdbuf(sink_.rdbuf())) {}
  ~QuietCout() { std::cout.rdbuf(old_); }

 private:
  std::ostringstream sink_;
  std::streambuf* old_;
};

struct BenchScene {
  std::string name;
  std::string path;
  int64_t mesh_triangles;  // 0: no generated mesh
  std::string mesh_file;
  // Not 0: the scene at path is rendered at this size, from a copy
  // written to the working folder as NAME.textproto.
  int width = 0, height = 0;
  // The generated mesh carries texture coordinates.
  bool texture_coords = false;
  // Not empty: a texture the scene names, written here.
  std::string texture_file;
  // Rendered keeping every pass (colour, depth, normal, object id, alpha)
  // in float arrays, as glimrakit.render_passes asks the core for them.
  bool passes = false;
};

// Writes the resized copy of a scene: its top-level width, height and
// file name lines replaced, everything else as it is.
void WriteResized(BenchScene& scene) {
  if (scene.width == 0) return;
  std::istringstream in(glimra::ReadWholeFile(scene.path, glimra::InputKind::kScene));
  std::ostringstream out;
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("width:", 0) == 0) {
      line = "width: " + std::to_string(scene.width);
    } else if (line.rfind("height:", 0) == 0) {
      line = "height: " + std::to_string(scene.height);
    } else if (line.rfind("fname:", 0) == 0) {
      line = "fname: \"" + scene.name + ".png\"";
    }
    out << line << "\n";
  }
  scene.path = scene.name + ".textproto";
  std::ofstream file(scene.path, std::ios::binary);
  file << out.str();
  if (!file.flush()) {
    throw std::runtime_error("cannot write " + scene.path);
  }
}

// Generates the mesh unless a file with the same first line is there.
void EnsureMesh(const BenchScene& scene) {
  if (scene.mesh_triangles == 0) return;
  const glimra_bench::TorusGrid grid =
      glimra_bench::GridFor(scene.mesh_triangles);
  const std::string header =
      glimra_bench::TorusHeader(grid, scene.texture_coords);
  std::ifstream in(scene.mesh_file);
  std::string first;
  if (in && std::getline(in, first) && first == header) return;
  std::cerr << "generating " << scene.mesh_file << " (" << grid.Triangles()
            << " triangles)\n";
  glimra_bench::WriteTorusObj(scene.mesh_file, grid, scene.texture_coords);
}

// Writes the scene's texture: 64 x 64 pixels of coloured bands with a dark
// grid, so that the bilinear lookups fall between unlike texels.
void WriteTexture(const BenchScene& scene) {
  if (scene.texture_file.empty()) return;
  constexpr int kSide = 64;
  constexpr uint8_t kColours[4][3] = {
      {230, 80, 40}, {250, 200, 60}, {60, 150, 220}, {240, 240, 230}};
  glimra::FrameBuffer texture(kSide, kSide);
  for (int y = 0; y < kSide; ++y) {
    for (int x = 0; x < kSide; ++x) {
      const bool line = x % 16 == 0 || y % 16 == 0;
      const int band = (x / 16 + 2 * (y / 16)) % 4;
      for (int k = 0; k < 3; ++k) {
        texture.image(y, 3 * x + k) =
            line ? static_cast<uint8_t>(30) : kColours[band][k];
      }
    }
  }
  texture.WritePng(scene.texture_file);
}

// Passes every question on to a search and counts the ray queries (nearest
// hits and shadow rays): the rays a render traced. Each thread counts on a
// line of its own.
class CountingSearch : public glimra::Search {
 public:
  explicit CountingSearch(const glimra::Search& inner) : inner_(inner) {}
  glimra::Bounds GetBounds() const override { return inner_.GetBounds(); }
  bool Nearest(const glimra::Vec3f& orig, const glimra::Vec3f& dir,
               float limit, float& dist, uint32_t& index) const override {
    thread_local const size_t slot = next_slot_++ % kSlots;
    counts_[slot].n.fetch_add(1, std::memory_order_relaxed);
    return inner_.Nearest(orig, dir, limit, dist, index);
  }
  bool NearestOrAnyWithin(const glimra::Vec3f& orig, const glimra::Vec3f& dir,
                          float limit, float within, float& dist,
                          uint32_t& index) const override {
    thread_local const size_t slot = next_slot_++ % kSlots;
    counts_[slot].n.fetch_add(1, std::memory_order_relaxed);
    return inner_.NearestOrAnyWithin(orig, dir, limit, within, dist, index);
  }
  bool NeedsSurface(uint32_t index) const override {
    return inner_.NeedsSurface(index);
  }
  glimra::Vec3f ShadingNormal(const glimra::SurfaceHit& hit,
                              const glimra::Vec3f& point) const override {
    return inner_.ShadingNormal(hit, point);
  }
  const glimra::Material& ShapeMaterial(uint32_t index) const override {
    return inner_.ShapeMaterial(index);
  }
  const glimra::Shape& GetShape(uint32_t index) const override {
    return inner_.GetShape(index);
  }
  size_t size() const override { return inner_.size(); }

  uint64_t Queries() const {
    uint64_t sum = 0;
    for (const auto& c : counts_) sum += c.n.load();
    return sum;
  }

 private:
  static constexpr size_t kSlots = 64;
  struct alignas(64) Slot {
    std::atomic<uint64_t> n{0};
  };
  const glimra::Search& inner_;
  mutable Slot counts_[kSlots];
  static inline std::atomic<size_t> next_slot_{0};
};

// The scene as RenderScene loads it in a fresh process.
glimra::LoadedScene Load(const std::string& path, glimra::Scene* scene) {
  glimra::ParseSceneLenient(
      glimra::ReadWholeFile(path, glimra::InputKind::kScene), scene);
  glimra::LoadOptions options;
  if (scene->has_ambient_light()) options.ambient_light = scene->ambient_light();
  return glimra::LoadScene(*scene, options);
}

// Rows [first, last) of the picture into out (a whole picture's bytes).
void RenderBand(const glimra::RenderSettings& settings,
                const glimra::Search& search, int first, int last,
                std::vector<uint8_t>& out) {
  glimra::RenderOptions options;
  options.row_begin = first;
  options.row_end = last;
  glimra::RenderPixels(settings, search, options,
                       out.data() + static_cast<size_t>(first) * settings.width * 3);
}

// The float arrays of every pass of a picture, and the film that fills
// them.
struct PassPicture {
  PassPicture(const glimra::LoadedScene& scene)
      : pixels(static_cast<size_t>(scene.settings.width) *
               scene.settings.height),
        color(pixels * 3), depth(pixels), normal(pixels * 3),
        object_id(pixels), alpha(pixels),
        film(glimra::PassArrays{color.data(), depth.data(), normal.data(),
                                object_id.data(), alpha.data()},
             scene.settings.width, 0, scene.object_ids) {}

  // The colour pass as the 8-bit picture.
  glimra::FrameBuffer Bytes(int32_t width, int32_t height) const {
    glimra::FrameBuffer frame(width, height);
    for (size_t k = 0; k < color.size(); ++k) {
      frame.image.data()[k] = glimra::ChannelByte(color[k]);
    }
    return frame;
  }

  size_t pixels;
  std::vector<float> color, depth, normal;
  std::vector<int32_t> object_id;
  std::vector<float> alpha;
  glimra::PassFilm film;
};

struct Result {
  std::string name;
  size_t shapes = 0;
  int64_t pixels = 0;
  double whole = 0, load = 0, build = 0, render = 0, png = 0;
  double render_one_thread = 0;
  uint64_t rays = 0;
  double ratio = 0;
  std::string ratio_note;
  bool same = false;
};

// Best of a few runs: other work on the machine only ever adds time.
constexpr int kRuns = 3;

Result Run(const BenchScene& scene, double plain_budget) {
  Result r;
  r.name = scene.name;

  // The call a user makes, end to end.
  // With passes: the core's part of glimrakit.render_passes.
  r.whole = 1e9;
  for (int run = 0; run < kRuns; ++run) {
    QuietCout quiet;
    const auto t0 = Clock::now();
    if (scene.passes) {
      glimra::Scene parsed;
      glimra::LoadedScene loaded = Load(scene.path, &parsed);
      PassPicture picture(loaded);
      glimra::RenderPixels(std::move(loaded), {}, picture.film);
    } else {
      glimra::RenderScene(scene.path.c_str());
    }
    r.whole = std::min(r.whole, Seconds(t0, Clock::now()));
  }

  // The same work phase by phase.
  r.load = r.build = r.render = r.png = 1e9;
  glimra::RenderSettings settings;
  std::unique_ptr<glimra::Search> fast;
  std::vector<uint8_t> fast_pixels;
  for (int run = 0; run < kRuns; ++run) {
    fast.reset();
    glimra::Scene parsed;
    const auto t0 = Clock::now();
    glimra::LoadedScene loaded = Load(scene.path, &parsed);
    const auto t1 = Clock::now();
    settings = loaded.settings;
    std::unique_ptr<PassPicture> passes;
    if (scene.passes) passes = std::make_unique<PassPicture>(loaded);
    fast = glimra::MakeSceneSearch(std::move(loaded.shapes), settings,
                                   glimra::SearchKind::kTree,
                                   glimra::WorkerCount(0));
    const auto t2 = Clock::now();
    glimra::FrameBuffer frame(settings.width, settings.height);
    CountingSearch counted(*fast);
    if (passes) {
      glimra::RenderPixels(settings, *fast, {}, passes->film);
    } else {
      glimra::RenderPixels(settings, counted, {}, frame.image.data());
    }
    const auto t3 = Clock::now();
    if (passes) {
      // The rays of the colour picture alone: what the passes add shows
      // as fewer rays a second.
      glimra::RenderPixels(settings, counted, {}, frame.image.data());
      const glimra::FrameBuffer colour =
          passes->Bytes(settings.width, settings.height);
      if (colour.image != frame.image) {
        throw std::runtime_error(scene.name +
                                 ": the colour pass is not the picture");
      }
    }
    r.rays = counted.Queries();
    const auto t3b = Clock::now();
    if (passes) {
      passes->Bytes(settings.width, settings.height).WritePng(parsed.fname());
    } else {
      frame.WritePng(parsed.fname());
    }
    const auto t4 = Clock::now();
    r.load = std::min(r.load, Seconds(t0, t1));
    r.build = std::min(r.build, Seconds(t1, t2));
    r.render = std::min(r.render, Seconds(t2, t3));
    r.png = std::min(r.png, Seconds(t3b, t4));
  }
  r.shapes = fast->size();
  r.pixels = int64_t{settings.width} * settings.height;

  // The render phase again on one thread: the speed of one core.
  r.render_one_thread = 1e9;
  for (int run = 0; run < kRuns; ++run) {
    glimra::FrameBuffer frame(settings.width, settings.height);
    std::unique_ptr<PassPicture> passes;
    if (scene.passes) {
      glimra::Scene parsed;
      passes = std::make_unique<PassPicture>(Load(scene.path, &parsed));
    }
    glimra::RenderOptions one;
    one.threads = 1;
    const auto t0 = Clock::now();
    if (passes) {
      glimra::RenderPixels(settings, *fast, one, passes->film);
    } else {
      glimra::RenderPixels(settings, *fast, one, frame.image.data());
    }
    r.render_one_thread = std::min(r.render_one_thread, Seconds(t0, Clock::now()));
  }

  // The plain search on the same scene: the whole picture when it fits the
  // time budget, else a band of rows through the middle.
  glimra::Scene parsed;
  const auto plain =
      glimra::MakeSceneSearch(Load(scene.path, &parsed).shapes, settings,
                              glimra::SearchKind::kPlain, 1);
  const int height = settings.height;
  const int mid = height / 2;
  std::vector<uint8_t> plain_pixels(static_cast<size_t>(settings.width) * height * 3);
  fast_pixels.assign(plain_pixels.size(), 0);
  // The cost of a row, from a few rows spread over the picture.
  auto t0 = Clock::now();
  for (int k = 1; k <= 4; ++k) {
    const int row = height * k / 5;
    RenderBand(settings, *plain, row, std::min(height, row + 1), plain_pixels);
  }
  const double row_time = Seconds(t0, Clock::now()) / 4;
  int rows = row_time > 0 ? static_cast<int>(plain_budget / row_time) : height;
  rows = std::max(1, std::min(rows, height));
  const int first = std::max(0, mid - rows / 2);
  const int last = std::min(height, first + rows);
  t0 = Clock::now();
  RenderBand(settings, *plain, first, last, plain_pixels);
  const double plain_time = Seconds(t0, Clock::now());
  // The tree on the same rows, repeated until the timing means something.
  double fast_time = 1e9, spent = 0;
  for (int run = 0; run < kRuns || spent < 0.2; ++run) {
    t0 = Clock::now();
    RenderBand(settings, *fast, first, last, fast_pixels);
    const double t = Seconds(t0, Clock::now());
    fast_time = std::min(fast_time, t);
    spent += t;
  }
  r.ratio = plain_time / fast_time;
  if (last - first == height) {
    r.ratio_note = "whole picture";
  } else {
    r.ratio_note = "rows " + std::to_string(first) + "-" +
                   std::to_string(last - 1) + " of " + std::to_string(height);
  }
  const size_t row_bytes = static_cast<size_t>(settings.width) * 3;
  r.same = std::equal(plain_pixels.begin() + first * row_bytes,
                      plain_pixels.begin() + last * row_bytes,
                      fast_pixels.begin() + first * row_bytes);
  return r;
}

// The figures of each scene's last run, kept in the working folder for the
// next run to compare with: per scene its name, the run's label, the whole
// call, the render phase and the one-thread Mrays/s, tab-separated.
constexpr char kLastRunFile[] = "bench_last.tsv";

struct LastRun {
  std::string label;
  std::vector<double> figures;
};

std::vector<double> Figures(const Result& r) {
  return {r.whole, r.render, r.rays / 1e6 / r.render_one_thread};
}

std::map<std::string, LastRun> ReadLastRuns() {
  std::map<std::string, LastRun> runs;
  std::ifstream in(kLastRunFile);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string name;
    LastRun run;
    std::getline(fields, name, '\t');
    std::getline(fields, run.label, '\t');
    double v;
    while (fields >> v) run.figures.push_back(v);
    if (run.figures.size() == 3) runs[name] = run;
  }
  return runs;
}

// Keeps the scenes this run left out as they were.
void WriteLastRuns(std::map<std::string, LastRun> runs, const std::string& label,
                   const std::vector<Result>& results) {
  for (const Result& r : results) runs[r.name] = LastRun{label, Figures(r)};
  std::ofstream out(kLastRunFile);
  for (const auto& [name, run] : runs) {
    out << name << "\t" << run.label;
    for (double v : run.figures) out << "\t" << v;
    out << "\n";
  }
}

// Ratios to each scene's last run, for the scenes that have one.
void PrintAgainstLastRuns(const std::map<std::string, LastRun>& runs,
                          const std::vector<Result>& results) {
  bool header = false;
  for (const Result& r : results) {
    const auto found = runs.find(r.name);
    if (found == runs.end()) continue;
    if (!header) {
      std::printf("\nAgainst the last run: this run's figure over that one's\n"
                  "%-17s %8s %8s %10s  %s\n",
                  "scene", "call", "render", "1 thread", "last run");
      header = true;
    }
    const std::vector<double> now = Figures(r);
    const std::vector<double>& then = found->second.figures;
    std::printf("%-17s %8.3f %8.3f %10.3f  %s\n", r.name.c_str(),
                now[0] / then[0], now[1] / then[1], now[2] / then[2],
                found->second.label.c_str());
  }
  if (header) {
    std::printf("(call and render: below 1 is faster; 1 thread compares "
                "Mrays/s: above 1 is faster)\n");
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: glimra_bench SOURCE_DIR [--plain-budget SECONDS] "
                 "[--label TEXT] [SCENE_NAME...]\n";
    return 2;
  }
  const std::string source = argv[1];
  // Seconds of plain search per scene before it falls back to a band.
  double plain_budget = 4.0;
  // Names this run's figures for the next run's comparison (a commit).
  std::string label = "unlabelled";
  std::vector<std::string> names;
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--plain-budget" && i + 1 < argc) {
      plain_budget = std::stod(argv[++i]);
    } else if (arg == "--label" && i + 1 < argc) {
      label = argv[++i];
    } else {
      names.push_back(arg);
    }
  }
  const std::string bench = source + "/bench/";
  std::vector<BenchScene> scenes = {
      {"example", source + "/examples/example.textproto", 0, ""},
      // Reflection and refraction at the two sizes of the table.
      {"example_640", source + "/examples/example.textproto", 0, "", 640,
       480},
      {"example_1080p", source + "/examples/example.textproto", 0, "", 1920,
       1080},
      {"spheres_500", bench + "spheres_500.textproto", 0, ""},
      {"spheres_500_1080p", bench + "spheres_500.textproto", 0, "", 1920,
       1080},
      // Soft shadows: two round lights of 16 shadow rays each.
      {"area_lights", bench + "area_lights.textproto", 0, ""},
      {"torus_1k", bench + "torus_1k.textproto", 1000, "torus_1k.obj"},
      {"torus_5k", bench + "torus_5k.textproto", 5000, "torus_5k.obj"},
      {"torus_20k", bench + "torus_20k.textproto", 20000, "torus_20k.obj"},
      // A moved camera and 16 samples per pixel, on a quarter of the pixels:
      // about four times the camera rays of torus_20k.
      {"torus_20k_orbit_16spp", bench + "torus_20k_orbit_16spp.textproto",
       20000, "torus_20k.obj"},
      {"torus_100k", bench + "torus_100k.textproto", 100000, "torus_100k.obj"},
      {"torus_1m", bench + "torus_1m.textproto", 1000000, "torus_1m.obj"},
      {"torus_100k_1080p", bench + "torus_100k_1080p.textproto", 100000,
       "torus_100k.obj"},
      // torus_100k smooth and textured, among cylinders.
      {"surfaces_100k", bench + "surfaces_100k.textproto", 100000,
       "torus_100k_uv.obj", 0, 0, true, "surfaces_100k_texture.png"},
      // Every pass of a 4-sample picture of a mesh among spheres and
      // cylinders.
      {"passes", bench + "passes.textproto", 20000, "torus_20k.obj", 0, 0,
       false, "", true},
  };
  if (!names.empty()) {
    std::vector<BenchScene> chosen;
    for (const auto& name : names) {
      bool known = false;
      for (const auto& s : scenes) {
        if (s.name == name) {
          chosen.push_back(s);
          known = true;
        }
      }
      if (!known) {
        std::cerr << "unknown benchmark scene " << name << "\n";
        return 2;
      }
    }
    scenes = chosen;
  }

  std::vector<Result> results;
  try {
    for (auto& scene : scenes) {
      EnsureMesh(scene);
      WriteTexture(scene);
      WriteResized(scene);
      std::cerr << "running " << scene.name << "\n";
      results.push_back(Run(scene, plain_budget));
    }
  } catch (const std::exception& e) {
    std::cerr << "benchmark failed: " << e.what() << "\n";
    return 1;
  }

  std::printf(
      "%-17s %8s %8s | %7s | %6s %6s %6s %6s | %7s %8s %8s | %8s %s\n",
      "scene", "shapes", "pixels", "call s", "load", "build", "render", "png",
      "rays M", "Mrays/s", "1 thread", "vs plain", "(plain measured on)");
  bool all_same = true;
  for (const Result& r : results) {
    std::printf(
        "%-17s %8zu %8lld | %7.3f | %6.3f %6.3f %6.3f %6.3f | %7.2f %8.2f "
        "%8.2f | %7.0fx %s%s\n",
        r.name.c_str(), r.shapes, static_cast<long long>(r.pixels), r.whole,
        r.load, r.build, r.render, r.png, r.rays / 1e6,
        r.rays / 1e6 / r.render, r.rays / 1e6 / r.render_one_thread, r.ratio,
        r.ratio_note.c_str(),
        r.same ? "" : "  PICTURES DIFFER");
    all_same = all_same && r.same;
  }
  std::printf(
      "\nTimes in seconds, best of %d runs. rays: every query of the search "
      "(camera, reflection, refraction and shadow rays); Mrays/s over the "
      "render phase on %u threads, and on 1 thread. png: encoding "
      "the finished picture and writing it; the call encodes while it "
      "renders. passes: the call loads and renders into the five passes' "
      "float arrays (no file), the render phases keep every pass, and rays "
      "are the colour picture's alone. vs plain: the plain search's time over the tree's on the "
      "same rows.\n",
      kRuns, std::thread::hardware_concurrency());
  if (!all_same) {
    std::printf("FAILED: the tree search and the plain search disagree\n");
    return 1;
  }
  const std::map<std::string, LastRun> last = ReadLastRuns();
  PrintAgainstLastRuns(last, results);
  WriteLastRuns(last, label, results);
  return 0;
}
