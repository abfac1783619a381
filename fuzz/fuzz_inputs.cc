#include "fuzz_inputs.h"

#include <fcntl.h>
#include <google/protobuf/stubs/logging.h>
#include <google/protobuf/text_format.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cfloat>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "glimra/commands.h"
#include "glimra/bvh.h"
#include "glimra/file_io.h"
#include "glimra/intersect.h"
#include "glimra/material.h"
#include "glimra/obj_loader.h"
#include "glimra/png.h"
#include "glimra/quick_text_parse.h"
#include "glimra/render.h"
#include "glimra/scene_loader.h"
#include "glimra/search.h"

namespace glimra {
namespace fuzz {

namespace {

void RemoveSandbox();

[[noreturn]] void Broken(const std::string& what) {
  std::fprintf(stderr, "fuzz check failed: %s\n", what.c_str());
  std::fflush(stderr);
  RemoveSandbox();
  std::abort();
}

#define FUZZ_CHECK(cond, what) \
  do {                         \
    if (!(cond)) Broken(what); \
  } while (0)

// Meshes that fuzzed scenes can name as "../obj/<name>": the name the
// example scenes use, one with every face form the loader reads, and a
// grid (below).
constexpr const char* kDuck =
    "# a small stand-in for the example mesh\n"
    "v 0 0 -5\nv 1 0 -5\nv 0 1 -5\nv 1 1 -6\n"
    "f 1 2 3\nf 1 2 4 3\nf 2 4 3\n";
// A bumpy grid of triangles and four-corner faces: enough shapes for the
// tree to split them into several nodes.
std::string GridMesh() {
  constexpr int kSide = 6;
  std::string text = "# grid\n";
  for (int i = 0; i < kSide; ++i) {
    for (int j = 0; j < kSide; ++j) {
      text += "v " + std::to_string(i * 0.7 - 1.75) + " " +
              std::to_string(j * 0.7 - 1.75) + " " +
              std::to_string(((i * 7 + j * 3) % 5) * 0.15 - 5.0) + "\n";
    }
  }
  for (int i = 0; i + 1 < kSide; ++i) {
    for (int j = 0; j + 1 < kSide; ++j) {
      const int a = i * kSide + j + 1, b = a + kSide;
      if ((i + j) % 2 != 0) {
        text += "f " + std::to_string(a) + " " + std::to_string(b) + " " +
                std::to_string(b + 1) + " " + std::to_string(a + 1) + "\n";
      } else {
        text += "f " + std::to_string(a) + " " + std::to_string(b) + " " +
                std::to_string(b + 1) + "\nf " + std::to_string(a) + " " +
                std::to_string(b + 1) + " " + std::to_string(a + 1) + "\n";
      }
    }
  }
  return text;
}

constexpr const char* kMesh =
    "v -1 -1 -4\nv 1 -1 -4\nv 1 1 -4\nv -1 1 -4\nv 0 2 -5\nvn 0 0 1\n"
    "f 1 2 3 4 5\nf 1/1/1 2/1/1 3/1/1\nf -1 -2 -3\nf 4 3 2 1\n";

constexpr const char* kTexturedMesh =
    "v -1 -1 -4\nv 1 -1 -4\nv 1 1 -4\nv -1 1 -4\nv 0 0 -3\n"
    "vt 0 0\nvt 1 0\nvt 1 1\nvt 0 1\nvn 0 0 1\nvn 0.3 0 1\n"
    "f 1/1/1 2/2/2 3/3/1 4/4/2\nf 1/1 2/2 5/3\nf 4//1 3//2 5//1\nf 5 1 4\n";

void WriteFile(const std::string& path, const void* data, size_t size) {
  FILE* f = std::fopen(path.c_str(), "wb");
  FUZZ_CHECK(f != nullptr, "cannot create " + path);
  FUZZ_CHECK(size == 0 || std::fwrite(data, 1, size, f) == size,
             "cannot write " + path);
  FUZZ_CHECK(std::fclose(f) == 0, "cannot close " + path);
}

constexpr const char* kSandboxPrefix = "glimra-fuzz-";

// A sanitizer report ends the process without destructors, and the fuzzer
// needs the sanitizer's death hook for itself, so a crashed run leaves its
// folder behind. Each folder carries its process id: folders of processes
// that are gone are removed by the next run.
void RemoveStaleSandboxes(const std::filesystem::path& base) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(base, ec)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind(kSandboxPrefix, 0) != 0) continue;
    const long pid = std::strtol(name.c_str() + std::strlen(kSandboxPrefix),
                                 nullptr, 10);
    if (pid > 0 && kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) {
      std::filesystem::remove_all(entry.path(), ec);
    }
  }
}

struct Sandbox {
  std::string dir;       // realpath of the private folder
  std::string work_dir;  // dir/examples: the folder scenes are loaded from
  std::string scene_path;
  std::string obj_path;

  Sandbox() {
    // Every input is written to a file: memory-backed storage keeps that
    // from dominating the run.
    const std::filesystem::path base =
        access("/dev/shm", W_OK) == 0 ? std::filesystem::path("/dev/shm")
                                       : std::filesystem::temp_directory_path();
    RemoveStaleSandboxes(base);
    const std::string prefix =
        kSandboxPrefix + std::to_string(getpid()) + "-";
    std::string pattern = (base / (prefix + "XXXXXX")).string();
    FUZZ_CHECK(mkdtemp(pattern.data()) != nullptr, "cannot create a sandbox");
    char real[PATH_MAX];
    FUZZ_CHECK(realpath(pattern.c_str(), real) != nullptr, "realpath");
    dir = real;
    work_dir = dir + "/examples";
    FUZZ_CHECK(mkdir(work_dir.c_str(), 0700) == 0, "mkdir examples");
    FUZZ_CHECK(mkdir((dir + "/obj").c_str(), 0700) == 0, "mkdir obj");
    WriteFile(dir + "/obj/duck.obj", kDuck, std::strlen(kDuck));
    WriteFile(dir + "/obj/mesh.obj", kMesh, std::strlen(kMesh));
    const std::string grid = GridMesh();
    WriteFile(dir + "/obj/grid.obj", grid.data(), grid.size());
    // A 2 x 2 picture for the textures scenes can name, and a mesh with
    // texture coordinates and normals for it.
    const uint8_t texels[12] = {255, 0, 0, 0, 255, 0, 0, 0, 255, 255, 255, 0};
    const std::string png = EncodePng(texels, 2, 2);
    WriteFile(dir + "/obj/tex.png", png.data(), png.size());
    WriteFile(dir + "/obj/uv.obj", kTexturedMesh, std::strlen(kTexturedMesh));
    scene_path = work_dir + "/scene.textproto";
    obj_path = dir + "/input.obj";
  }
  ~Sandbox() {
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }
};

Sandbox*& SandboxPointer() {
  static Sandbox* sandbox = nullptr;
  return sandbox;
}

void RemoveSandbox() {
  if (SandboxPointer() == nullptr) return;
  std::error_code ignored;
  std::filesystem::remove_all(SandboxPointer()->dir, ignored);
}

Sandbox& TheSandbox() {
  static Sandbox sandbox;
  SandboxPointer() = &sandbox;
  return sandbox;
}

// The core reports on std::cout and std::cerr, and protobuf logs parse
// errors: millions of inputs would drown the fuzzer's own output.
class Quiet {
 public:
  Quiet() {
    std::cout.setstate(std::ios::badbit);
    std::cerr.setstate(std::ios::badbit);
  }
  ~Quiet() {
    std::cout.clear();
    std::cerr.clear();
  }

 private:
  google::protobuf::LogSilencer silence_protobuf_;
};

// Runs in the sandbox's working folder and comes back afterwards.
class InDir {
 public:
  explicit InDir(const std::string& dir) : back_(open(".", O_RDONLY)) {
    FUZZ_CHECK(back_ >= 0, "cannot open the current folder");
    FUZZ_CHECK(chdir(dir.c_str()) == 0, "cannot enter " + dir);
  }
  ~InDir() {
    if (fchdir(back_) != 0) Broken("cannot return to the previous folder");
    close(back_);
  }

 private:
  int back_;
};

// A mesh path is loaded only when it names nothing, or something inside the
// sandbox: a fuzzed "/dev/zero" or a fifo would hang the run, and the
// fuzzer must not read the machine's files.
bool MeshPathAllowed(const std::string& fname, const Sandbox& sandbox) {
  if (fname.find('\0') != std::string::npos) return true;  // opens nothing
  struct stat st;
  if (stat(fname.c_str(), &st) != 0) return true;  // open fails the same way
  char real[PATH_MAX];
  if (realpath(fname.c_str(), real) == nullptr) return false;
  const std::string r = real;
  return r == sandbox.dir || r.rfind(sandbox.dir + "/", 0) == 0;
}

// A carried ambient level set by one input must not change how the next
// renders.
class KeepAmbient {
 public:
  KeepAmbient() : saved_(CarriedAmbientLight()) {}
  ~KeepAmbient() { SetCarriedAmbientLight(saved_); }

 private:
  float saved_;
};

constexpr int32_t kMaxSide = 6;
constexpr size_t kMaxRenderWork = 400;  // shapes x (shadow rays + 1)

// Shadow rays a shading point sends to the scene's lights: one to a point,
// shadow_samples to a light with a radius.
size_t ShadowRaysPerPoint(const Scene& scene) {
  size_t rays = 0;
  for (const auto& light : scene.light()) {
    rays += light.radius() > 0.0f
                ? static_cast<size_t>(std::clamp(light.shadow_samples(), 1, 1024))
                : 1;
  }
  return rays;
}

void CheckLoadedScene(const Scene& config, const LoadedScene& loaded) {
  const RenderSettings& settings = loaded.settings;
  FUZZ_CHECK(settings.width == config.width() &&
                 settings.height == config.height(),
             "picture size differs from the scene's");
  FUZZ_CHECK(settings.lights.size() == static_cast<size_t>(config.light_size()),
             "light count differs from the scene's");
  const size_t spheres = config.sphere_size();
  const size_t triangles = config.triangle_size();
  const size_t rectangles = config.rectangle_size();
  const size_t cylinders = config.cylinder_size();
  const ShapeList& shapes = loaded.shapes;
  FUZZ_CHECK(shapes.size() >= spheres + triangles + rectangles + cylinders,
             "fewer shapes than scene entries");
  for (size_t i = 0; i < shapes.size(); ++i) {
    FUZZ_CHECK(shapes[i] != nullptr, "empty shape slot");
    const ShapeKind kind = shapes[i]->kind;
    if (i >= shapes.size() - cylinders) {
      FUZZ_CHECK(kind == ShapeKind::kGeneric, "cylinders must come last");
    } else if (i < spheres) {
      FUZZ_CHECK(kind == ShapeKind::kSphere, "spheres must come first");
    } else if (i < spheres + triangles) {
      FUZZ_CHECK(kind == ShapeKind::kTriangle,
                 "triangles must follow the spheres");
    } else if (i < spheres + triangles + rectangles) {
      FUZZ_CHECK(kind == ShapeKind::kRectangle,
                 "rectangles must follow the triangles");
    } else {
      FUZZ_CHECK(kind == ShapeKind::kTriangle || kind == ShapeKind::kRectangle,
                 "a mesh gave a sphere");
    }
  }
  for (size_t i = 0; i < settings.lights.size(); ++i) {
    const auto& in = config.light(static_cast<int>(i));
    const Light& out = settings.lights[i];
    const float intensity = in.intensity();
    FUZZ_CHECK(std::memcmp(&out.intensity, &intensity, sizeof(float)) == 0,
               "light intensity changed on loading");
    // Loading refuses what the render cannot use.
    FUZZ_CHECK(out.radius >= 0.0f && std::isfinite(out.radius),
               "a light radius that is negative or not finite loaded");
    FUZZ_CHECK(out.shadow_samples >= 1 && out.shadow_samples <= 1024,
               "shadow_samples outside 1 to 1024 loaded");
    FUZZ_CHECK(out.has_spot == in.has_spot(), "a spot lost or made up");
  }
}

// A few pixels of the loaded scene, rendered on this thread (the threaded
// driver has its own tests), first testing every shape for every ray, then
// through the tree: the two pictures must be the same to the byte. The
// scene is loaded once more for the second search, which takes its shapes.
void TinyRender(const Scene& config, const LoadOptions& options,
                LoadedScene& loaded) {
  const size_t work = loaded.shapes.size() * (ShadowRaysPerPoint(config) + 1);
  if (work > kMaxRenderWork) return;
  auto crop = [](LoadedScene& scene) {
    scene.settings.width = std::min(scene.settings.width, kMaxSide);
    scene.settings.height = std::min(scene.settings.height, kMaxSide);
  };
  crop(loaded);
  LoadedScene again = LoadScene(config, options);
  crop(again);
  const int32_t width = loaded.settings.width;
  const int32_t height = loaded.settings.height;
  const size_t bytes =
      width > 0 && height > 0 ? static_cast<size_t>(width) * height * 3 : 0;
  std::vector<uint8_t> plain(bytes + 1, 0), tree(bytes + 1, 0);
  RenderOptions render;
  render.threads = 1;
  render.search = SearchKind::kPlain;
  RenderPixels(std::move(loaded), render, plain.data());
  render.search = SearchKind::kTree;
  RenderPixels(std::move(again), render, tree.data());
  for (size_t k = 0; k < bytes; ++k) {
    FUZZ_CHECK(tree[k] == plain[k],
               "the tree and the plain search differ at pixel (" +
                   std::to_string(k / 3 % width) + ", " +
                   std::to_string(k / 3 / width) + ")");
  }
}

// The two searches asked directly over the scene's shapes, loaded twice:
// rays from the camera and from just off every shape's box toward the
// corners and centres of the others, with no limit and with 1000. Every
// answer must be the same to the bit (AnyHit too), and so must the normal
// and material of every hit.
constexpr size_t kMaxSearchShapes = 200;

// Whether a hit point seen from `reach` away lies outside the shape's box
// by more than the rounding of a real hit (16 ulp of the sizes involved,
// half the tree's padding). A ray lying in the plane of a face can get a
// "hit" from the face's float test made of rounding alone, anywhere along
// the ray; the tree, whose boxes hold the faces themselves, does not see
// it there (the one known difference between the two searches). Such a
// ray proves nothing. A "hit" within the margin lies in the tree's box and
// is seen by both.
bool OutsideItsBox(const Vec3f& at, const Vec3f& lo, const Vec3f& hi,
                   float reach) {
  const float size = std::max(lo.cwiseAbs().maxCoeff(), hi.cwiseAbs().maxCoeff());
  const float margin = 0x1p-20f * (reach + size);
  return !((at.array() >= lo.array() - margin).all() &&
           (at.array() <= hi.array() + margin).all());
}

void CompareSearches(const Scene& config, const LoadOptions& options,
                     bool with_floor) {
  LoadedScene a = LoadScene(config, options);
  if (a.shapes.size() > kMaxSearchShapes) return;
  LoadedScene b = LoadScene(config, options);
  std::vector<Vec3f> points;
  for (const auto& shape : a.shapes) {
    Vec3f lo, hi;
    ShapeBounds(*shape, lo, hi);
    points.push_back(lo);
    points.push_back(hi);
    points.push_back(lo + (hi - lo) * 0.5f);
  }
  const auto plain = MakePlainSearch(std::move(a.shapes));
  const TreeSearch tree(std::move(b.shapes), Vec3f::Zero(), with_floor, 1);
  const float limits[] = {std::nextafter(FLT_MAX, 0.0f), kFarAway};
  std::vector<Vec3f> origins = {Vec3f::Zero()};
  for (size_t k = 0; k < points.size(); k += 3) {
    origins.push_back(points[k] - Vec3f(kSurfaceOffset, kSurfaceOffset, 0));
  }
  for (size_t o = 0; o < origins.size() && o < 16; ++o) {
    for (const Vec3f& p : points) {
      const Vec3f dir = (p - origins[o]).normalized();
      if (!dir.allFinite()) continue;
      for (float limit : limits) {
        float d_plain = 0, d_tree = 0;
        uint32_t i_plain = 0, i_tree = 0;
        const bool hit = plain->Nearest(origins[o], dir, limit, d_plain, i_plain);
        if (hit && OutsideItsBox(origins[o] + dir * d_plain,
                                 points[3 * i_plain], points[3 * i_plain + 1],
                                 origins[o].cwiseAbs().maxCoeff() + d_plain)) {
          continue;
        }
        FUZZ_CHECK(tree.Nearest(origins[o], dir, limit, d_tree, i_tree) == hit,
                   "the tree and the plain search disagree on a hit");
        FUZZ_CHECK(plain->AnyHit(origins[o], dir, limit) == hit &&
                       tree.AnyHit(origins[o], dir, limit) == hit,
                   "AnyHit differs from Nearest");
        if (!hit) continue;
        const Vec3f at = origins[o] + dir * d_plain;
        FUZZ_CHECK(std::memcmp(&d_plain, &d_tree, sizeof d_plain) == 0 &&
                       i_plain == i_tree,
                   "the tree and the plain search report different hits");
        const SurfaceHit s_plain = plain->Describe(origins[o], dir, d_plain, i_plain);
        const SurfaceHit s_tree = tree.Describe(origins[o], dir, d_tree, i_tree);
        const Vec3f n_plain = plain->ShadingNormal(s_plain, at);
        const Vec3f n_tree = tree.ShadingNormal(s_tree, at);
        // The scene was loaded twice: each load has its own textures.
        Material m_plain = plain->ShapeMaterial(i_plain);
        Material m_tree = tree.ShapeMaterial(i_tree);
        const bool textures = (m_plain.texture == nullptr) ==
                              (m_tree.texture == nullptr);
        m_plain.texture = m_tree.texture = nullptr;
        FUZZ_CHECK(std::memcmp(n_plain.data(), n_tree.data(), sizeof(float) * 3) == 0 &&
                       m_plain == m_tree && textures,
                   "the tree and the plain search shade a hit differently");
      }
    }
  }
}

// A picture name that lands in the working folder and nowhere else.
bool PlainFileName(const std::string& name) {
  if (name.empty() || name == "." || name == "..") return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           (c >= '0' && c <= '9') || c == '_' || c == '-' || c == '.';
  });
}

uint32_t BigEndian32(const std::string& bytes, size_t at) {
  uint32_t v = 0;
  for (size_t i = at; i < at + 4; ++i) {
    v = (v << 8) | static_cast<unsigned char>(bytes[i]);
  }
  return v;
}

// Small scenes also go through the whole command, worker threads and PNG
// file included: a call that returns leaves a PNG of the scene's size when
// the scene asks for one, and a call that fails leaves no file, not even a
// temporary one.
// shapes: how many the loader built (0 when loading failed, and so will
// the command, before it renders).
void WholeCommand(const Scene& scene, size_t shapes, const Sandbox& sandbox) {
  const int64_t w = scene.width(), h = scene.height();
  if (w < -kMaxSide || w > kMaxSide || h < -kMaxSide || h > kMaxSide) return;
  if (shapes * (ShadowRaysPerPoint(scene) + 1) > kMaxRenderWork) return;
  if (!PlainFileName(scene.fname())) return;
  const std::string png = sandbox.work_dir + "/" + scene.fname();
  if (png == sandbox.scene_path) return;
  // Only the scene file stays from earlier inputs, so that anything else
  // found afterwards was left by this call.
  for (const auto& entry :
       std::filesystem::directory_iterator(sandbox.work_dir)) {
    if (entry.path() != sandbox.scene_path) {
      std::filesystem::remove_all(entry.path());
    }
  }

  bool returned = true;
  try {
    RenderScene(sandbox.scene_path.c_str());
  } catch (const std::exception& e) {
    FUZZ_CHECK(std::strlen(e.what()) > 0, "an error without a message");
    returned = false;
  }
  for (const auto& entry :
       std::filesystem::directory_iterator(sandbox.work_dir)) {
    FUZZ_CHECK(entry.path() == sandbox.scene_path || entry.path() == png,
               "the command left " + entry.path().string());
  }
  std::ifstream in(png, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), {});
  if (!returned || !scene.savefile()) {
    FUZZ_CHECK(!in.is_open(), returned ? "a picture written with saveFile false"
                                       : "a failed render left a file");
    return;
  }
  FUZZ_CHECK(bytes.size() > 24 && bytes.compare(1, 3, "PNG") == 0,
             "the saved file is not a PNG");
  FUZZ_CHECK(BigEndian32(bytes, 16) == w && BigEndian32(bytes, 20) == h,
             "the PNG is not the scene's size");
}

// ReadStreamFloat promises to read numbers as formatted stream input
// does; compare the two on the first line of the input.
void CompareNumberReading(const uint8_t* data, size_t size) {
  size_t n = 0;
  while (n < size && n < 200 && data[n] != '\n') ++n;
  const std::string line(reinterpret_cast<const char*>(data), n);
  std::istringstream stream(line);
  const char* pos = line.data();
  const char* const end = pos + line.size();
  for (int i = 0; i < 8; ++i) {
    float expected = 0.0f, got = 0.0f;
    const bool stream_ok = static_cast<bool>(stream >> expected);
    const bool ok = ReadStreamFloat(pos, end, got);
    FUZZ_CHECK(ok == stream_ok, "ReadStreamFloat " +
                                    std::string(ok ? "accepted" : "refused") +
                                    " what the stream " +
                                    (stream_ok ? "accepted" : "refused") +
                                    " in \"" + line + "\"");
    if (!ok) return;
    FUZZ_CHECK(std::memcmp(&expected, &got, sizeof(float)) == 0,
               "ReadStreamFloat read another value than the stream in \"" +
                   line + "\"");
  }
}

// The quick parse either leaves a text to protobuf's parser or reads it as
// that parser does, and ParseSceneLenient, which tries it first, answers as
// protobuf's parser alone: parsed and reference are protobuf's answer.
void CompareQuickParse(const std::string& text, bool parsed,
                       const Scene& reference) {
  Scene lenient;
  FUZZ_CHECK(ParseSceneLenient(text, &lenient) == parsed &&
                 lenient.SerializePartialAsString() ==
                     reference.SerializePartialAsString(),
             "ParseSceneLenient differs from protobuf's parse");
  Scene quick;
  if (!QuickParseText(text, quick)) return;
  FUZZ_CHECK(parsed, "the quick parse took a text that protobuf refuses");
  FUZZ_CHECK(quick.SerializeAsString() == reference.SerializeAsString(),
             "the quick parse read a text otherwise than protobuf");
}

}  // namespace

const std::string& SandboxDir() { return TheSandbox().dir; }

Outcome RunSceneInput(const uint8_t* data, size_t size) {
  Sandbox& sandbox = TheSandbox();
  Quiet quiet;
  KeepAmbient keep_ambient;
  InDir in_dir(sandbox.work_dir);

  // The same parse the loader makes, to vet the mesh paths first.
  const std::string input(reinterpret_cast<const char*>(data), size);
  Scene preview;
  const bool parsed =
      google::protobuf::TextFormat::ParseFromString(input, &preview);
  CompareQuickParse(input, parsed, preview);
  for (const auto& o : preview.obj()) {
    if (!MeshPathAllowed(o.fname(), sandbox)) return Outcome::kSkipped;
  }
  // Texture paths are vetted the same way.
  bool textures_allowed = true;
  auto vet = [&](const auto& entries) {
    for (const auto& e : entries) {
      if (e.has_custom_material() && e.custom_material().has_texture() &&
          !MeshPathAllowed(e.custom_material().texture(), sandbox)) {
        textures_allowed = false;
      }
    }
  };
  vet(preview.sphere());
  vet(preview.triangle());
  vet(preview.rectangle());
  vet(preview.obj());
  vet(preview.cylinder());
  if (!textures_allowed) return Outcome::kSkipped;

  WriteFile(sandbox.scene_path, data, size);
  Outcome outcome = Outcome::kLoaded;
  Scene scene;
  LoadOptions options;
  options.ambient_light = CarriedAmbientLight();
  LoadedScene loaded;
  try {
    const std::string text =
        ReadWholeFile(sandbox.scene_path, InputKind::kScene);
    ParseSceneLenient(text, &scene);
    loaded = LoadScene(scene, options);
  } catch (const std::exception& e) {
    FUZZ_CHECK(std::strlen(e.what()) > 0, "an error without a message");
    outcome = Outcome::kFailed;
  }
  const size_t shapes = loaded.shapes.size();
  if (outcome == Outcome::kLoaded) {
    CheckLoadedScene(scene, loaded);
    CompareSearches(scene, options, loaded.settings.show_checkerboard);
    try {
      TinyRender(scene, options, loaded);
    } catch (const std::logic_error& e) {
      // A negative size is refused by the render itself.
      FUZZ_CHECK(scene.width() < 0 || scene.height() < 0,
                 std::string("Render refused a valid size: ") + e.what());
      outcome = Outcome::kFailed;
    }
  }
  WholeCommand(preview, shapes, sandbox);
  return outcome;
}

Outcome RunSceneTextInput(const uint8_t* data, size_t size) {
  Quiet quiet;
  const std::string input(reinterpret_cast<const char*>(data), size);
  Scene reference;
  const bool parsed =
      google::protobuf::TextFormat::ParseFromString(input, &reference);
  CompareQuickParse(input, parsed, reference);
  return parsed ? Outcome::kLoaded : Outcome::kFailed;
}

Outcome RunObjInput(const uint8_t* data, size_t size) {
  Sandbox& sandbox = TheSandbox();
  CompareNumberReading(data, size);
  WriteFile(sandbox.obj_path, data, size);

  const Vec3f translation(0.5f, -1.0f, -3.0f);
  const Material material = Presets()[Scene::glass];
  ObjMesh mesh;
  try {
    LoadObj(mesh, sandbox.obj_path, translation, material);
    // Read again with its texture coordinates and normals: the same faces,
    // each with its corners' surface.
    ObjMesh surfaced;
    MeshPlacement placement;
    placement.translation = translation;
    ObjSurfaceOptions surface;
    surface.smooth = true;
    surface.tex_coords = true;
    LoadObj(surfaced, sandbox.obj_path, placement, material, surface);
    FUZZ_CHECK(surfaced.triangles.size() == mesh.triangles.size() &&
                   surfaced.rectangles.size() == mesh.rectangles.size() &&
                   surfaced.triangle_surfaces.size() == mesh.triangles.size() &&
                   surfaced.rectangle_surfaces.size() == mesh.rectangles.size(),
               "reading the surface changed the faces");
    for (const FaceSurface& f : surfaced.triangle_surfaces) {
      for (int k = 0; k < 3; ++k) {
        FUZZ_CHECK(f.normals[k].allFinite(), "a corner normal is not finite");
      }
    }
  } catch (const std::exception& e) {
    FUZZ_CHECK(std::string(e.what()).find(sandbox.obj_path) !=
                   std::string::npos,
               std::string("a mesh error that does not name the file: ") +
                   e.what());
    return Outcome::kFailed;
  }

  FUZZ_CHECK(mesh.triangles.size() == mesh.tri_faces.size(),
             "one triangle per three-corner face");
  FUZZ_CHECK(mesh.rectangles.size() == mesh.quad_faces.size(),
             "one rectangle per four-corner face");
  const auto count = static_cast<int64_t>(mesh.vertices.size());
  auto corner_ok = [&](int32_t index, const Vec3f& corner) {
    if (index < 0 || index >= count) return false;
    const Vec3f expected = mesh.vertices[index] + translation;
    return std::memcmp(expected.data(), corner.data(), sizeof(float) * 3) == 0;
  };
  for (size_t i = 0; i < mesh.triangles.size(); ++i) {
    const auto& f = mesh.tri_faces[i];
    const Triangle& t = mesh.triangles[i];
    FUZZ_CHECK(corner_ok(f[0], t.p0) && corner_ok(f[1], t.p1) &&
                   corner_ok(f[2], t.p2),
               "triangle " + std::to_string(i) + " is not its face's corners");
    FUZZ_CHECK(t.material == material, "triangle lost its material");
  }
  for (size_t i = 0; i < mesh.rectangles.size(); ++i) {
    const auto& f = mesh.quad_faces[i];
    const Rectangle& r = mesh.rectangles[i];
    FUZZ_CHECK(corner_ok(f[0], r.p0) && corner_ok(f[1], r.p1) &&
                   corner_ok(f[2], r.p2) && corner_ok(f[3], r.p3),
               "rectangle " + std::to_string(i) + " is not its face's corners");
  }
  return Outcome::kLoaded;
}

}  // namespace fuzz
}  // namespace glimra
