#include "glimra/scene_check.h"

#include <cstdint>
#include <limits>
#include <stdexcept>

#include "glimra/camera.h"
#include "glimra/placement.h"

namespace glimra {

namespace {

// Runs one check that throws its problem, keeping the problem.
template <typename Check>
void Collect(std::vector<std::string>& problems, Check check) {
  try {
    check();
  } catch (const std::runtime_error& problem) {
    problems.push_back(problem.what());
  }
}

}  // namespace

std::vector<std::string> SceneProblems(const Scene& scene) {
  std::vector<std::string> problems;
  Collect(problems, [&] { CheckCamera(CameraFromScene(scene)); });
  Collect(problems, [&] { CheckSamplesPerPixel(scene.samples_per_pixel()); });
  for (int i = 0; i < scene.obj_size(); ++i) {
    Collect(problems, [&] { PlacementFromObj(scene.obj(i), i); });
  }
  return problems;
}

std::vector<std::string> SizeProblems(const Scene& scene) {
  std::vector<std::string> problems;
  if (!scene.has_width() || !scene.has_height()) {
    std::string missing = !scene.has_width() ? "width" : "";
    if (!scene.has_height()) missing += missing.empty() ? "height" : " and height";
    problems.push_back(missing + (missing.find(' ') == std::string::npos
                                      ? " is missing"
                                      : " are missing") +
                       ": the picture's size in pixels must be given");
    return problems;
  }
  const int32_t width = scene.width();
  const int32_t height = scene.height();
  if (width < 0 || height < 0) {
    problems.push_back("width and height are " + std::to_string(width) + "x" +
                       std::to_string(height) +
                       ": a picture's size cannot be negative");
    return problems;
  }
  const int64_t row_bytes = int64_t{width} * 3;
  if (row_bytes > std::numeric_limits<int32_t>::max()) {
    problems.push_back("width is " + std::to_string(width) +
                       ": too wide, a row of " + std::to_string(row_bytes) +
                       " bytes does not fit in a 32-bit count");
  }
  return problems;
}

void ThrowProblems(const std::string& name,
                   const std::vector<std::string>& problems) {
  if (problems.empty()) return;
  std::string message;
  for (const std::string& problem : problems) {
    if (!message.empty()) message += "\n";
    message += name + ": " + problem;
  }
  throw std::invalid_argument(message);
}

}  // namespace glimra
