// Whole pictures rendered through the tree must have the bytes of those
// rendered by testing every shape: random scenes and the shipped ones.
#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "glimra/bvh.h"
#include "glimra/render.h"
#include "glimra/scene_loader.h"
#include "random_scene.h"

namespace glimra {
namespace {

using testing_scenes::CopyShapes;
using testing_scenes::RandomScene;

// Silences the progress bars and status lines while in scope.
class QuietCout {
 public:
  QuietCout() : old_(std::cout.rdbuf(sink_.rdbuf())) {}
  ~QuietCout() { std::cout.rdbuf(old_); }

 private:
  std::ostringstream sink_;
  std::streambuf* old_;
};

TEST(BvhTest, QueriesOfEveryThreadAreCounted) {
  // The 1 x 1 worked example: the camera ray, the reflected ray (albedo[2]
  // of ivory is 0.15) and one shadow ray.
  Render render(1, 1, Vec3f::Zero(), {{Vec3f::Zero(), 1.5f}});
  ShapeList shapes;
  shapes.push_back(std::make_unique<Sphere>(Vec3f(0.0f, 0.0f, -16.0f),
                                            Presets()[Scene::ivory], 2.0f));
  const uint64_t before = SceneQueryCount();
  {
    QuietCout quiet;
    render.RenderSceneMultiThread(std::move(shapes));
  }
  EXPECT_EQ(SceneQueryCount() - before, 3u);
  EXPECT_EQ(render.frame_buffer.image(0, 0), 217);
}

// Renders with both searches and compares every byte.
void ExpectSamePicture(const ShapeList& shapes, const std::vector<Light>& lights,
                       bool checkerboard, int width, int height,
                       const Vec3f& camera = Vec3f::Zero()) {
  QuietCout quiet;
  Render plain(width, height, camera, lights);
  plain.show_checkerboard = checkerboard;
  plain.use_plain_search = true;
  plain.RenderSceneMultiThread(CopyShapes(shapes));
  EXPECT_FALSE(plain.bvh.BuiltFor(plain.shapes));

  Render fast(width, height, camera, lights);
  fast.show_checkerboard = checkerboard;
  fast.RenderSceneMultiThread(CopyShapes(shapes));
  ASSERT_TRUE(fast.bvh.BuiltFor(fast.shapes));

  const auto& a = plain.frame_buffer.image;
  const auto& b = fast.frame_buffer.image;
  ASSERT_EQ(a.size(), b.size());
  for (Eigen::Index i = 0; i < a.rows(); ++i) {
    for (Eigen::Index j = 0; j < a.cols(); ++j) {
      if (a(i, j) != b(i, j)) {
        FAIL() << "row " << i << " byte " << j << ": plain " << int{a(i, j)}
               << ", tree " << int{b(i, j)};
      }
    }
  }
}

TEST(BvhTest, RandomScenesRenderTheSameBytes) {
  for (uint32_t seed = 100; seed < 140; ++seed) {
    SCOPED_TRACE("scene seed " + std::to_string(seed));
    RandomScene r(seed);
    const ShapeList shapes = r.Shapes();
    const std::vector<Light> lights = r.Lights();
    // Odd sizes put a row and a column of camera rays exactly on the axes.
    const int width = r.Chance(0.5) ? 48 : 47;
    const int height = r.Chance(0.5) ? 36 : 35;
    ExpectSamePicture(shapes, lights, r.Chance(0.6), width, height);
    if (HasFailure()) break;
  }
}

// The scenes shipped in examples/, at a reduced size; they name their
// meshes relative to that folder.
TEST(BvhTest, ShippedScenesRenderTheSameBytes) {
  const std::filesystem::path before = std::filesystem::current_path();
  const float ambient = AmbientLight;
  std::filesystem::current_path(GLIMRA_SOURCE_DIR "/examples");
  // The showcase's glass and mirrors make the plain search slow: smaller.
  const std::pair<const char*, int> scenes[] = {{"example.textproto", 4},
                                                {"showcase.textproto", 8}};
  for (const auto& [name, shrink] : scenes) {
    SCOPED_TRACE(name);
    SceneLoader loader;
    {
      QuietCout quiet;
      LoadScene(loader, name);
    }
    ExpectSamePicture(loader.shapes, loader.lights, loader.show_checkerboard,
                      loader.width / shrink, loader.height / shrink);
  }
  std::filesystem::current_path(before);
  AmbientLight = ambient;
}

}  // namespace
}  // namespace glimra
