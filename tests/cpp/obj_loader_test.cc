/*
 * Writes small .obj texts to a scratch directory, loads them and compares the resulting vertices,
 * triangles and rectangles, or the text of the exception. Faces with three corners become
 * triangles, four corners a rectangle, and more corners a fan of triangles. A large generated file
 * is loaded on one thread and on four, which must give equal meshes and, for broken input, the
 * same error. The number reader is tested by itself against stream extraction.
 */
#include "glimra/obj_loader.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <sstream>
#include <stdexcept>
#include <utility>
#include <vector>

#include "test_files.h"

namespace glimra {
namespace {

const Material kMaterial = PresetMaterial(Scene::pink_rubber);

// Starts from an empty mesh each time, so the counts in a test come from its one file.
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
  // The two three-corner faces give the triangles, in file order, and the four-corner face at the
  // top gives the rectangle. Its indices point at vertices further down, so they can be resolved
  // only once those have been read.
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
  // Only lines that begin with exactly "v " count as vertices. Had one of the five lookalikes been
  // stored, face 1 2 3 would pick up a 9 9 9 corner.
  ASSERT_EQ(mesh.vertices.size(), 3u);
  // One triangle out of three f lines: the face with two indices and the one with a tab after the
  // f are both dropped without an error.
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
  // Relative indices count back from the vertices read so far: with five of them, -3 is number 5 -
  // 3 + 1 = 3.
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
  // The carriage returns must not end up in the numbers, and the last face must be read although
  // no line feed closes it.
  ASSERT_EQ(mesh.triangles.size(), 1u);
  EXPECT_EQ(mesh.triangles[0].p1, Vec3f(1, 0, 0));
}

TEST(ObjLoader, Errors) {
  ScratchDir dir;
  struct Case {
    const char* text;
    const char* message;  // after "<path>:"
  };
  // The number in front of each message is the failing line, counted from 1. The index cases cover
  // one past the end, zero (numbering starts at 1), a relative index before the start, and a value
  // too large for 32 bits. 1e60 is a well-formed number that does not fit in a float, so it gets a
  // message of its own.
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
    // A failed load must leave no triangles behind in the caller's mesh.
    EXPECT_TRUE(mesh.triangles.empty());
  }
}

// A file large enough to be read in runs on several workers: rows of
// vertices with texture coordinates and normals, faces naming them by
// absolute and relative indices in every form.
std::string LargeObjText(int rows) {
  std::ostringstream out;
  for (int r = 0; r < rows; ++r) {
    // Row r adds four vertices, numbers 4r + 1 to 4r + 4, and one texture coordinate and one
    // normal, both number r + 1.
    for (int k = 0; k < 4; ++k) {
      out << "v " << r * 0.01f << " " << k * 0.25f << " " << -(r % 7) << "\n";
    }
    out << "vt 0." << r % 10 << " 0.5\nvn 0 0 1\n";
    if (r % 3 == 0) out << "# row " << r << "\n\n";
    // Faces reach back into the row before, which row 0 does not have.
    if (r == 0) continue;
    // A quad across two rows that mixes bare, v/vt and v//vn corners. In row 1, with eight
    // vertices read, -8 -7 -3 -4 are vertices 1, 2, 6 and 5.
    out << "f -8 -7 -3/-1 -4//-1\n";
    const int v = 4 * r + 1;
    out << "f " << v << "/" << r + 1 << "/" << r + 1 << " " << v + 1 << "/"
        << r + 1 << " " << v - 3 << "\n";
    out << "f " << v << " " << v + 1 << " " << v + 2 << " " << v + 3;
    // Even rows get a fifth corner, so row 2 writes 9 10 11 12 7, while odd rows keep four corners
    // and give a rectangle.
    if (r % 2 == 0) out << " " << v - 2;  // a fan of three
    out << "\r\n";
  }
  return out.str();
}

ObjMesh LoadOn(unsigned threads, const std::string& path) {
  ObjMesh mesh;
  ObjSurfaceOptions surface;
  // Smooth normals and texture coordinates are both switched on so that the surfaces, and not just
  // the corners, can be compared between thread counts.
  surface.smooth = true;
  surface.tex_coords = true;
  surface.threads = threads;
  LoadObj(mesh, path, MeshPlacement(), kMaterial, surface);
  return mesh;
}

TEST(ObjLoader, LargeFilesReadOnWorkersAsOnOneThread) {
  ScratchDir dir;
  const std::string text = LargeObjText(30000);
  ASSERT_GT(text.size(), size_t{3} << 20);  // several runs
  const std::string path = dir.Write("large.obj", text);
  const ObjMesh one = LoadOn(1, path);
  const ObjMesh four = LoadOn(4, path);
  // Guards against comparing two nearly empty meshes. Rows 1 to 29999 give one triangle each, and
  // the 14999 even ones three more from the fan: 29999 + 44997 = 74996.
  ASSERT_GT(one.triangles.size(), 60000u);
  EXPECT_EQ(four.vertices, one.vertices);
  EXPECT_EQ(four.tri_faces, one.tri_faces);
  EXPECT_EQ(four.quad_faces, one.quad_faces);
  ASSERT_EQ(four.triangle_surfaces.size(), one.triangle_surfaces.size());
  ASSERT_EQ(four.rectangle_surfaces.size(), one.rectangle_surfaces.size());
  // Compares all four corner slots, for triangles too, so the unused fourth slot must also come
  // out the same on both loads.
  auto same = [](const FaceSurface& a, const FaceSurface& b) {
    for (int k = 0; k < 4; ++k) {
      if (a.normals[k] != b.normals[k] || a.st[k] != b.st[k]) return false;
    }
    return a.smooth == b.smooth && a.tex_coords == b.tex_coords;
  };
  for (size_t i = 0; i < one.triangle_surfaces.size(); ++i) {
    ASSERT_TRUE(same(four.triangle_surfaces[i], one.triangle_surfaces[i])) << i;
  }
  for (size_t i = 0; i < one.rectangle_surfaces.size(); ++i) {
    ASSERT_TRUE(same(four.rectangle_surfaces[i], one.rectangle_surfaces[i]))
        << i;
  }

  // Bad lines late in the file and early in it: the first one in the file
  // is the error, with its line number, however the file is cut.
  const std::string bad_vertex = "v 1 2\n";
  const std::string bad_face = "f -999999999 1 2\n";
  // The file has 30000 normals, so number 999999 does not exist. As with the relative index in
  // bad_face, the error depends on how much of the whole file has been counted, not on this line
  // alone.
  const std::string bad_normal = "f 1//999999 2 3\n";
  struct Case {
    std::vector<std::pair<double, std::string>> inserts;  // at, line
  };
  const Case cases[] = {
      {{{0.9, bad_vertex}}},
      {{{0.6, bad_face}, {0.95, bad_vertex}}},
      {{{0.3, bad_normal}, {0.31, bad_face}}},
      {{{0.05, bad_vertex}, {0.7, bad_normal}}},
  };
  for (const Case& c : cases) {
    std::string t = text;
    // Goes from the last insert to the first, so the text in front of each new line has not been
    // shifted yet.
    for (auto it = c.inserts.rbegin(); it != c.inserts.rend(); ++it) {
      // Looks for the next line end from the given fraction of the text and inserts right after
      // it, so the bad line stands by itself and splits no existing line.
      const size_t at = t.find('\n', static_cast<size_t>(t.size() * it->first));
      t.insert(at + 1, it->second);
    }
    const std::string bad = dir.Write("bad.obj", t);
    std::string errors[2];
    for (unsigned threads : {1u, 4u}) {
      try {
        LoadOn(threads, bad);
        ADD_FAILURE() << "no error on " << threads << " threads";
      } catch (const std::runtime_error& e) {
        errors[threads == 1 ? 0 : 1] = e.what();
      }
    }
    // The message holds the number of the failing line, so equality also shows that four workers
    // count lines as one does. The path check after it keeps two empty strings from passing.
    EXPECT_EQ(errors[1], errors[0]);
    EXPECT_NE(errors[0].find(bad + ":"), std::string::npos) << errors[0];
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
  // Opening a directory for reading can succeed on Linux and fail only at the read, so a check of
  // the open call alone would miss this case.
  EXPECT_THROW(LoadObj(mesh, dir.Path(""), Vec3f::Zero(), kMaterial),
               std::runtime_error);  // a directory
}

TEST(ObjLoader, NumbersReadAsStreamExtractionReadsThem) {
  // Takes in leading zeros, a missing digit on either side of the point, a value near the largest
  // float, a subnormal (1e-40) and one too small for any subnormal (1e-46), which is still
  // accepted. "1.5.3" must stop before the second point with three characters used.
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
    // Once extraction has hit the end of the text, tellg reports -1 and not a position, so the
    // whole length stands in for it.
    const long consumed = stream.eof() ? static_cast<long>(text.size())
                                       : static_cast<long>(stream.tellg());
    EXPECT_EQ(pos - text.data(), consumed) << input;
  }
  // Both readers must refuse these. "1e" and "1e+" fail outright instead of falling back to 1, as
  // strtof would; nan and inf are not accepted as words, and 1e39 is beyond the largest float,
  // about 3.4e38.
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
