#include "glimra/scene_check.h"

#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "glimra/scene_loader.h"
#include "glimra/suggest.h"

namespace glimra {
namespace {

Scene Parse(const std::string& text) {
  Scene scene;
  google::protobuf::TextFormat::Parser parser;
  parser.AllowPartialMessage(true);
  EXPECT_TRUE(parser.ParseFromString(text, &scene)) << text;
  return scene;
}

TEST(SceneCheck, EveryProblemIsNamedByItsField) {
  const Scene scene = Parse(R"(
    width: 4 height: 3 samples_per_pixel: 0
    camera { fov_degrees: 180 }
    obj { fname: "a.obj" scale: 0 }
    obj { fname: "b.obj" }
    obj { fname: "c.obj" rotation { x: inf } }
  )");
  const std::vector<std::string> problems = SceneProblems(scene);
  ASSERT_EQ(problems.size(), 4u);
  EXPECT_EQ(problems[0].rfind("camera.fov_degrees is 180", 0), 0u) << problems[0];
  EXPECT_EQ(problems[1], "samples_per_pixel is 0: it must be from 1 to 1024");
  EXPECT_EQ(problems[2].rfind("obj[0] (\"a.obj\"): scale is 0", 0), 0u);
  EXPECT_EQ(problems[3].rfind("obj[2] (\"c.obj\"): rotation", 0), 0u);
  EXPECT_TRUE(SceneProblems(Parse("width: 1 height: 1")).empty());
}

TEST(SceneCheck, SizeProblems) {
  struct Case {
    const char* text;
    const char* problem;  // "" for none
  };
  const Case cases[] = {
      {"width: 1 height: 1", ""},
      {"width: 0 height: 0", ""},
      {"width: 715827882 height: 1", ""},
      {"height: 2", "width is missing: the picture's size in pixels must be given"},
      {"", "width and height are missing: the picture's size in pixels must be given"},
      {"width: -1 height: 2", "width and height are -1x2: a picture's size cannot be negative"},
      {"width: 715827883 height: 1",
       "width is 715827883: too wide, a row of 2147483649 bytes does not fit in a 32-bit count"},
  };
  for (const Case& c : cases) {
    const std::vector<std::string> problems = SizeProblems(Parse(c.text));
    if (*c.problem == '\0') {
      EXPECT_TRUE(problems.empty()) << c.text;
    } else {
      ASSERT_EQ(problems.size(), 1u) << c.text;
      EXPECT_EQ(problems[0], c.problem);
    }
  }
}

TEST(SceneCheck, ProblemsAreThrownTogetherUnderTheName) {
  EXPECT_NO_THROW(ThrowProblems("s.textproto", {}));
  try {
    ThrowProblems("s.textproto", {"a is 1", "b is 2"});
    ADD_FAILURE();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "s.textproto: a is 1\ns.textproto: b is 2");
  }
}

TEST(SceneCheck, LoadStopsAtTheFirstProblem) {
  // What the module has always raised: the first problem alone.
  const Scene scene = Parse("width: 1 height: 1 samples_per_pixel: 0 "
                            "obj { fname: \"a.obj\" scale: 0 }");
  ASSERT_EQ(SceneProblems(scene).size(), 2u);
  try {
    LoadScene(scene, LoadOptions{});
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(e.what(), SceneProblems(scene).front());
  }
}

TEST(Suggest, ClosestName) {
  const std::vector<std::string> fields = {"position", "radius", "material",
                                           "custom_material_enabled",
                                           "custom_material"};
  struct Case {
    const char* typed;
    const char* expected;
  };
  const Case cases[] = {
      {"matrial", "material"},      // one letter left out
      {"materail", "material"},     // two neighbours swapped
      {"Radius", "radius"},         // letter case
      {"raduis", "radius"},
      {"postion", "position"},
      {"custom_materal", "custom_material"},
      {"colour", ""},               // nothing close
      {"r", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ClosestName(c.typed, fields), c.expected) << c.typed;
  }
  EXPECT_EQ(ClosestName("glas", {"ivory", "mirror", "glass"}), "glass");
  EXPECT_EQ(ClosestName("x", {}), "");
}

}  // namespace
}  // namespace glimra
