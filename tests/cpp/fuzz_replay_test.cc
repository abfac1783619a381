// Replays the committed fuzz seeds and every input the fuzzers once
// crashed on through the fuzz targets' own input handling and checks, so
// that the plain and sanitizer test runs keep them fixed without clang.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "fuzz_inputs.h"
#include "glimra/commands.h"

namespace glimra {
namespace {

namespace fs = std::filesystem;
using fuzz::Outcome;

const fs::path kFuzzDir = fs::path(GLIMRA_SOURCE_DIR) / "fuzz";

std::vector<fs::path> FilesIn(const fs::path& dir) {
  std::vector<fs::path> files;
  if (!fs::is_directory(dir)) return files;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.is_regular_file()) files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  return files;
}

std::string ReadBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

Outcome RunInput(Outcome (*target)(const uint8_t*, size_t),
            const std::string& bytes) {
  return target(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

std::map<std::string, Outcome> RunAll(Outcome (*target)(const uint8_t*, size_t),
                                      const std::string& name) {
  std::map<std::string, Outcome> outcomes;
  for (const char* kind : {"corpus", "regressions"}) {
    for (const auto& file : FilesIn(kFuzzDir / kind / name)) {
      SCOPED_TRACE(file.string());
      outcomes[std::string(kind) + "/" + file.filename().string()] =
          RunInput(target, ReadBytes(file));
    }
  }
  return outcomes;
}

// The seeds cover both ways out of the loader; a seed that silently turns
// into a refusal would leave the fuzzer starting from nothing.
TEST(FuzzReplay, SceneSeedsAndFindings) {
  const float ambient = CarriedAmbientLight();
  const auto outcomes = RunAll(&fuzz::RunSceneInput, "scene");
  ASSERT_GE(outcomes.size(), 5u);
  const std::map<std::string, Outcome> expected = {
      {"corpus/every_field.textproto", Outcome::kLoaded},
      {"corpus/minimal.textproto", Outcome::kLoaded},
      {"corpus/broken_syntax.textproto", Outcome::kLoaded},
      {"corpus/odd_numbers.textproto", Outcome::kLoaded},
      {"corpus/tree.textproto", Outcome::kLoaded},
      {"corpus/meshes.textproto", Outcome::kFailed},   // a missing mesh
      {"corpus/huge_size.textproto", Outcome::kFailed},  // negative height
      {"corpus/surfaces.textproto", Outcome::kLoaded},
      {"corpus/bad_surfaces.textproto", Outcome::kFailed},  // base == top
  };
  for (const auto& [name, outcome] : expected) {
    ASSERT_EQ(outcomes.count(name), 1u) << name;
    EXPECT_EQ(outcomes.at(name), outcome) << name;
  }
  EXPECT_EQ(CarriedAmbientLight(), ambient) << "the harness must restore it";
}

// The scene seeds through the parse comparison alone; its own findings
// would be kept with the scene target's.
TEST(FuzzReplay, SceneTextSeeds) {
  const auto outcomes = RunAll(&fuzz::RunSceneTextInput, "scene");
  const std::map<std::string, Outcome> expected = {
      {"corpus/every_field.textproto", Outcome::kLoaded},
      {"corpus/minimal.textproto", Outcome::kLoaded},
      {"corpus/broken_syntax.textproto", Outcome::kFailed},
      {"corpus/missing_fields.textproto", Outcome::kFailed},
  };
  for (const auto& [name, outcome] : expected) {
    ASSERT_EQ(outcomes.count(name), 1u) << name;
    EXPECT_EQ(outcomes.at(name), outcome) << name;
  }
}

TEST(FuzzReplay, ObjSeedsAndFindings) {
  const auto outcomes = RunAll(&fuzz::RunObjInput, "obj");
  ASSERT_GE(outcomes.size(), 5u);
  const std::map<std::string, Outcome> expected = {
      {"corpus/tri_quad.obj", Outcome::kLoaded},
      {"corpus/crlf.obj", Outcome::kLoaded},
      {"corpus/comments.obj", Outcome::kLoaded},
      {"corpus/bad_index.obj", Outcome::kFailed},
      {"corpus/short_vertex.obj", Outcome::kFailed},
  };
  for (const auto& [name, outcome] : expected) {
    ASSERT_EQ(outcomes.count(name), 1u) << name;
    EXPECT_EQ(outcomes.at(name), outcome) << name;
  }
}

// The scene harness must never let a fuzzed mesh path read outside its
// own folder: a device or a fifo would hang the fuzzer.
TEST(FuzzReplay, SceneHarnessDeclinesMeshPathsOutsideItsFolder) {
  auto scene_with_mesh = [](const std::string& fname) {
    return "width: 1 height: 1 saveFile: false obj { fname: \"" + fname +
           "\" }";
  };
  for (const char* fname :
       {"/dev/zero", "/proc/self/status", "../../../../../../dev/zero"}) {
    EXPECT_EQ(RunInput(&fuzz::RunSceneInput, scene_with_mesh(fname)),
              Outcome::kSkipped)
        << fname;
  }
  EXPECT_EQ(RunInput(&fuzz::RunSceneInput, scene_with_mesh("../obj/duck.obj")),
            Outcome::kLoaded);
  EXPECT_EQ(RunInput(&fuzz::RunSceneInput, scene_with_mesh("../obj/none.obj")),
            Outcome::kFailed);
}

}  // namespace
}  // namespace glimra
