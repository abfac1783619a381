/*
 * Checks how the problems of a scene are found, worded and thrown, and how a mistyped name is
 * matched to a known one. Scenes are written as text and parsed with required fields allowed to be
 * missing, so that a bad scene reaches the checks at all. SceneProblems collects what is wrong in
 * a fixed order, and LoadScene is held to the same order: its error must equal the first collected
 * problem. The status lines said before the throw show how far the load had come.
 */
#include "glimra/scene_check.h"

#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "glimra/scene_loader.h"
#include "glimra/suggest.h"

namespace glimra {
namespace {

Scene Parse(const std::string& text) {
  Scene scene;
  google::protobuf::TextFormat::Parser parser;
  // Without this a text that leaves out a required field, such as the missing width tested below,
  // would fail here instead of reaching the check.
  parser.AllowPartialMessage(true);
  EXPECT_TRUE(parser.ParseFromString(text, &scene)) << text;
  return scene;
}

TEST(SceneCheck, EveryProblemIsNamedByItsField) {
  // Lights and cylinders first in the text: the problems come in the order
  // of the checks, which LoadScene follows too.
  const Scene scene = Parse(R"(
    light { position { x: 0 y: 5 z: 0 } intensity: 1 }
    light { position { x: 0 y: 5 z: 0 } intensity: 1 radius: -1 shadow_samples: 0 }
    light { position { x: 0 y: 5 z: 0 } intensity: 1 spot { cone_degrees: 200 } }
    cylinder { base { y: 0 } top { y: 1 } radius: 1 }
    cylinder { base { y: 0 } top { y: 1 } radius: -1 }
    width: 4 height: 3 samples_per_pixel: 0
    camera { fov_degrees: 180 }
    obj { fname: "a.obj" scale: 0 }
    obj { fname: "b.obj" }
    obj { fname: "c.obj" rotation { x: inf } }
  )");
  const std::vector<std::string> problems = SceneProblems(scene);
  ASSERT_EQ(problems.size(), 7u);
  // Searching backwards from position 0 can match only at the start, so this is a prefix test; the
  // rest of the message is left open.
  EXPECT_EQ(problems[0].rfind("camera.fov_degrees is 180", 0), 0u) << problems[0];
  EXPECT_EQ(problems[1], "samples_per_pixel is 0: it must be from 1 to 1024");
  // The index counts entries within their own kind, good ones included: obj[1] has no problem, so
  // the list goes from obj[0] straight to obj[2].
  EXPECT_EQ(problems[2].rfind("obj[0] (\"a.obj\"): scale is 0", 0), 0u);
  EXPECT_EQ(problems[3].rfind("obj[2] (\"c.obj\"): rotation", 0), 0u);
  EXPECT_EQ(problems[4],
            "cylinder[1].radius is -1: it must be a finite number above 0");
  // One problem per light: its first bad field.
  EXPECT_EQ(problems[5],
            "light[1].radius is -1: it must be a finite number, 0 (a point) "
            "or more");
  EXPECT_EQ(problems[6],
            "light[2].spot.cone_degrees is 200: the half angle of the beam "
            "must be from 0 to less than 180 degrees");
  // The lights are checked last, so LightProblems alone gives the tail of the full list, here
  // entries 5 and 6.
  EXPECT_EQ(LightProblems(scene),
            std::vector<std::string>(problems.begin() + 5, problems.end()));
  // A scene with just a size has no problem: camera, samples and shapes may all be left out.
  EXPECT_TRUE(SceneProblems(Parse("width: 1 height: 1")).empty());
}

TEST(SceneCheck, SizeProblems) {
  struct Case {
    const char* text;
    const char* problem;  // "" for none
  };
  // A row takes 3 bytes a pixel: 715827882 * 3 = 2147483646 still fits under 2147483647, while one
  // pixel more gives 2147483649 and does not. A size of 0 passes although a missing one is a
  // problem, so the check must look at presence and not just at the value.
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
      // Two missing or two negative sizes still make one problem. The assertion ends the test on
      // an empty list, which the next line would index out of range.
      ASSERT_EQ(problems.size(), 1u) << c.text;
      EXPECT_EQ(problems[0], c.problem);
    }
  }
}

TEST(SceneCheck, ProblemsAreThrownTogetherUnderTheName) {
  // An empty list must return normally, so a caller can pass on whatever the checks gave.
  EXPECT_NO_THROW(ThrowProblems("s.textproto", {}));
  try {
    ThrowProblems("s.textproto", {"a is 1", "b is 2"});
    ADD_FAILURE();
  } catch (const std::invalid_argument& e) {
    // The name is repeated before each problem and a newline stands only between them, with none
    // at the end.
    EXPECT_STREQ(e.what(), "s.textproto: a is 1\ns.textproto: b is 2");
  }
}

// Loads the scene, returning the status lines said and the error thrown.
std::pair<std::string, std::string> LoadFailure(const Scene& scene) {
  std::string said;
  LoadOptions options;
  // The lines are gathered while LoadScene runs, so they are still at hand when it throws.
  options.status = [&said](const char* line) { said += std::string(line) + "\n"; };
  try {
    LoadScene(scene, options);
  } catch (const std::runtime_error& e) {
    return {said, e.what()};
  }
  ADD_FAILURE() << "loaded";
  return {said, ""};
}

TEST(SceneCheck, LoadStopsAtTheFirstProblem) {
  // What the module has always raised: the first problem alone, before any
  // file is read (the meshes named do not exist), a light's only once the
  // lights are announced.
  struct Case {
    const char* text;
    const char* said;
  };
  // In the second case the flat cylinder, base and top both at y 0, stops the load before the
  // lights are announced, although a light is bad too. In the third only lights are bad, so that
  // line is said first.
  const Case cases[] = {
      {"samples_per_pixel: 0 obj { fname: \"a.obj\" scale: 0 }",
       "Loading scene config\n"},
      {"obj { fname: \"a.obj\" } "
       "cylinder { base { y: 0 } top { y: 0 } radius: 1 } "
       "light { position { y: 5 } intensity: 1 shadow_samples: 0 }",
       "Loading scene config\n"},
      {"obj { fname: \"a.obj\" } "
       "light { position { y: 5 } intensity: 1 shadow_samples: 0 } "
       "light { position { y: 5 } intensity: 1 radius: nan }",
       "Loading scene config\nLoading lights\n"},
  };
  for (const Case& c : cases) {
    const Scene scene = Parse(std::string("width: 1 height: 1 ") + c.text);
    // Two problems in each scene give the comparison with front() its force: an error that joined
    // them, or named the second, would differ.
    ASSERT_EQ(SceneProblems(scene).size(), 2u) << c.text;
    const auto [said, error] = LoadFailure(scene);
    EXPECT_EQ(said, c.said) << c.text;
    EXPECT_EQ(error, SceneProblems(scene).front()) << c.text;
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
  // The candidates include custom_material_enabled ahead of custom_material, so "custom_materal"
  // shows that the nearer name wins over an earlier one. A single letter is too far from them all,
  // even from "radius", which starts with it.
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
  // With no candidates the answer is the same empty string as for nothing close.
  EXPECT_EQ(ClosestName("x", {}), "");
}

}  // namespace
}  // namespace glimra
