// Scene text -> scene message -> loaded scene: the parsers, and LoadScene,
// which builds the render settings and the shapes (meshes included) from a
// scene message.
#pragma once

#include <functional>
#include <stdexcept>
#include <string>

#include "glimra/cancel.h"
#include "glimra/render.h"
#include "scene.pb.h"

namespace glimra {

// A scene text that does not parse strictly: a syntax error, an unknown
// field, a value of the wrong type, or required fields left out. what() is
// "NAME:LINE:COLUMN: message", 1-based; required fields left out are
// reported at the end of the text, all named. An invalid_argument, so that
// code built apart from the core (with its own copy of this class's type
// information) still catches it as one.
class SceneSyntaxError : public std::invalid_argument {
 public:
  SceneSyntaxError(const std::string& name, int line, int column,
                   const std::string& message);
  const int line;
  const int column;
};

// The scene in text, all of it correct; name (a file name) heads the
// errors.
Scene ParseSceneText(const std::string& text, const std::string& name);

// RenderScene's parse: fills scene with what reads before the first error
// and returns whether the text parsed without one. With log_errors the
// protobuf library reports the error on standard error, as RenderScene
// always has; without, nothing is printed. Plain texts are read by the
// quick parse (quick_text_parse.h), the rest by protobuf's parser.
bool ParseSceneLenient(const std::string& text, Scene* scene,
                       bool log_errors = false);

// Has the protobuf library build what it builds on the first parse of a
// scene (the schema's tables and name lookups, over a millisecond), so the
// first render does not wait for it. The modules call it on import.
void PrepareSceneParsing();

struct LoadOptions {
  // Relative mesh paths are taken from this folder; "" = the current one.
  std::string base_dir;
  // The level the render uses: the caller decides (RenderScene carries the
  // last level a scene set over to the next scene).
  float ambient_light = 0.05f;
  // Told each loading step: "Loading scene config", "Loading lights", ...
  // "Loading .obj files". Empty: silent.
  std::function<void(const char*)> status;
  // Asked on the calling thread while meshes are read; true throws
  // RenderCancelled.
  CancelCheck cancel;
  // Workers that read a large mesh file; 0 = one per hardware thread.
  unsigned threads = 0;
};

// The settings and shapes of the scene: spheres, triangles, rectangles,
// then each mesh's triangles and rectangles, then cylinders, in the
// message's order. Throws std::runtime_error naming the field for a bad
// cylinder (before any file is read), and naming the file (and line) for a
// mesh or texture that cannot be read. Each texture file is read once.
LoadedScene LoadScene(const Scene& scene, const LoadOptions& options);

// A mesh path as LoadScene opens it: relative ones under base_dir.
std::string MeshPath(const std::string& fname, const std::string& base_dir);

}  // namespace glimra
