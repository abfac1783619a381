/*
 * Renders a scene file to a picture, optionally saved as a PNG, and writes example and template
 * scene texts. RenderScene carries the data from text to Scene to LoadedScene to the pixels of one
 * FrameBuffer, which the PNG encoding follows as rows finish. The renders and the generated
 * example share one process-wide ambient level: a scene that sets its own level changes it for
 * later calls. A null path, an unsavable scene or a cancelled write ends a command with an
 * exception, while scene text that fails to parse is only reported.
 */
#include "glimra/commands.h"

#include <google/protobuf/text_format.h>

#include <chrono>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <string>

#include "glimra/file_io.h"
#include "glimra/frame_buffer.h"
#include "glimra/progress.h"
#include "glimra/render.h"
#include "glimra/scene_loader.h"
#include "glimra/scene_template.h"

namespace glimra {

namespace {

// The level a scene's ambient_light leaves for the scenes after it.
float carried_ambient_light = 0.05f;

// The one check of a path argument: Python's None arrives as null.
std::string RequirePath(const char* path, const char* command) {
  if (path == nullptr) {
    throw std::runtime_error(std::string(command) +
                             ": the path is None; pass a file path");
  }
  return path;
}

// What saving would refuse after the render, refused before it.
void CheckSavable(const Scene& scene) {
  const int32_t width = scene.width();
  const int32_t height = scene.height();
  if (width == 0 || height == 0) {
    throw std::runtime_error(
        "Cannot save an empty picture: the scene is " + std::to_string(width) +
        "x" + std::to_string(height) +
        " pixels, and a PNG needs a width and a height of at least 1");
  }
  const std::string& fname = scene.fname();
  if (fname.empty()) {
    throw std::runtime_error(
        "Cannot save the picture: the scene's fname is empty");
  }
  // A std::string can hold a NUL, but a C file name ends at one. The message shows only the part
  // before it, so "a", NUL, "b.png" is reported as "a...".
  if (fname.find('\0') != std::string::npos) {
    throw std::runtime_error("Cannot save the picture as " +
                             fname.substr(0, fname.find('\0')) +
                             "...: the scene's fname contains a NUL byte");
  }
  // Negative sizes pass the zero test above and skip this one; RenderScene hands them on to
  // CheckRenderMemory.
  if (width > 0 && height > 0) CheckPngSize(width, height);
}

void WriteText(const std::string& path, const std::string& text,
               const CancelCheck& cancel) {
  // "Done" is printed only after this returns, so a failed or cancelled write never reports
  // success.
  WriteFileBytes(path, text.data(), text.size(), cancel);
  std::cout << "Done\n";
}

// Lines starting with # are comments in protobuf text format, so this header and the block below
// leave the parsed example unchanged.
constexpr char kExampleHeader[] =
    "# proto-file: ./../proto/scene.proto \n"
    "# proto-message: Scene\n";

constexpr char kExampleObjBlock[] =
    "\n#Example obj file usage - uncomment to use\n"
    "#obj{\n"
    "#  fname: \"./../obj/duck.obj\"\n"
    "#  translation{\n"
    "#    x: 1\n"
    "#    y: 3\n"
    "#    z: 1\n"
    "#  }\n"
    "#  material: pink_rubber\n"
    "#}\n";

}  // namespace

float CarriedAmbientLight() { return carried_ambient_light; }
void SetCarriedAmbientLight(float level) { carried_ambient_light = level; }

void RenderScene(const char* path_arg, const CancelCheck& cancel) {
  const std::string path = RequirePath(path_arg, "RenderScene");
  const auto start = std::chrono::system_clock::now();

  std::cout << "Loading proto file\n";
  const std::string text = ReadWholeFile(path, InputKind::kScene, cancel);
  // A text that does not parse is reported, and what was read renders.
  Scene scene;
  if (!ParseSceneLenient(text, &scene, /*log_errors=*/true)) {
    std::cerr << "Failed to parse scene" << std::endl;
  }
  // Stored before loading, so the level stays for later scenes even if this one then fails to load
  // or render. After a scene with 0.2, a scene without the field also renders at 0.2; before any
  // such scene the level is 0.05.
  if (scene.has_ambient_light()) carried_ambient_light = scene.ambient_light();

  LoadOptions load;
  load.ambient_light = carried_ambient_light;
  load.status = [](const char* line) { std::cout << line << "\n"; };
  load.cancel = cancel;
  LoadedScene loaded = LoadScene(scene, load);

  const int32_t width = scene.width();
  const int32_t height = scene.height();
  // The PNG limits and fname matter only when saving, so a scene with savefile off is not held to
  // them.
  if (scene.savefile()) CheckSavable(scene);
  // Must come before the FrameBuffer, which is where the picture's memory is taken.
  CheckRenderMemory(width, height);
  FrameBuffer frame(width, height);

  std::cout << "Rendering\n";
  ProgressBar bar(std::cout, height);
  // The file's encoding follows the rows down as they are rendered.
  std::optional<PngWhileDrawing> png;
  if (scene.savefile()) png.emplace(frame);
  RenderOptions options;
  options.cancel = cancel;
  // Both captures are references to locals that outlive the RenderPixels call. An empty png means
  // nothing is saved, and rows then only move the bar.
  options.row_done = [&bar, &png](int32_t row) {
    bar.RowFinished(row);
    if (png) png->RowFinished(row);
  };
  // This gives loaded away; the code below reads only scene, which stays intact.
  RenderPixels(std::move(loaded), options, frame.image.data());

  if (scene.savefile()) {
    std::cout << "\n";
    std::cout << "Saving file as " << scene.fname() << "\n";
    png->Write(scene.fname(), cancel);
  }
  std::cout << "Done\n";

  const auto end = std::chrono::system_clock::now();
  if (scene.show_elapsed_time()) {
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(end - start)
            .count();
    std::cout << "Completed " << width << "x" << height << " image in " << ms
              << " ms" << std::endl;
  }
}

// The empty check means no cancelling: CancelPoller::Poll returns at once when it holds no
// function.
void GenerateExample(const char* path) { GenerateExample(path, {}); }

void GenerateExample(const char* path_arg, const CancelCheck& cancel) {
  const std::string path = RequirePath(path_arg, "GenerateExample");
  std::string printed;
  // The example takes the carried level, so after rendering a scene with ambient_light 0.2 the
  // written file says 0.2 too.
  if (!google::protobuf::TextFormat::PrintToString(
          ExampleScene(carried_ambient_light), &printed)) {
    throw std::runtime_error("GenerateExample: the example scene could not "
                             "be printed as text");
  }
  WriteText(path, kExampleHeader + printed + kExampleObjBlock, cancel);
}

void GenerateTemplate(const char* path) { GenerateTemplate(path, true, {}); }

void GenerateTemplateNoComment(const char* path) {
  WriteText(RequirePath(path, "GenerateTemplateNoComment"),
            SceneTemplateText(false), {});
}

void GenerateTemplate(const char* path, bool with_comments,
                      const CancelCheck& cancel) {
  WriteText(RequirePath(path, "GenerateTemplate"),
            SceneTemplateText(with_comments), cancel);
}

}  // namespace glimra
