/*
 * Checks the values of a Scene and gathers what is wrong as lines of text, so one bad entry does
 * not hide the next. The single checks throw std::runtime_error, and Collect turns each throw into
 * an entry of the list being built. SceneProblems joins the camera, sample and shape problems with
 * those of the lights; the picture's size is checked apart, by SizeProblems. ThrowProblems turns a
 * finished list into one exception.
 */
#include "glimra/scene_check.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <utility>

#include "glimra/camera.h"
#include "glimra/light.h"
#include "glimra/placement.h"

namespace glimra {

namespace {

// Runs one check that throws its problem, keeping the problem.
template <typename Check>
void Collect(std::vector<std::string>& problems, Check check) {
  // Only std::runtime_error and types derived from it become problems; anything else, such as
  // std::bad_alloc, leaves through here and ends the whole collection.
  try {
    check();
  } catch (const std::runtime_error& problem) {
    problems.push_back(problem.what());
  }
}

std::string Show(const Scene::Pos& p) {
  std::ostringstream out;
  out << "(" << p.x() << ", " << p.y() << ", " << p.z() << ")";
  return out.str();
}

bool Finite(const Scene::Pos& p) {
  return std::isfinite(p.x()) && std::isfinite(p.y()) && std::isfinite(p.z());
}

// A cylinder that cannot be drawn: a coordinate that is not a finite
// number, a radius not above 0, or both ends at one point.
void CheckCylinder(const Scene::Cylinder& c, int index) {
  const std::string name = "cylinder[" + std::to_string(index) + "].";
  if (!Finite(c.base())) {
    throw std::runtime_error(name + "base is " + Show(c.base()) +
                             ": every coordinate must be a finite number");
  }
  if (!Finite(c.top())) {
    throw std::runtime_error(name + "top is " + Show(c.top()) +
                             ": every coordinate must be a finite number");
  }
  // Written as a negation so that NaN, which fails every comparison, is rejected too; the second
  // test is what stops positive infinity.
  if (!(c.radius() > 0.0f) || !std::isfinite(c.radius())) {
    std::ostringstream out;
    out << name << "radius is " << c.radius()
        << ": it must be a finite number above 0";
    throw std::runtime_error(out.str());
  }
  const Scene::Pos& b = c.base();
  const Scene::Pos& t = c.top();
  // The comparison is exact, so ends that differ by the smallest float step pass.
  if (b.x() == t.x() && b.y() == t.y() && b.z() == t.z()) {
    throw std::runtime_error(name + "top is " + Show(t) +
                             ", the same point as base: a cylinder needs two "
                             "different ends");
  }
}

}  // namespace

// The order of the checks matters: LoadScene reports only the front entry, so a camera problem
// wins over one in a shape.
std::vector<std::string> ViewAndShapeProblems(const Scene& scene) {
  std::vector<std::string> problems;
  Collect(problems, [&] { CheckCamera(CameraFromScene(scene)); });
  Collect(problems, [&] { CheckSamplesPerPixel(scene.samples_per_pixel()); });
  for (int i = 0; i < scene.obj_size(); ++i) {
    // The placement is dropped; the call is made for what it throws.
    Collect(problems, [&] { PlacementFromObj(scene.obj(i), i); });
  }
  for (int i = 0; i < scene.cylinder_size(); ++i) {
    Collect(problems, [&] { CheckCylinder(scene.cylinder(i), i); });
  }
  return problems;
}

std::vector<std::string> LightProblems(const Scene& scene) {
  std::vector<std::string> problems;
  for (int i = 0; i < scene.light_size(); ++i) {
    Collect(problems, [&] {
      // The conversion runs inside the check, so a runtime_error from it is collected as well.
      CheckLight(LightFromScene(scene.light(i)), static_cast<size_t>(i));
    });
  }
  return problems;
}

std::vector<std::string> SceneProblems(const Scene& scene) {
  std::vector<std::string> problems = ViewAndShapeProblems(scene);
  for (std::string& problem : LightProblems(scene)) {
    problems.push_back(std::move(problem));
  }
  return problems;
}

std::vector<std::string> SizeProblems(const Scene& scene) {
  std::vector<std::string> problems;
  // This tests presence, not value: a width given as 0 is not missing.
  if (!scene.has_width() || !scene.has_height()) {
    std::string missing = !scene.has_width() ? "width" : "";
    if (!scene.has_height()) missing += missing.empty() ? "height" : " and height";
    // Only "width and height" holds a space, which selects the plural.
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
  // Widened before multiplying so the product cannot overflow: width 715827882 gives 2147483646
  // and passes, 715827883 gives 2147483649 and is reported.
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
  // One line per problem, each led by the name. An std::invalid_argument is not a runtime_error,
  // so Collect would not catch it.
  throw std::invalid_argument(message);
}

}  // namespace glimra
