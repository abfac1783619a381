#include "glimra/obj_loader.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <sstream>
#include <stdexcept>

#include "test_files.h"

namespace glimra {
namespace {

const Material kMaterial = PresetMaterial(Scene::pink_rubber);

ObjMesh Load(const std::string& path, const Vec3f& t = Vec3f::Zero()) {
  ObjMesh mesh;
  LoadObj(mesh, path, t, kMaterial);
  return mesh;
}

TEST(ObjLoader, TrianglesAndQuadsWithTranslation) {
  ScratchDir dir;
  const auto mesh = Load(dir.Write("m.obj",
                                   "# a comment\n"
                                   "f 1 2 3 4\n"  // faces may come first
                                   "v 0 0 0\n"
                                   "v 1 0 0\n"
                                   "v 0 1 0\n"
                                   "v 1 1 0 1.0\n"  // w is ignored
                                   "vn 0 0 1\n"
                                   "vt 0 0\n"
                                   "f 1 2 3\n"
                                   "f 2 3 4 # trailing comment\n"),
                         Vec3f(0, 0, -5));
  ASSERT_EQ(mesh.triangles.size(), 2u);
  ASSERT_EQ(mesh.rectangles.size(), 1u);
  EXPECT_EQ(mesh.triangles[0].p0, Vec3f(0, 0, -5));
  EXPECT_EQ(mesh.triangles[0].p1, Vec3f(1, 0, -5));
  EXPECT_EQ(mesh.triangles[0].p2, Vec3f(0, 1, -5));
  EXPECT_EQ(mesh.triangles[1].p0, Vec3f(1, 0, -5));
  EXPECT_EQ(mesh.rectangles[0].p3, Vec3f(1, 1, -5));
  EXPECT_EQ(mesh.triangles[0].material, kMaterial);
  EXPECT_EQ(mesh.vertices[3], Vec3f(1, 1, 0));  // stored untranslated
}

TEST(ObjLoader, IgnoredLinesDoNotShiftVertexNumbers) {
  ScratchDir dir;
  const auto mesh = Load(dir.Write("m.obj",
                                   "v 0 0 0\n"
                                   "#v 9 9 9\n"
                                   " v 9 9 9\n"
                                   "V 9 9 9\n"
                                   "v\t9 9 9\n"
                                   "vp 9 9\n"
                                   "\n"
                                   "v 1 0 0\n"
                                   "v 0 1 0\n"
                                   "f 1 2\n"  // two indices: dropped
                                   "f\t1 2 3\n"
                                   "f 1 2 3\n"));
  ASSERT_EQ(mesh.vertices.size(), 3u);
  ASSERT_EQ(mesh.triangles.size(), 1u);
  EXPECT_EQ(mesh.triangles[0].p2, Vec3f(0, 1, 0));
}

TEST(ObjLoader, SlashFormsNegativeIndicesAndPolygons) {
  ScratchDir dir;
  const auto mesh = Load(dir.Write("m.obj",
                                   "v 0 0 0\nv 1 0 0\nv 1 1 0\nv 0 1 0\n"
                                   "v 0.5 2 0\n"
                                   "f 1/1/1 2/2/2 3/3/3\n"
                                   "f 1//1 2//2 3//3 4//4\n"
                                   "f 1/1 2/2 3/3\n"
                                   "f -5 -4 -3\n"
                                   "f 1 2 3 5 4\n"));
  ASSERT_EQ(mesh.rectangles.size(), 1u);
  // Two slash triangles, one relative triangle, then the pentagon's fan.
  ASSERT_EQ(mesh.triangles.size(), 6u);
  EXPECT_EQ(mesh.triangles[0].p2, Vec3f(1, 1, 0));
  EXPECT_EQ(mesh.rectangles[0].p3, Vec3f(0, 1, 0));
  EXPECT_EQ(mesh.triangles[2].p0, Vec3f(0, 0, 0));  // -5 is the first vertex
  EXPECT_EQ(mesh.triangles[2].p2, Vec3f(1, 1, 0));
  EXPECT_EQ(mesh.triangles[3].p2, Vec3f(1, 1, 0));  // corners 1 2 3
  EXPECT_EQ(mesh.triangles[4].p1, Vec3f(1, 1, 0));  // corners 1 3 5
  EXPECT_EQ(mesh.triangles[4].p2, Vec3f(0.5f, 2, 0));
  EXPECT_EQ(mesh.triangles[5].p2, Vec3f(0, 1, 0));  // corners 1 5 4
}

TEST(ObjLoader, CrlfAndMissingFinalLineFeed) {
  ScratchDir dir;
  const auto mesh =
      Load(dir.Write("m.obj", "v 0 0 0\r\nv 1 0 0\r\nv 0 1 0\r\nf 1 2 3"));
  ASSERT_EQ(mesh.triangles.size(), 1u);
  EXPECT_EQ(mesh.triangles[0].p1, Vec3f(1, 0, 0));
}

TEST(ObjLoader, Errors) {
  ScratchDir dir;
  struct Case {
    const char* text;
    const char* message;  // after "<path>:"
  };
  const Case cases[] = {
      {"v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 4\n",
       "4: face index 4 is outside the 3 vertices of the file"},
      {"v 0 0 0\nv 1 0 0\nv 0 1 0\nf 0 1 2\n", "4: face index 0 is not valid"},
      {"v 0 0 0\nf -2 1 1\n",
       "2: relative face index -2 reaches before the first vertex"},
      {"v 0 0\n", "1: a vertex line needs three numbers"},
      {"v 1 2 x\n", "1: a vertex line needs three numbers"},
      {"v 1e60 0 0\n",
       "1: vertex coordinate \"1e60\" is not a number in the single-precision "
       "range"},
      {"v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 99999999999\n",
       "4: face index 99999999999 is outside the vertices of the file"},
  };
  for (const Case& c : cases) {
    const std::string path = dir.Write("bad.obj", c.text);
    ObjMesh mesh;
    try {
      LoadObj(mesh, path, Vec3f::Zero(), kMaterial);
      ADD_FAILURE() << "no error for " << c.text;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), path + ":" + c.message);
    }
    EXPECT_TRUE(mesh.triangles.empty());
  }
}

TEST(ObjLoader, UnreadableFiles) {
  ScratchDir dir;
  ObjMesh mesh;
  try {
    LoadObj(mesh, dir.Path("missing.obj"), Vec3f::Zero(), kMaterial);
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "Failed to open the .obj file: " +
                                         dir.Path("missing.obj") +
                                         ": No such file or directory");
  }
  EXPECT_THROW(LoadObj(mesh, dir.Path(""), Vec3f::Zero(), kMaterial),
               std::runtime_error);  // a directory
}

TEST(ObjLoader, NumbersReadAsStreamExtractionReadsThem) {
  const char* inputs[] = {"0",        "-0",        "+1.5",     "007.25",
                          ".5",       "5.",        "-.75e1",   "1e-3",
                          "1E+3",     "3.4028234e38", "1e-40", "1e-46",
                          "0.1000000000000000055511151231257827",
                          "123456789012345678901234567890", "1.5.3"};
  for (const char* input : inputs) {
    std::istringstream stream(input);
    float want;
    stream >> want;
    ASSERT_FALSE(stream.fail()) << input;
    const std::string text(input);
    const char* pos = text.data();
    float got;
    ASSERT_TRUE(ReadStreamFloat(pos, text.data() + text.size(), got)) << input;
    EXPECT_EQ(got, want) << input;
    const long consumed = stream.eof() ? static_cast<long>(text.size())
                                       : static_cast<long>(stream.tellg());
    EXPECT_EQ(pos - text.data(), consumed) << input;
  }
  for (const char* bad : {"", "-", ".", "e5", "1e", "1e+", "nan", "inf",
                          "1e39", "+-1"}) {
    std::istringstream stream(bad);
    float ignored;
    stream >> ignored;
    EXPECT_TRUE(stream.fail()) << bad;
    const std::string text(bad);
    const char* pos = text.data();
    float got;
    EXPECT_FALSE(ReadStreamFloat(pos, text.data() + text.size(), got)) << bad;
  }
}

}  // namespace
}  // namespace glimra
