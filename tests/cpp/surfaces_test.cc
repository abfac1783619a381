// Surfaces: the cylinder, image textures on every kind of shape, smooth
// meshes, and the checks on their scene fields.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "glimra/cylinder.h"
#include "glimra/mesh_faces.h"
#include "glimra/obj_loader.h"
#include "glimra/png.h"
#include "glimra/render.h"
#include "glimra/scene_loader.h"
#include "glimra/search.h"
#include "glimra/texture.h"
#include "test_files.h"

namespace glimra {
namespace {

// The ivory preset stands in wherever a test looks only at geometry, normals or error messages, so
// the look of the surface plays no part in what is checked.
Material Plain() { return Presets()[Scene::ivory]; }

// --- The cylinder --------------------------------------------------------

TEST(CylinderTest, HitsSideAndCapsAtTheirDistances) {
  // Upright, radius 1, from y = 0 to y = 2, around x = 0, z = -5.
  const Cylinder c(Vec3f(0, 0, -5), Vec3f(0, 2, -5), 1.0f, Plain());
  // One ray and what it should meet. The part is 0 for the side, 1 for the base cap and 2 for the
  // top cap. When hit is false, the fields after it are fillers that the loop never compares.
  struct Case {
    const char* name;
    Vec3f orig, dir;
    bool hit;
    float t;
    uint32_t part;
    Vec3f normal;
  };
  const Vec3f down(0, -1, 0), ahead(0, 0, -1);
  // The distances follow from the cylinder's place. Head on from z = 0, the near side is at z = -5
  // + 1 = -4, so t is 4. From the axis the far side is one radius away, so t is 1. The caps lie at
  // y = 2 and y = 0, each 3 from its ray's start. Normals point out of the cylinder even when the
  // ray starts inside: that case expects (0, 0, -1), along the ray and not against it.
  const Case cases[] = {
      {"side, head on", Vec3f(0, 1, 0), ahead, true, 4.0f, 0, Vec3f(0, 0, 1)},
      {"side from inside", Vec3f(0, 1, -5), ahead, true, 1.0f, 0,
       Vec3f(0, 0, -1)},
      {"top cap from above", Vec3f(0.5f, 5, -5), down, true, 3.0f, 2,
       Vec3f(0, 1, 0)},
      {"base cap from below", Vec3f(0, -3, -5), Vec3f(0, 1, 0), true, 3.0f, 1,
       Vec3f(0, -1, 0)},
      {"over the top", Vec3f(0, 2.5f, 0), ahead, false, 0, 0, Vec3f::Zero()},
      {"beside it", Vec3f(1.5f, 1, 0), ahead, false, 0, 0, Vec3f::Zero()},
      {"along the axis outside", Vec3f(1.5f, 5, -5), down, false, 0, 0,
       Vec3f::Zero()},
      {"pointing away", Vec3f(0, 1, 0), Vec3f(0, 0, 1), false, 0, 0,
       Vec3f::Zero()},
  };
  for (const Case& k : cases) {
    float t = -1.0f;
    ASSERT_EQ(c.RayIntersect(k.orig, k.dir, t), k.hit) << k.name;
    // After a miss there is no distance or surface point to describe, so the remaining checks
    // apply to hits alone.
    if (!k.hit) continue;
    EXPECT_NEAR(t, k.t, 1e-5f) << k.name;
    SurfaceHit hit;
    // The record is filled in two steps: the distance from RayIntersect goes in first, then
    // Describe is given the same ray and must set the part, which ShadingNormal below receives
    // through the record.
    hit.dist = t;
    c.Describe(k.orig, k.dir, hit);
    EXPECT_EQ(hit.part, k.part) << k.name;
    const Vec3f at = k.orig + k.dir * t;
    const Vec3f n = c.ShadingNormal(hit, at, Vec3f::Zero());
    EXPECT_NEAR((n - k.normal).norm(), 0.0f, 1e-5f) << k.name;
    // GetNormal is given only the point, with no part number, yet it must reach the same side or
    // cap normal as ShadingNormal does for these hits.
    EXPECT_NEAR((c.GetNormal(at) - k.normal).norm(), 0.0f, 1e-5f) << k.name;
  }
}

// Walks over circles on the surface of a slanted cylinder and checks that the box holds each
// point, then that the box is tighter than a simple padding by the radius would make it.
TEST(CylinderTest, BoundsHoldTiltedCylinders) {
  const Cylinder c(Vec3f(1, 2, 3), Vec3f(4, -1, 5), 0.5f, Plain());
  Vec3f lo, hi;
  c.Bounds(lo, hi);
  // Points all over the surface lie inside; the box is not much larger
  // than needed along x.
  const Vec3f axis = (c.top - c.position).normalized();
  // Together a and b span the plane across the axis. The axis runs along (3, -3, 2), which is not
  // parallel to z, so the cross product is not zero and can be normalized. As axis and a are
  // perpendicular unit vectors, b has length 1 without normalizing.
  const Vec3f a = axis.cross(Vec3f(0, 0, 1)).normalized();
  const Vec3f b = axis.cross(a);
  for (int i = 0; i <= 16; ++i) {
    // The heights are fractions of the way from base to top: the rim of the base, the middle and
    // the rim of the top. The rims matter most, since the extremes of a cylinder lie on them.
    for (const float h : {0.0f, 0.5f, 1.0f}) {
      const float phi = 6.2831853f * i / 16;
      // Since a and b are perpendicular unit vectors, the bracket has length 1 at any angle, and
      // the factor 0.5 puts the point exactly one radius from the axis.
      const Vec3f p = c.position + (c.top - c.position) * h +
                      (a * std::cos(phi) + b * std::sin(phi)) * 0.5f;
      EXPECT_TRUE((p.array() >= lo.array() - 1e-5f).all() &&
                  (p.array() <= hi.array() + 1e-5f).all());
    }
  }
  // The ends are 3 apart in x, so padding both by the full radius would give a width of 4. A
  // tilted disc reaches less far: 0.5 * sqrt(1 - 9/22), about 0.38, on each side, or about 3.77 in
  // all. The strict comparison therefore rejects the padded box.
  EXPECT_LT(hi.x() - lo.x(), 3.0f + 2 * 0.5f);
}

Scene ParseScene(const std::string& text) {
  Scene scene;
  // EXPECT and not ASSERT, because a fatal assertion can only be used in a function returning
  // void. After a failed parse the test is marked as failed but goes on with whatever the scene
  // holds.
  EXPECT_TRUE(ParseSceneLenient(text, &scene)) << text;
  return scene;
}

// Turns a failed load into its message, so a test can compare text. An empty result means that
// loading succeeded; exceptions not derived from std::runtime_error pass through to the test.
std::string LoadError(const std::string& text) {
  try {
    LoadScene(ParseScene(text), LoadOptions{});
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "";
}

TEST(CylinderTest, BadFieldsAreNamedBeforeAnyFileIsRead) {
  // The mesh and the texture do not exist: the cylinder is reported first.
  const std::string files =
      "obj { fname: \"no_such_mesh.obj\" }\n"
      "sphere { position { x: 0 y: 0 z: -3 } radius: 1 "
      "custom_material_enabled: true custom_material { color { r: 1 g: 1 b: 1 }"
      " albedo { a0: 1 a1: 0 a2: 0 a3: 0 } specular_comp: 1"
      " refractive_index: 1 texture: \"no_such.png\" } }\n";
  // Two of these go ahead of the faulty cylinder, so the messages must say cylinder[2]: the index
  // counts from 0 and among the cylinders only, as the obj and the sphere in the same scene don't
  // add to it.
  const std::string good =
      "cylinder { base { x: 0 y: 0 z: -3 } top { x: 0 y: 1 z: -3 } radius: 1 }\n";
  struct Case {
    std::string cylinder;
    std::string error;
  };
  // Each entry breaks one field. The radius must be above 0, so 0 itself is refused as well as -1
  // and nan. In the last entry all coordinates are finite, but equal ends leave the cylinder
  // without an axis.
  const Case cases[] = {
      {"base { x: 0 y: 0 z: -3 } top { x: 0 y: 1 z: -3 } radius: -1",
       "cylinder[2].radius is -1: it must be a finite number above 0"},
      {"base { x: 0 y: 0 z: -3 } top { x: 0 y: 1 z: -3 } radius: 0",
       "cylinder[2].radius is 0: it must be a finite number above 0"},
      {"base { x: 0 y: 0 z: -3 } top { x: 0 y: 1 z: -3 } radius: nan",
       "cylinder[2].radius is nan: it must be a finite number above 0"},
      {"base { x: inf y: 0 z: -3 } top { x: 0 y: 1 z: -3 } radius: 1",
       "cylinder[2].base is (inf, 0, -3): every coordinate must be a finite "
       "number"},
      {"base { x: 0 y: 0 z: -3 } top { x: 0 y: -nan z: -3 } radius: 1",
       "cylinder[2].top is (0, -nan, -3): every coordinate must be a finite "
       "number"},
      {"base { x: 0 y: 1 z: -3 } top { x: 0 y: 1 z: -3 } radius: 1",
       "cylinder[2].top is (0, 1, -3), the same point as base: a cylinder "
       "needs two different ends"},
  };
  for (const Case& k : cases) {
    const std::string text = "width: 4 height: 4 saveFile: false\n" + files +
                             good + good + "cylinder { " + k.cylinder + " }\n";
    EXPECT_EQ(LoadError(text), k.error) << k.cylinder;
  }
}

// --- Textures ------------------------------------------------------------

// Red, green in the top row; blue, white in the bottom one.
const uint8_t kFourColours[12] = {255, 0,   0,   0,   255, 0,
                                  0,   0,   255, 255, 255, 255};
// The same four colours as the bytes above, on the 0 to 1 scale that Sample returns, where 255
// becomes 1.
const Vec3f kTopLeft(1, 0, 0), kTopRight(0, 1, 0), kBottomLeft(0, 0, 1),
    kBottomRight(1, 1, 1);

TEST(TextureTest, SamplesBilinearRepeatingWithTheBottomRowAtZero) {
  const Texture t(2, 2, std::vector<uint8_t>(kFourColours, kFourColours + 12));
  struct Case {
    Vec2f st;
    Vec3f want;
  };
  // Whole steps drop out: (1.25, -0.75) becomes (0.25, 0.25), the bottom left, and (-3.25, 7.75)
  // becomes (0.75, 0.75), the top right. At 0 the left neighbour is the right column wrapped
  // round, its centre at -0.25, so both columns count half. A NaN coordinate must give the same
  // result as 0 and not an index outside the picture.
  const Case cases[] = {
      {Vec2f(0.25f, 0.25f), kBottomLeft},
      {Vec2f(0.75f, 0.25f), kBottomRight},
      {Vec2f(0.25f, 0.75f), kTopLeft},
      {Vec2f(0.75f, 0.75f), kTopRight},
      {Vec2f(1.25f, -0.75f), kBottomLeft},  // repeats
      {Vec2f(-3.25f, 7.75f), kTopRight},
      {Vec2f(0.5f, 0.75f), (kTopLeft + kTopRight) * 0.5f},  // halfway
      {Vec2f(0.0f, 0.25f), (kBottomLeft + kBottomRight) * 0.5f},  // wraps
      {Vec2f(std::nanf(""), 0.25f), (kBottomLeft + kBottomRight) * 0.5f},
  };
  for (const Case& k : cases) {
    const Vec3f got = t.Sample(k.st);
    EXPECT_NEAR((got - k.want).norm(), 0.0f, 1e-6f)
        << k.st.transpose() << " gave " << got.transpose();
  }
}

TEST(TextureTest, UnusableFilesAreErrorsNamingThem) {
  ScratchDir dir;
  // One row of 16385 pixels at three bytes each: a single pixel over the width limit, while a
  // height of 1 keeps the file small.
  const std::string wide(16385 * 3, '\x80');
  const std::string too_large = dir.Write(
      "wide.png",
      EncodePng(reinterpret_cast<const uint8_t*>(wide.data()), 16385, 1));
  const std::string text = dir.Write("notes.png", "not a picture at all");
  // A PNG begins with an 8-byte signature and a 25-byte header chunk, 33 bytes together. Cutting
  // at 40 leaves both whole, so the file is recognised and its size can be read, but the pixels
  // are gone. That leads to the damaged message and not to the one for files that are no picture.
  const std::string cut = dir.Write(
      "cut.png", EncodePng(kFourColours, 2, 2).substr(0, 40));
  struct Case {
    std::string path;
    std::string error;
  };
  const Case cases[] = {
      {dir.Path("missing.png"), "Cannot open the texture " +
                                    dir.Path("missing.png") +
                                    ": No such file or directory"},
      {text, "Cannot read the texture " + text +
                 ": it is not a PNG or JPEG picture"},
      {too_large, "Cannot read the texture " + too_large +
                      ": it is 16385 x 1 pixels, more than the 16384 x 16384 "
                      "a texture may have"},
      {cut, "Cannot read the texture " + cut + ": the picture is damaged"},
  };
  for (const Case& k : cases) {
    try {
      LoadTexture(k.path);
      // Reached only when LoadTexture returns normally. Without it, a file that loads by mistake
      // would pass the case unnoticed.
      ADD_FAILURE() << k.path << " was read";
    } catch (const std::runtime_error& e) {
      // Only the start of the message is compared, as long as the expected text, so further detail
      // may follow it, such as a decoder's own reason.
      EXPECT_EQ(std::string(e.what()).substr(0, k.error.size()), k.error);
    }
  }
}

// A picture of the scene rendered with no light but an ambient level of 1
// and no diffuse term, so each pixel is its surface's colour as it is.
struct Picture {
  // Three bytes per pixel, row after row with the top row first, without gaps between rows.
  int32_t width = 0, height = 0;
  std::vector<uint8_t> rgb;
  // Gives a pixel's colour on the 0 to 1 scale. In a picture 40 wide, (16, 24) starts at byte 3 *
  // (24 * 40 + 16) = 2928. The caller must keep x and y inside the picture, since nothing is
  // checked here.
  Vec3f At(int32_t x, int32_t y) const {
    const uint8_t* p = &rgb[3 * (static_cast<size_t>(y) * width + x)];
    return Vec3f(p[0], p[1], p[2]) / 255.0f;
  }
};

// Takes scene text through parsing, loading and rendering into a Picture. File names in the text
// are looked up from base_dir, and kind picks the search used to find what each ray hits.
Picture RenderText(const std::string& text, const std::string& base_dir,
                   SearchKind kind = SearchKind::kTree) {
  LoadOptions options;
  options.base_dir = base_dir;
  options.ambient_light = 1.0f;
  LoadedScene scene = LoadScene(ParseScene(text), options);
  Picture p;
  // The size has to be copied before the scene is moved into RenderPixels. The buffer also needs
  // its full length by then, because RenderPixels gets a bare pointer to write through.
  p.width = scene.settings.width;
  p.height = scene.settings.height;
  p.rgb.resize(static_cast<size_t>(p.width) * p.height * 3);
  RenderOptions render;
  render.search = kind;
  RenderPixels(std::move(scene), render, p.rgb.data());
  return p;
}

// Goes inside a shape's braces. With all four albedo weights at 0, only the ambient level that
// RenderText sets brings out the colour. The texture name is relative, so a test must write
// four.png into the directory it passes as base_dir.
constexpr char kShowAsIs[] =
    "custom_material_enabled: true custom_material { color { r: 255 g: 255 "
    "b: 255 } albedo { a0: 0 a1: 0 a2: 0 a3: 0 } specular_comp: 1 "
    "refractive_index: 1 texture: \"four.png\" }";

// Shows the same four-colour picture on five kinds of shape, and checks that its corners appear
// upright and unmirrored with both kinds of search.
TEST(TextureTest, FourColoursLandInTheirCornersOnEveryKind) {
  ScratchDir dir;
  dir.Write("four.png", EncodePng(kFourColours, 2, 2));
  dir.Write("quad.obj",
            "v -1 -1 -4\nv 1 -1 -4\nv 1 1 -4\nv -1 1 -4\n"
            "vt 0 0\nvt 1 0\nvt 1 1\nvt 0 1\n"
            "f 1/1 2/2 3/3 4/4\n");
  const std::string head =
      "width: 40 height: 40 saveFile: false background_color { r: 0 g: 0 "
      "b: 0 }\n";
  // Where to look in the 40 x 40 picture for each corner of the texture:
  // the quarters of the shape seen, the triangle's three corners.
  struct Spot {
    int x, y;
    Vec3f want;
  };
  // The middle of the picture is at 20, so these spots lie 4 pixels to either side of it. Rows
  // count from the top: y = 16 is the upper half and y = 24 the lower.
  const std::vector<Spot> quadrants = {{16, 16, kTopLeft},
                                       {24, 16, kTopRight},
                                       {16, 24, kBottomLeft},
                                       {24, 24, kBottomRight}};
  struct Case {
    const char* name;
    std::string shape;
    std::vector<Spot> spots;
  };
  const std::string tex = kShowAsIs;
  // The shapes are centred on the view at z = -4, so the shared quadrants fit all but the
  // triangle. That one covers no top right corner and brings three spots of its own.
  const Case cases[] = {
      {"rectangle",
       "rectangle { p0 { x: -1 y: -1 z: -4 } p1 { x: 1 y: -1 z: -4 } "
       "p2 { x: 1 y: 1 z: -4 } p3 { x: -1 y: 1 z: -4 } " + tex + " }",
       quadrants},
      // p0 bottom left, p1 bottom right, p2 top left: the lower left half.
      {"triangle",
       "triangle { p0 { x: -1 y: -1 z: -4 } p1 { x: 1 y: -1 z: -4 } "
       "p2 { x: -1 y: 1 z: -4 } " + tex + " }",
       {{14, 17, kTopLeft}, {14, 24, kBottomLeft}, {23, 25, kBottomRight}}},
      {"obj face with vt", "obj { fname: \"quad.obj\" " + tex + " }",
       quadrants},
      {"sphere", "sphere { position { x: 0 y: 0 z: -4 } radius: 1.2 " + tex +
                     " }",
       quadrants},
      {"cylinder",
       "cylinder { base { x: 0 y: -1.2 z: -4 } top { x: 0 y: 1.2 z: -4 } "
       "radius: 1.2 " + tex + " }",
       quadrants},
  };
  for (const Case& k : cases) {
    for (const SearchKind kind : {SearchKind::kTree, SearchKind::kPlain}) {
      const Picture p = RenderText(head + k.shape, dir.Path(""), kind);
      // Blending mixes in the neighbours: the nearest of the four colours
      // must be the corner's own.
      for (const Spot& s : k.spots) {
        const Vec3f got = p.At(s.x, s.y);
        // Starts from red and moves only to a strictly nearer colour. A black background pixel is
        // at distance 1 from red, green and blue alike and so stays red, which means that a shape
        // missing from the view fails at its other corners.
        Vec3f nearest = kTopLeft;
        for (const Vec3f& c : {kTopRight, kBottomLeft, kBottomRight}) {
          if ((got - c).norm() < (got - nearest).norm()) nearest = c;
        }
        EXPECT_EQ(nearest, s.want)
            << k.name << " at (" << s.x << ", " << s.y << "): "
            << got.transpose();
      }
    }
  }
}

TEST(TextureTest, EachFileIsReadOnceAndAFaceWithoutCoordinatesShowsItsColour) {
  ScratchDir dir;
  dir.Write("four.png", EncodePng(kFourColours, 2, 2));
  // The first face names a vt at each corner and the second names none, so a single mesh yields a
  // face with texture coordinates and one without.
  dir.Write("mixed.obj",
            "v -1 -1 -4\nv 1 -1 -4\nv 1 1 -4\nvt 0 0\nvt 1 0\n"
            "f 1/1 2/2 3/1\nf 1 2 3\n");
  LoadOptions options;
  options.base_dir = dir.Path("");
  const std::string tex = kShowAsIs;
  const LoadedScene loaded = LoadScene(
      ParseScene("width: 4 height: 4 saveFile: false\n"
                 "sphere { position { x: 0 y: 0 z: -4 } radius: 1 " + tex +
                 " }\n"
                 "sphere { position { x: 3 y: 0 z: -4 } radius: 1 " + tex +
                 " }\n"
                 "obj { fname: \"mixed.obj\" " + tex + " }\n"),
      options);
  // Two spheres, then the two mesh faces in file order at 2 and 3, which the checks below rely on.
  // ASSERT stops the test here if the count is wrong, before those indices are used.
  ASSERT_EQ(loaded.shapes.size(), 4u);
  const Texture* first = loaded.shapes[0]->material.texture.get();
  ASSERT_NE(first, nullptr);
  for (const auto& shape : loaded.shapes) {
    // Comparing addresses, not contents, is what shows a single read: two loads of four.png would
    // give equal pixels in two separate objects.
    EXPECT_EQ(shape->material.texture.get(), first);
  }
  // A default hit is enough, as only the returned yes or no is checked and not the coordinates
  // written to st.
  SurfaceHit hit;
  Vec2f st;
  EXPECT_TRUE(loaded.shapes[2]->TexCoords(hit, Vec3f::Zero(), st));
  EXPECT_FALSE(loaded.shapes[3]->TexCoords(hit, Vec3f::Zero(), st));
}

// --- Smooth meshes -------------------------------------------------------

// A ball of rings x segments four-cornered faces (triangles at the poles),
// radius 1, as an .obj text.
std::string BallMesh(int rings, int segments) {
  // Vertices are written from the top down: the top pole is number 1, the rings follow with
  // segments vertices each, and the bottom pole comes last. The index sums below depend on this
  // order and on .obj numbering starting at 1.
  std::string text;
  const double pi = 3.14159265358979;
  text += "v 0 1 0\n";
  for (int i = 1; i < rings; ++i) {
    for (int j = 0; j < segments; ++j) {
      // theta is the angle down from the top pole and phi the angle around the y axis. Rings 0 and
      // rings would shrink to the poles, so the loop leaves them out and the poles are written
      // once each.
      const double theta = pi * i / rings, phi = 2 * pi * j / segments;
      text += "v " + std::to_string(std::sin(theta) * std::cos(phi)) + " " +
              std::to_string(std::cos(theta)) + " " +
              std::to_string(std::sin(theta) * std::sin(phi)) + "\n";
    }
  }
  text += "v 0 -1 0\n";
  // The number of the last vertex. For 8 rings and 12 segments it is 2 + 7 * 12 = 86.
  const int bottom = 2 + (rings - 1) * segments;
  // Vertex number j of a ring, with rings counted from 1. The remainder closes the ring: with 12
  // segments, at(1, 12) is at(1, 0), which is 2, and at(2, 0) is 14.
  auto at = [&](int ring, int j) {
    return std::to_string(2 + (ring - 1) * segments + (j % segments));
  };
  // Each segment gives a triangle at the top, four-cornered faces between neighbouring rings and a
  // triangle at the bottom. For 8 rings and 12 segments that makes 12 * (1 + 6 + 1) = 96 faces.
  // The corners run counter-clockwise seen from outside, so the normals around a vertex all point
  // outwards and averaging them does not cancel them out.
  for (int j = 0; j < segments; ++j) {
    text += "f 1 " + at(1, j + 1) + " " + at(1, j) + "\n";
    for (int i = 1; i + 1 < rings; ++i) {
      text += "f " + at(i, j) + " " + at(i, j + 1) + " " + at(i + 1, j + 1) +
              " " + at(i + 1, j) + "\n";
    }
    text += "f " + at(rings - 1, j) + " " + at(rings - 1, j + 1) + " " +
            std::to_string(bottom) + "\n";
  }
  return text;
}

// Renders a true sphere, the flat mesh and the smooth mesh under the same light, and measures how
// far each mesh's brightness is from the sphere's.
TEST(SmoothMeshTest, ALowPolygonBallShadesMuchCloserToATrueSphere) {
  ScratchDir dir;
  dir.Write("ball.obj", BallMesh(8, 12));
  const std::string head =
      "width: 64 height: 64 saveFile: false background_color { r: 0 g: 0 "
      "b: 0 } light { position { x: -10 y: 10 z: 10 } intensity: 1.5 }\n";
  const std::string look =
      "custom_material_enabled: true custom_material { color { r: 200 g: 200 "
      "b: 200 } albedo { a0: 1 a1: 0 a2: 0 a3: 0 } specular_comp: 1 "
      "refractive_index: 1 }";
  auto render = [&](const std::string& shape) {
    LoadOptions options;
    options.base_dir = dir.Path("");
    LoadedScene scene = LoadScene(ParseScene(head + shape), options);
    // The length must match the 64 x 64 given in head, as the size is not read back from the
    // loaded scene here.
    std::vector<uint8_t> rgb(64 * 64 * 3);
    RenderPixels(std::move(scene), RenderOptions{}, rgb.data());
    return rgb;
  };
  const auto sphere = render(
      "sphere { position { x: 0 y: 0 z: -4 } radius: 1 " + look + " }");
  // The closing brace is left off on purpose, so that smooth: true can still be added inside the
  // obj block for the second mesh.
  const std::string mesh = "obj { fname: \"ball.obj\" translation { x: 0 y: 0 "
                           "z: -4 } " + look;
  const auto flat = render(mesh + " }");
  const auto smooth = render(mesh + " smooth: true }");
  // Mean difference from the sphere's brightness where both show the ball.
  auto error = [&](const std::vector<uint8_t>& rgb) {
    double sum = 0;
    int count = 0;
    for (size_t k = 0; k < rgb.size(); k += 3) {
      // The background is black, so a zero in either picture means no lit surface there. Skipping
      // those pixels keeps differences in outline out of the mean. The colour and light are grey,
      // so the first channel stands for all three.
      if (rgb[k] == 0 || sphere[k] == 0) continue;
      sum += std::abs(int{rgb[k]} - int{sphere[k]});
      ++count;
    }
    // A mean over a handful of pixels would say little, so enough of the ball must be lit in both
    // pictures.
    EXPECT_GT(count, 400);
    return sum / count;
  };
  const double flat_error = error(flat), smooth_error = error(smooth);
  RecordProperty("flat_error", std::to_string(flat_error));
  RecordProperty("smooth_error", std::to_string(smooth_error));
  std::printf("mean difference from the sphere: flat %.2f, smooth %.2f\n",
              flat_error, smooth_error);
  // The flat mesh must be clearly off first, or the relative limit below would prove nothing. With
  // a flat error of 10, the smooth one has to stay under 4.
  EXPECT_GT(flat_error, 4.0);
  EXPECT_LT(smooth_error, flat_error * 0.4);
}

TEST(SmoothMeshTest, CornerNormalsFromTheFileOrTheFacesAroundEachVertex) {
  ScratchDir dir;
  // Three faces of a cube meeting at the corner (1, 1, 1); then a triangle
  // whose corners all name a vn, and one where only one does.
  const std::string cube = dir.Write(
      "corner.obj",
      "v 1 1 1\nv 0 1 1\nv 0 1 0\nv 1 1 0\nv 1 0 1\nv 1 0 0\nv 0 0 1\n"
      "f 1 4 3 2\nf 1 5 6 4\nf 1 2 7 5\n");
  const std::string tris = dir.Write(
      "tris.obj",
      "v 1 1 1\nv 0 1 1\nv 0 0 1\nvn 0 0.6 0.8\n"
      "f 1//1 2//1 3//1\nf 1//1 2 3\n");
  struct Case {
    const char* name;
    MeshPlacement placement;
    Vec3f averaged;  // vertex 1's normal from the three faces
    Vec3f file;      // the vn, turned with the mesh
    Vec3f face;      // the triangles' own plane, by their winding
  };
  // A quarter turn about y takes (x, y, z) to (z, y, -x), so (0, 0.6, 0.8) becomes (0.8, 0.6, 0).
  // A scale of -2 flips both edges of a face, and the two signs cancel in their cross product,
  // which is why the winding normal stays. Expected normals have length 1 whatever the scale.
  MeshPlacement turned;
  turned.rotation_degrees = Vec3f(0, 90, 0);
  MeshPlacement mirrored;
  mirrored.scale = -2.0f;
  const float k = 1.0f / std::sqrt(3.0f);
  const Case cases[] = {
      {"as read", MeshPlacement{}, Vec3f(k, k, k), Vec3f(0, 0.6f, 0.8f),
       Vec3f(0, 0, 1)},
      // 90 degrees about y turns z towards x.
      {"turned", turned, Vec3f(k, k, -k), Vec3f(0.8f, 0.6f, 0),
       Vec3f(1, 0, 0)},
      // Through the origin: the file's normals turn about; a face's winding
      // gives the same normal as before.
      {"mirrored", mirrored, Vec3f(k, k, k), Vec3f(0, -0.6f, -0.8f),
       Vec3f(0, 0, 1)},
  };
  for (const Case& c : cases) {
    ObjSurfaceOptions surface;
    surface.smooth = true;
    ObjMesh mesh;
    LoadObj(mesh, cube, c.placement, Plain(), surface);
    // Without this count, an empty list would let the loop below pass without checking a single
    // face.
    ASSERT_EQ(mesh.rectangle_surfaces.size(), 3u);
    for (const FaceSurface& f : mesh.rectangle_surfaces) {
      EXPECT_TRUE(f.smooth);
      EXPECT_LT((f.normals[0] - c.averaged).norm(), 1e-5f)
          << c.name << ": " << f.normals[0].transpose();
    }
    ObjMesh two;
    LoadObj(two, tris, c.placement, Plain(), surface);
    ASSERT_EQ(two.triangle_surfaces.size(), 2u);
    EXPECT_LT((two.triangle_surfaces[0].normals[1] - c.file).norm(), 1e-6f)
        << c.name;
    // Corner 1 of this triangle does name a vn, but the other two don't, so the file's normal is
    // not used even there. The normal comes from the faces around the vertex, and both triangles
    // lie in the plane z = 1.
    EXPECT_LT((two.triangle_surfaces[1].normals[0] - c.face).norm(), 1e-6f)
        << c.name;
  }
}

TEST(SmoothMeshTest, BadTextureAndNormalIndicesNameTheLine) {
  ScratchDir dir;
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {"v 0 0 0\nv 1 0 0\nv 0 1 0\nvt 0 0\nf 1/1 2/2 3/1\n",
       ":5: texture coordinate index 2 is outside the 1 texture coordinate "
       "lines of the file"},
      {"v 0 0 0\nv 1 0 0\nv 0 1 0\nvn 0 0 1\nf 1//1 2//0 3//1\n",
       ":5: normal index 0 is not valid"},
      {"v 0 0 0\nv 1 0 0\nv 0 1 0\nvn 0 0\nf 1 2 3\n",
       ":4: a normal line needs three numbers"},
  };
  for (const Case& c : cases) {
    const std::string path = dir.Write("bad.obj", c.text);
    ObjMesh mesh;
    ObjSurfaceOptions surface;
    // Both options are needed to reach all the cases: tex_coords for the vt index, smooth for the
    // normals.
    surface.smooth = true;
    surface.tex_coords = true;
    try {
      LoadObj(mesh, path, MeshPlacement{}, Plain(), surface);
      ADD_FAILURE() << c.text;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), path + c.error);
    }
    // Without surfaces asked for, vt and vn are not read: no error.
    ObjMesh plain;
    // The overload taking only a translation asks for no surfaces, so the very file that has just
    // failed must load here.
    EXPECT_NO_THROW(LoadObj(plain, path, Vec3f::Zero(), Plain()));
  }
}

}  // namespace
}  // namespace glimra
