// The commands: the carried ambient level, the path checks, the example.
#include "glimra/commands.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <stdexcept>

#include "glimra/scene_loader.h"
#include "test_files.h"

namespace glimra {
namespace {

std::string Slurp(const std::string& path) {
  // A file that can't be opened gives an empty string, not an exception.
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Puts the carried level back, and keeps the commands' output off the log.
class Commands : public testing::Test {
 protected:
  void SetUp() override {
    saved_ = CarriedAmbientLight();
    // A known starting level keeps a test's result independent of the tests run before it.
    SetCarriedAmbientLight(0.05f);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
  }
  void TearDown() override {
    // Fetching the text also ends the capture. GoogleTest allows one capture per stream at a time,
    // so the next SetUp could not start its own without this.
    testing::internal::GetCapturedStdout();
    testing::internal::GetCapturedStderr();
    SetCarriedAmbientLight(saved_);
  }

  // Renders text as a scene whose picture is name; returns the PNG bytes.
  std::string Render(const std::string& text, const std::string& name) {
    const std::string picture = dir_.Path(name);
    // The picture's path is written into the scene itself, so the file read back below is the one
    // the scene names. An exception from RenderScene passes straight to the caller.
    RenderScene(dir_.Write(name + ".textproto",
                           text + " saveFile: true fname: \"" + picture + "\"")
                    .c_str());
    return Slurp(picture);
  }

  ScratchDir dir_;
  float saved_ = 0.05f;
};

// Leaves ambient_light out, so the picture depends on the carried level.
constexpr char kSphere[] =
    "width: 8 height: 6 show_elapsed_time: false "
    "sphere { position { x: 0 y: 0 z: -4 } radius: 1.5 }";

TEST_F(Commands, AScenesAmbientLevelCarriesOverToTheNext) {
  const std::string usual = Render(kSphere, "usual.png");
  const std::string bright =
      Render(std::string(kSphere) + " ambient_light: 0.5", "bright.png");
  // Shows that the level changes the bytes at all; otherwise the equalities below would prove
  // nothing.
  EXPECT_NE(usual, bright);
  EXPECT_EQ(CarriedAmbientLight(), 0.5f);
  // Without ambient_light of its own, the next scene renders at 0.5.
  EXPECT_EQ(Render(kSphere, "after.png"), bright);
  SetCarriedAmbientLight(0.05f);
  EXPECT_EQ(Render(kSphere, "reset.png"), usual);
}

TEST_F(Commands, TheLevelIsSetOnceParsedEvenIfLoadingThenFails) {
  // The text parses, but its mesh does not exist, so the exception comes after 0.3 has replaced
  // the 0.05 from SetUp.
  EXPECT_THROW(Render(std::string(kSphere) +
                          " ambient_light: 0.3 obj { fname: \"missing.obj\" }",
                      "never.png"),
               std::runtime_error);
  EXPECT_EQ(CarriedAmbientLight(), 0.3f);
}

TEST_F(Commands, TheExampleWritesTheCarriedLevel) {
  // 0.25 differs from SetUp's level and is exact in binary, so it can be compared with == after
  // the trip through text.
  SetCarriedAmbientLight(0.25f);
  const std::string path = dir_.Path("example.textproto");
  GenerateExample(path.c_str());
  const std::string text = Slurp(path);
  const Scene scene = ParseSceneText(text, path);
  EXPECT_EQ(scene.ambient_light(), 0.25f);
  EXPECT_EQ(scene.sphere_size(), 3);
  EXPECT_TRUE(scene.sphere(2).custom_material_enabled());
  EXPECT_EQ(scene.sphere(2).custom_material().color().b(), 220);
  // With a start position of 0, rfind can match only at the very beginning, which makes this a
  // prefix check.
  EXPECT_EQ(text.rfind("# proto-file: ./../proto/scene.proto \n", 0), 0u);
}

TEST_F(Commands, ANullPathNamesTheCommand) {
  const std::pair<void (*)(const char*), const char*> commands[] = {
      {[](const char* p) { RenderScene(p); }, "RenderScene"},
      {&GenerateExample, "GenerateExample"},
      {&GenerateTemplate, "GenerateTemplate"},
      {&GenerateTemplateNoComment, "GenerateTemplateNoComment"},
  };
  for (const auto& [command, name] : commands) {
    try {
      // Reaching the next line means that nothing was thrown.
      command(nullptr);
      ADD_FAILURE() << name;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()),
                std::string(name) + ": the path is None; pass a file path");
    }
  }
}

}  // namespace
}  // namespace glimra
