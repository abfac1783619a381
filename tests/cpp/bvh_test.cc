// Whole pictures rendered through the tree must have the bytes of those
// rendered by testing every shape: random scenes and the shipped ones. And
// every query of every worker reaches the search.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "glimra/file_io.h"
#include "glimra/render.h"
#include "glimra/scene_loader.h"
#include "glimra/search.h"
#include "random_scene.h"

namespace glimra {
namespace {

using testing_scenes::CopyShapes;
using testing_scenes::RandomScene;

// Passes every question on to the tree and counts the rays asked about.
class CountingSearch : public Search {
 public:
  explicit CountingSearch(std::unique_ptr<Search> inner)
      : inner_(std::move(inner)) {}
  Bounds GetBounds() const override { return inner_->GetBounds(); }
  bool Nearest(const Vec3f& orig, const Vec3f& dir, float limit, float& dist,
               uint32_t& index) const override {
    ++queries;
    return inner_->Nearest(orig, dir, limit, dist, index);
  }
  bool NearestOrAnyWithin(const Vec3f& orig, const Vec3f& dir,
                          float limit, float within, float& dist,
                          uint32_t& index) const override {
    ++queries;
    return inner_->NearestOrAnyWithin(orig, dir, limit, within, dist, index);
  }
  bool NeedsSurface(uint32_t index) const override {
    return inner_->NeedsSurface(index);
  }
  Vec3f ShadingNormal(const SurfaceHit& hit,
                      const Vec3f& point) const override {
    return inner_->ShadingNormal(hit, point);
  }
  const Material& ShapeMaterial(uint32_t index) const override {
    return inner_->ShapeMaterial(index);
  }
  const Shape& GetShape(uint32_t index) const override {
    return inner_->GetShape(index);
  }
  size_t size() const override { return inner_->size(); }
  mutable std::atomic<uint64_t> queries{0};

 private:
  std::unique_ptr<Search> inner_;
};

TEST(BvhTest, QueriesOfEveryThreadReachTheSearch) {
  // The 1 x 1 worked example: the camera ray, the reflected ray (albedo[2]
  // of ivory is 0.15) and one shadow ray.
  ShapeList shapes;
  shapes.push_back(std::make_unique<Sphere>(Vec3f(0.0f, 0.0f, -16.0f),
                                            Presets()[Scene::ivory], 2.0f));
  CountingSearch search(
      MakeTreeSearch(std::move(shapes), Vec3f::Zero(), false, 1));
  RenderSettings settings;
  settings.width = 1;
  settings.height = 1;
  settings.lights = {{Vec3f::Zero(), 1.5f}};
  uint8_t pixel[3];
  RenderOptions options;
  options.threads = 2;
  RenderPixels(settings, search, options, pixel);
  EXPECT_EQ(search.queries.load(), 3u);
  EXPECT_EQ(pixel[0], 217);
}

// Renders with both searches and compares every byte.
void ExpectSamePicture(const ShapeList& shapes, const std::vector<Light>& lights,
                       bool checkerboard, int width, int height,
                       float ambient = 0.05f) {
  std::vector<uint8_t> pictures[2];
  const SearchKind kinds[2] = {SearchKind::kPlain, SearchKind::kTree};
  for (int k = 0; k < 2; ++k) {
    LoadedScene scene;
    scene.settings.width = width;
    scene.settings.height = height;
    scene.settings.lights = lights;
    scene.settings.show_checkerboard = checkerboard;
    scene.settings.ambient_light = ambient;
    scene.shapes = CopyShapes(shapes);
    pictures[k].resize(static_cast<size_t>(width) * height * 3);
    RenderOptions options;
    options.search = kinds[k];
    RenderPixels(std::move(scene), options, pictures[k].data());
  }
  const auto& a = pictures[0];
  const auto& b = pictures[1];
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i] != b[i]) {
      FAIL() << "row " << i / (width * 3) << " byte " << i % (width * 3)
             << ": plain " << int{a[i]} << ", tree " << int{b[i]};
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
  const std::filesystem::path examples = GLIMRA_SOURCE_DIR "/examples";
  // The showcase's glass and mirrors make the plain search slow: smaller.
  const std::pair<const char*, int> scenes[] = {{"example.textproto", 4},
                                                {"showcase.textproto", 8}};
  for (const auto& [name, shrink] : scenes) {
    SCOPED_TRACE(name);
    Scene scene;
    ParseSceneLenient(
        ReadWholeFile((examples / name).string(), InputKind::kScene), &scene);
    LoadOptions options;
    options.base_dir = examples.string();
    options.ambient_light =
        scene.has_ambient_light() ? scene.ambient_light() : 0.05f;
    const LoadedScene loaded = LoadScene(scene, options);
    ExpectSamePicture(loaded.shapes, loaded.settings.lights,
                      loaded.settings.show_checkerboard,
                      loaded.settings.width / shrink,
                      loaded.settings.height / shrink,
                      loaded.settings.ambient_light);
  }
}

}  // namespace
}  // namespace glimra
