#include "glimra/scene_loader.h"

#include <google/protobuf/text_format.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <stdexcept>

#include "glimra/frame_buffer.h"
#include "glimra/obj_loader.h"

namespace glimra {

namespace {

Vec3f ToVec(const Scene::Pos& p) { return Vec3f(p.x(), p.y(), p.z()); }

std::string PathOrThrow(const char* path, const char* command) {
  if (path == nullptr) {
    throw std::runtime_error(std::string(command) +
                             ": the path is None; pass a file path");
  }
  return path;
}

// The scene text, or an error naming the file and the reason.
std::string ReadSceneText(const std::string& path) {
  FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) {
    throw std::runtime_error("Cannot open scene file " + path + ": " +
                             std::strerror(errno));
  }
  std::string text;
  char buffer[1 << 16];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) {
    text.append(buffer, n);
  }
  const int err = errno;
  const bool failed = std::ferror(file) != 0;
  std::fclose(file);
  if (failed) {
    throw std::runtime_error("Cannot read scene file " + path + ": " +
                             std::strerror(err));
  }
  return text;
}

// What saving would refuse after the render, refused before it.
void CheckSavable(const Scene& config, int32_t width, int32_t height) {
  if (width == 0 || height == 0) {
    throw std::runtime_error(
        "Cannot save an empty picture: the scene is " + std::to_string(width) +
        "x" + std::to_string(height) +
        " pixels, and a PNG needs a width and a height of at least 1");
  }
  const std::string& fname = config.fname();
  if (fname.empty()) {
    throw std::runtime_error(
        "Cannot save the picture: the scene's fname is empty");
  }
  if (fname.find('\0') != std::string::npos) {
    throw std::runtime_error("Cannot save the picture as " +
                             fname.substr(0, fname.find('\0')) +
                             "...: the scene's fname contains a NUL byte");
  }
  if (width > 0 && height > 0) CheckPngSize(width, height);
}

}  // namespace

void LoadScene(SceneLoader& loader, const std::string& path) {
  loader.path = path;
  std::cout << "Loading proto file\n";
  const std::string text = ReadSceneText(path);
  if (!google::protobuf::TextFormat::ParseFromString(text,
                                                     loader.parsed.get())) {
    std::cerr << "Failed to parse scene" << std::endl;
  }

  std::cout << "Loading scene config\n";
  loader.config = *loader.parsed;
  const Scene& config = loader.config;
  loader.width = config.width();
  loader.height = config.height();
  loader.show_checkerboard = config.show_checkerboard();
  loader.show_elapsed_time = config.show_elapsed_time();
  if (config.has_ambient_light()) AmbientLight = config.ambient_light();
  if (config.has_background_color()) {
    const auto& c = config.background_color();
    loader.background_color =
        Vec3f(static_cast<float>(c.r()) / 255.0f,
              static_cast<float>(c.g()) / 255.0f,
              static_cast<float>(c.b()) / 255.0f);
  }

  std::cout << "Loading lights\n";
  for (const auto& light : config.light()) {
    loader.lights.push_back({ToVec(light.position()), light.intensity()});
  }

  std::cout << "Loading spheres\n";
  for (const auto& s : config.sphere()) {
    loader.shapes.push_back(std::make_unique<Sphere>(
        ToVec(s.position()), ShapeMaterial(s), s.radius()));
  }

  std::cout << "Loading triangles\n";
  for (const auto& t : config.triangle()) {
    loader.shapes.push_back(std::make_unique<Triangle>(
        ToVec(t.p0()), ToVec(t.p1()), ToVec(t.p2()), ShapeMaterial(t)));
  }

  std::cout << "Loading rectangles\n";
  for (const auto& r : config.rectangle()) {
    loader.shapes.push_back(std::make_unique<Rectangle>(
        ToVec(r.p0()), ToVec(r.p1()), ToVec(r.p2()), ToVec(r.p3()),
        ShapeMaterial(r)));
  }

  std::cout << "Loading .obj files\n";
  for (const auto& o : config.obj()) {
    ObjMesh mesh;
    const Vec3f translation =
        o.has_translation() ? ToVec(o.translation()) : Vec3f::Zero();
    LoadObj(mesh, o.fname(), translation, ShapeMaterial(o));
    loader.shapes.reserve(loader.shapes.size() + mesh.triangles.size() +
                          mesh.rectangles.size());
    for (const auto& t : mesh.triangles) {
      loader.shapes.push_back(std::make_unique<Triangle>(t));
    }
    for (const auto& r : mesh.rectangles) {
      loader.shapes.push_back(std::make_unique<Rectangle>(r));
    }
  }
}

void RenderScene(const char* path_arg, const CancelCheck& cancel_requested) {
  SceneLoader loader;
  const std::string path = PathOrThrow(path_arg, "RenderScene");
  const auto start = std::chrono::system_clock::now();
  LoadScene(loader, path);
  const Scene& config = loader.config;

  if (config.savefile()) CheckSavable(config, loader.width, loader.height);
  CheckRenderMemory(loader.width, loader.height);
  Render render(loader.width, loader.height, Vec3f(0.0f, 0.0f, 0.0f),
                loader.lights);
  render.show_checkerboard = loader.show_checkerboard;
  if (config.has_background_color()) {
    render.background_color = loader.background_color;
  }

  std::cout << "Rendering\n";
  render.RenderSceneMultiThread(std::move(loader.shapes), cancel_requested);

  if (config.savefile()) {
    std::cout << "\n";
    std::cout << "Saving file as " << config.fname() << "\n";
    render.SaveImage(config.fname());
  }
  std::cout << "Done\n";

  const auto end = std::chrono::system_clock::now();
  if (loader.show_elapsed_time) {
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(end - start)
            .count();
    std::cout << "Completed " << loader.width << "x" << loader.height
              << " image in " << ms << " ms" << std::endl;
  }
}

}  // namespace glimra
