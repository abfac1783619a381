#include "glimra/scene_loader.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "test_files.h"

namespace glimra {
namespace {

class SceneLoading : public testing::Test {
 protected:
  void SetUp() override { saved_ambient_ = AmbientLight; }
  void TearDown() override { AmbientLight = saved_ambient_; }

  // Loads text as a scene file; returns what was printed on stdout.
  std::string Load(SceneLoader& loader, const std::string& text) {
    const std::string path = dir_.Write("scene.textproto", text);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    try {
      LoadScene(loader, path);
    } catch (...) {
      stdout_ = testing::internal::GetCapturedStdout();
      stderr_ = testing::internal::GetCapturedStderr();
      throw;
    }
    stdout_ = testing::internal::GetCapturedStdout();
    stderr_ = testing::internal::GetCapturedStderr();
    return stdout_;
  }

  ScratchDir dir_;
  std::string stdout_, stderr_;
  float saved_ambient_;
};

constexpr char kLoadingLines[] =
    "Loading proto file\nLoading scene config\nLoading lights\n"
    "Loading spheres\nLoading triangles\nLoading rectangles\n"
    "Loading .obj files\n";

TEST_F(SceneLoading, ShapeOrderAndMeshCopies) {
  const std::string mesh = dir_.Write(
      "m.obj", "v 0 0 0\nv 1 0 0\nv 0 1 0\nv 1 1 0\n"
               "f 1 2 3 4\nf 1 2 3\nf 2 3 4\n");
  SceneLoader loader;
  const std::string out = Load(loader, R"(
    width: 8 height: 6 saveFile: false
    obj { fname: ")" + mesh + R"(" translation { x: 0 y: 0 z: -5 } material: glass }
    rectangle { p0 { x: 0 y: 0 z: 0 } p1 { x: 1 y: 0 z: 0 }
                p2 { x: 1 y: 1 z: 0 } p3 { x: 0 y: 1 z: 0 } }
    triangle { p0 { x: 0 y: 0 z: 0 } p1 { x: 1 y: 0 z: 0 } p2 { x: 0 y: 1 z: 0 } }
    sphere { position { x: 0 y: 0 z: -3 } radius: 1 material: mirror }
    obj { fname: ")" + mesh + R"(" }
  )");
  EXPECT_EQ(out, kLoadingLines);
  EXPECT_EQ(stderr_, "");
  std::vector<int> types;
  for (const auto& s : loader.shapes) types.push_back(s->GetType());
  EXPECT_EQ(types, (std::vector<int>{0, 1, 2, 1, 1, 2, 1, 1, 2}));
  // Each obj entry brings its own translation and material.
  EXPECT_EQ(loader.shapes[3]->position, Vec3f(0, 0, -5));
  EXPECT_EQ(loader.shapes[3]->material, PresetMaterial(Scene::glass));
  EXPECT_EQ(loader.shapes[6]->position, Vec3f(0, 0, 0));
  EXPECT_EQ(loader.shapes[6]->material, PresetMaterial(Scene::ivory));
  EXPECT_EQ(loader.shapes[0]->material, PresetMaterial(Scene::mirror));
  EXPECT_EQ(loader.width, 8);
  EXPECT_EQ(loader.height, 6);
}

TEST_F(SceneLoading, SettingsLightsAndAmbient) {
  AmbientLight = 0.05f;
  SceneLoader loader;
  Load(loader, R"(
    width: 4 height: 2 saveFile: true show_checkerboard: true
    show_elapsed_time: false ambient_light: 0.5
    background_color { r: 255 g: 0 b: 51 }
    light { position { x: 1 y: 2 z: 3 } intensity: 0.7 }
    light { position { x: -1 y: -2 z: -3 } intensity: 2 }
  )");
  EXPECT_TRUE(loader.show_checkerboard);
  EXPECT_FALSE(loader.show_elapsed_time);
  EXPECT_EQ(loader.background_color, Vec3f(1, 0, 0.2f));
  EXPECT_EQ(AmbientLight, 0.5f);
  ASSERT_EQ(loader.lights.size(), 2u);
  EXPECT_EQ(loader.lights[1].position, Vec3f(-1, -2, -3));
  EXPECT_EQ(loader.lights[0].intensity, 0.7f);

  // A later scene without ambient_light leaves the level as it was.
  SceneLoader next;
  Load(next, "width: 1 height: 1 saveFile: false");
  EXPECT_EQ(AmbientLight, 0.5f);
  EXPECT_FALSE(next.config.has_background_color());
}

TEST_F(SceneLoading, ParseFailureCarriesOn) {
  SceneLoader loader;
  const std::string out = Load(loader, R"(
    width: 7
    sphere { position { x: 0 y: 0 z: -3 } radius: 1 }
    sphere { position { x: 0 y: 0 } radius: 1 }
  )");
  EXPECT_EQ(out, kLoadingLines);
  EXPECT_NE(stderr_.find("Failed to parse scene\n"), std::string::npos);
  EXPECT_EQ(loader.width, 7);
  EXPECT_TRUE(loader.config.savefile());  // required but absent: default
  EXPECT_EQ(loader.shapes.size(), 2u);    // what was read stays

  SceneLoader broken;
  Load(broken, "width: 3\nheight: 2\nsphere { radius: oops }\nheight: 9\n");
  EXPECT_NE(stderr_.find("Failed to parse scene"), std::string::npos);
  EXPECT_EQ(broken.width, 3);
  EXPECT_EQ(broken.height, 2);  // fields after the error are not read
}

TEST_F(SceneLoading, Errors) {
  SceneLoader loader;
  const std::string missing = dir_.Path("nope.textproto");
  testing::internal::CaptureStdout();
  try {
    LoadScene(loader, missing);
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "Cannot open scene file " + missing +
                                         ": No such file or directory");
  }
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Loading proto file\n");

  SceneLoader with_mesh;
  try {
    Load(with_mesh, R"(width: 1 height: 1 saveFile: false
                       obj { fname: "no-such-mesh.obj" })");
    ADD_FAILURE();
  } catch (const std::logic_error& e) {
    EXPECT_EQ(std::string(e.what()).rfind("Failed to open the .obj file", 0), 0u);
  }
  EXPECT_EQ(stdout_, kLoadingLines);
  EXPECT_THROW(RenderScene(nullptr), std::runtime_error);
}

}  // namespace
}  // namespace glimra
