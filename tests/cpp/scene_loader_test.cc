/*
 * Follows a scene from its text to the shapes, object ids and settings that the render takes, and
 * checks the errors on the way. The loading tests go through Load, which parses leniently, hands
 * the message to LoadScene and gathers the status lines; exceptions from LoadScene pass straight
 * through to the test. The parsing tests compare the two parsers: the lenient one returns false
 * and keeps what it read, the strict one throws an error with a line and column.
 */
#include "glimra/scene_loader.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <stdexcept>

#include "test_files.h"

namespace glimra {
namespace {

// Loads a scene text the way the commands do, collecting the status lines.
struct Loaded {
  LoadedScene scene;
  std::string status;
};

// The options are taken by value because the status callback is replaced here; one set by the test
// would be lost.
Loaded Load(const std::string& text, LoadOptions options = {}) {
  Scene scene;
  EXPECT_TRUE(ParseSceneLenient(text, &scene)) << text;
  Loaded out;
  // Holds a reference to the local result, which is sound because the callback is used only while
  // LoadScene runs below.
  options.status = [&out](const char* line) {
    out.status += line;
    out.status += "\n";
  };
  out.scene = LoadScene(scene, options);
  return out;
}

// The stages are announced whether or not the scene has anything for them: the first test below
// has no light, yet "Loading lights" is expected.
constexpr char kLoadingLines[] =
    "Loading scene config\nLoading lights\n"
    "Loading spheres\nLoading triangles\nLoading rectangles\n"
    "Loading .obj files\n";

TEST(SceneLoading, ShapeOrderAndMeshCopies) {
  ScratchDir dir;
  // The faces are a quad and then two triangles, the reverse of the order in which their shapes
  // are expected.
  const std::string mesh = dir.Write(
      "m.obj", "v 0 0 0\nv 1 0 0\nv 0 1 0\nv 1 1 0\n"
               "f 1 2 3 4\nf 1 2 3\nf 2 3 4\n");
  const Loaded loaded = Load(R"(
    width: 8 height: 6 saveFile: false
    obj { fname: ")" + mesh + R"(" translation { x: 0 y: 0 z: -5 } material: glass }
    rectangle { p0 { x: 0 y: 0 z: 0 } p1 { x: 1 y: 0 z: 0 }
                p2 { x: 1 y: 1 z: 0 } p3 { x: 0 y: 1 z: 0 } }
    triangle { p0 { x: 0 y: 0 z: 0 } p1 { x: 1 y: 0 z: 0 } p2 { x: 0 y: 1 z: 0 } }
    sphere { position { x: 0 y: 0 z: -3 } radius: 1 material: mirror }
    obj { fname: ")" + mesh + R"(" }
  )");
  EXPECT_EQ(loaded.status, kLoadingLines);
  const ShapeList& shapes = loaded.scene.shapes;
  std::vector<ShapeKind> kinds;
  for (const auto& s : shapes) kinds.push_back(s->kind);
  constexpr ShapeKind S = ShapeKind::kSphere, T = ShapeKind::kTriangle,
                      R = ShapeKind::kRectangle;
  // Order goes by kind, not by place in the text, where an obj entry comes first and the sphere
  // fourth. After the sphere, triangle and rectangle come the obj entries in turn, each with its
  // two triangles before its rectangle.
  EXPECT_EQ(kinds, (std::vector<ShapeKind>{S, T, R, T, T, R, T, T, R}));
  // One object each for the sphere, triangle and rectangle, one for all
  // the faces of each obj entry.
  std::vector<int32_t> ids;
  // Shapes 3 to 5 come from the first obj entry and share id 3, shapes 6 to 8 from the second and
  // share id 4, although both entries read the same mesh file.
  for (uint32_t i = 0; i < shapes.size(); ++i) {
    ids.push_back(loaded.scene.object_ids.Of(i));
  }
  EXPECT_EQ(ids, (std::vector<int32_t>{0, 1, 2, 3, 3, 3, 4, 4, 4}));
  // Each obj entry brings its own translation and material.
  EXPECT_EQ(shapes[3]->position, Vec3f(0, 0, -5));
  EXPECT_EQ(shapes[3]->material, PresetMaterial(Scene::glass));
  // The second entry gives neither translation nor material, so it stays at the origin and gets
  // ivory; nothing carries over from the first.
  EXPECT_EQ(shapes[6]->position, Vec3f(0, 0, 0));
  EXPECT_EQ(shapes[6]->material, PresetMaterial(Scene::ivory));
  EXPECT_EQ(shapes[0]->material, PresetMaterial(Scene::mirror));
  EXPECT_EQ(loaded.scene.settings.width, 8);
  EXPECT_EQ(loaded.scene.settings.height, 6);
}

TEST(SceneLoading, SettingsAndLights) {
  LoadOptions options;
  options.ambient_light = 0.25f;  // the caller's level, whatever the scene says
  const Loaded loaded = Load(R"(
    width: 4 height: 2 saveFile: true show_checkerboard: true
    show_elapsed_time: false ambient_light: 0.5
    background_color { r: 255 g: 0 b: 51 }
    light { position { x: 1 y: 2 z: 3 } intensity: 0.7 }
    light { position { x: -1 y: -2 z: -3 } intensity: 2 }
  )", options);
  const RenderSettings& s = loaded.scene.settings;
  EXPECT_TRUE(s.show_checkerboard);
  // Colours are given from 0 to 255 and stored from 0 to 1: 51 / 255 = 0.2.
  EXPECT_EQ(s.background_color, Vec3f(1, 0, 0.2f));
  EXPECT_EQ(s.ambient_light, 0.25f);
  ASSERT_EQ(s.lights.size(), 2u);
  EXPECT_EQ(s.lights[1].position, Vec3f(-1, -2, -3));
  EXPECT_EQ(s.lights[0].intensity, 0.7f);

  // Without a background colour or lights: the render's defaults.
  const Loaded plain = Load("width: 1 height: 1 saveFile: false");
  EXPECT_EQ(plain.scene.settings.background_color,
            RenderSettings().background_color);
  EXPECT_TRUE(plain.scene.settings.lights.empty());
  // Neither the scene nor the options set a level here, so this is the default of LoadOptions.
  EXPECT_EQ(plain.scene.settings.ambient_light, 0.05f);
}

TEST(SceneLoading, MeshPathsResolveAgainstTheBaseFolder) {
  ScratchDir dir;
  dir.Write("tri.obj", "v 0 0 -2\nv 1 0 -2\nv 0 1 -2\nf 1 2 3\n");
  struct Case {
    std::string fname, base_dir, opened;
  };
  const std::string folder = dir.Path("");
  // The same folder without its last character, the slash, to show that the join adds one only
  // where it is lacking.
  const std::string folder_no_slash = folder.substr(0, folder.size() - 1);
  const Case cases[] = {
      {"tri.obj", folder, folder + "tri.obj"},
      {"tri.obj", folder_no_slash, folder_no_slash + "/tri.obj"},
      {dir.Path("tri.obj"), "/nowhere", dir.Path("tri.obj")},  // absolute
      {"tri.obj", "", "tri.obj"},
      {"", folder, ""},  // empty stays empty: the entry's error
  };
  // An absolute name ignores the base folder, and an empty base folder leaves the name as it is.
  for (const Case& c : cases) {
    EXPECT_EQ(MeshPath(c.fname, c.base_dir), c.opened) << c.fname;
  }
  LoadOptions options;
  options.base_dir = folder_no_slash;
  const Loaded loaded = Load(
      R"(width: 1 height: 1 saveFile: false obj { fname: "tri.obj" })", options);
  // The mesh has one face, so one shape proves that the relative name was found through base_dir.
  EXPECT_EQ(loaded.scene.shapes.size(), 1u);
}

TEST(SceneLoading, MeshErrorsNameTheFileAsOneKindOfError) {
  ScratchDir dir;
  LoadOptions options;
  options.base_dir = dir.Path("");
  try {
    Load(R"(width: 1 height: 1 saveFile: false
            obj { fname: "no-such-mesh.obj" })", options);
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    // The message holds the resolved path, not the name written in the scene, followed by the
    // system's text for the failure.
    EXPECT_EQ(std::string(e.what()), "Failed to open the .obj file: " +
                                         dir.Path("no-such-mesh.obj") +
                                         ": No such file or directory");
  }
}

TEST(SceneLoading, CancelStopsALoadingMesh) {
  // A FIFO that no one ever writes: without the check the read would wait
  // forever.
  ScratchDir dir;
  const std::string fifo = dir.Path("never.obj");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  int asked = 0;
  LoadOptions options;
  // Says stop on the third call only. A loader that asked just once or twice would go on waiting,
  // so the check has to be repeated while the read is blocked.
  options.cancel = [&] { return ++asked == 3; };
  EXPECT_THROW(Load(R"(width: 1 height: 1 saveFile: false obj { fname: ")" +
                        fifo + R"(" })",
                    options),
               RenderCancelled);
  // Exactly three: once told to stop, the loader must not ask again.
  EXPECT_EQ(asked, 3);
}

TEST(SceneParsing, LenientParseKeepsWhatWasRead) {
  Scene scene;
  EXPECT_FALSE(ParseSceneLenient(R"(
    width: 7
    sphere { position { x: 0 y: 0 z: -3 } radius: 1 }
    sphere { position { x: 0 y: 0 } radius: 1 }
  )", &scene));
  EXPECT_EQ(scene.width(), 7);
  EXPECT_TRUE(scene.savefile());  // required but absent: default
  EXPECT_EQ(scene.sphere_size(), 2);  // what was read stays

  Scene broken;
  EXPECT_FALSE(ParseSceneLenient(
      "width: 3\nheight: 2\nsphere { radius: oops }\nheight: 9\n", &broken));
  EXPECT_EQ(broken.width(), 3);
  EXPECT_EQ(broken.height(), 2);  // fields after the error are not read
}

TEST(SceneParsing, StrictParseErrorsNameTheLineAndColumn) {
  struct Case {
    std::string text;
    int line, column;
    std::string message;
  };
  // Columns count from 1 and point at the token where the parser noticed the error. For an unknown
  // field that is the colon after the name: "colour" fills columns 1 to 6, so the error is at 7. A
  // tab moves on to the next multiple of 8, which puts "light" at column 9 and the end of "\tlight
  // {" at 16. Missing required fields are reported at the end of the text, so the 20 characters of
  // the sphere line give column 21.
  const Case cases[] = {
      {"width: 3\nheight: 2\nsphere { radius: oops }\n", 3, 18,
       "Expected double, got: oops"},
      {"width: 3\nheight: 2\nsaveFile: true\ncolour: 4\n", 4, 7,
       "Message type \"glimra.Scene\" has no field named \"colour\"."},
      {"width: 3 height: 2 saveFile: true\n\tlight {", 2, 16,
       "Expected identifier, got: "},
      {"width: 3\n", 2, 1, "required fields missing: height"},
      {"sphere { radius: 2 }", 1, 21, "required fields missing: width, height"},
      {"width: 1 height: 1\nsphere { matrial: glass }", 2, 17,
       "Message type \"glimra.Scene.Sphere\" has no field named \"matrial\"; "
       "did you mean \"material\"?"},
      {"width: 1 height: 1 savefile: true", 1, 28,
       "Message type \"glimra.Scene\" has no field named \"savefile\"; "
       "did you mean \"saveFile\"?"},
      {"width: 1 height: 1 sphere { material: glas }", 1, 44,
       "Unknown enumeration value of \"glas\" for field \"material\"; did you "
       "mean \"glass\"? The presets are: ivory, red_rubber, green_rubber, "
       "blue_rubber, orange_rubber, pink_rubber, red_plastic, black_plastic, "
       "mirror, glass, chessboard."},
      {"width: 1 height: 1 zzz: 1", 1, 23,
       "Message type \"glimra.Scene\" has no field named \"zzz\"."},
      // Not UTF-8: the first bad byte, wherever it is (here in a comment).
      {"width: 1\nheight: 1 # caf\xe9\n", 2, 16,
       "the text is not valid UTF-8 (byte 0xe9)"},
      {"width: 1 height: 1 fname: \"\xc0\xaf.png\"", 1, 28,
       "the text is not valid UTF-8 (byte 0xc0)"},
  };
  for (const Case& c : cases) {
    try {
      ParseSceneText(c.text, "scene.textproto");
      ADD_FAILURE() << c.text;
    } catch (const SceneSyntaxError& e) {
      EXPECT_EQ(e.line, c.line) << c.text;
      EXPECT_EQ(e.column, c.column) << c.text;
      // The text starts with name:line:column, and the same numbers are also kept in the error's
      // own fields.
      EXPECT_EQ(std::string(e.what()),
                "scene.textproto:" + std::to_string(c.line) + ":" +
                    std::to_string(c.column) + ": " + c.message);
    }
  }
  const Scene scene = ParseSceneText(
      "width: 3 height: 2 saveFile: false ambient_light: 0.5", "x");
  EXPECT_EQ(scene.height(), 2);
  EXPECT_EQ(scene.ambient_light(), 0.5f);
}

TEST(SceneParsing, LeftOutFieldsReadAsDefaults) {
  // The strict parser insists on width and height but lets the rest be absent. The comment in the
  // text holds valid UTF-8 beyond ASCII, which must be accepted, unlike the stray bytes above.
  const Scene scene = ParseSceneText(
      "width: 4 height: 2 sphere { position { z: -5 } }\n"
      "light { intensity: 2 } # \xc3\xa9t\xc3\xa9\n",
      "x");
  EXPECT_TRUE(scene.savefile());
  ASSERT_EQ(scene.sphere_size(), 1);
  EXPECT_EQ(scene.sphere(0).position().x(), 0.0f);
  EXPECT_EQ(scene.sphere(0).position().z(), -5.0f);
  EXPECT_EQ(scene.sphere(0).radius(), 0.0f);
  // A message field that was left out can still be told from one given as zeros, by its presence.
  EXPECT_FALSE(scene.light(0).has_position());
}

}  // namespace
}  // namespace glimra
