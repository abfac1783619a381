// The commands behind the module's functions, and the working record of one
// command call.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "glimra/cancel.h"
#include "glimra/render.h"
#include "glimra/shapes.h"
#include "scene.pb.h"

namespace glimra {

// Everything one command call reads from or builds for a scene.
struct SceneLoader {
  std::unique_ptr<Scene> parsed = std::make_unique<Scene>();
  Scene config;  // copy of parsed; every later read goes through it
  Scene output;  // the message the example generator prints
  std::vector<Light> lights;
  ShapeList shapes;
  std::string path;
  int32_t width = 0;
  int32_t height = 0;
  bool show_checkerboard = false;
  bool show_elapsed_time = true;
  Vec3f background_color = Vec3f::Zero();
};

// Parses the scene file at path into loader (steps "Loading proto file" to
// "Loading .obj files", printing each). Throws std::runtime_error when the
// file cannot be read; a text that fails to parse is reported on standard
// error and loading carries on with what was read.
void LoadScene(SceneLoader& loader, const std::string& path);

// Reads, renders and saves the scene file at path, printing the status
// lines. path may be null (Python's None): that is an error. The render
// asks cancel_requested while it runs (see Render::RenderSceneMultiThread);
// a stopped render saves nothing.
void RenderScene(const char* path, const CancelCheck& cancel_requested = {});

// Writes the commented example scene to path.
void GenerateExample(const char* path);

}  // namespace glimra
