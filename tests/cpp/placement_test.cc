// Mesh placement: scale, then turns about x, y and z, then translation;
// without scale and rotation exactly the old shift.
#include "glimra/placement.h"

#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>

namespace glimra {
namespace {

bool SameBits(const Vec3f& a, const Vec3f& b) {
  return std::memcmp(a.data(), b.data(), sizeof(float) * 3) == 0;
}

Scene::Obj ParseObj(const std::string& fields) {
  Scene scene;
  EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(
      "width: 1 height: 1 saveFile: false obj { fname: \"m.obj\" " + fields +
          " }",
      &scene))
      << fields;
  return scene.obj(0);
}

// Vertices that an identity done by arithmetic could change: signed zeros,
// tiny and huge values.
const Vec3f kVertices[] = {
    {0.0f, -0.0f, 0.0f},
    {-0.0f, -0.0f, -0.0f},
    {1.0f, 2.0f, 3.0f},
    {0.1f, -0.7f, 1e-30f},
    {3.4e38f, -1e-45f, 12345.678f},
};

TEST(PlacementTest, WithoutScaleAndRotationOnlyTheShiftIsApplied) {
  const char* entries[] = {
      "",
      "translation { x: 0.5 y: -1 z: -5 }",
      "scale: 1 translation { x: 0.5 y: -1 z: -5 }",
      "rotation { x: 0 y: 0 z: 0 } translation { x: 0.5 y: -1 z: -5 }",
      "scale: 1 rotation { x: 0 y: -0 z: 0 }",
  };
  for (const char* entry : entries) {
    const MeshPlacement placement = PlacementFromObj(ParseObj(entry), 0);
    const VertexMap map(placement);
    for (const Vec3f& v : kVertices) {
      EXPECT_TRUE(SameBits(map(v), v + placement.translation))
          << entry << " " << v.transpose();
    }
  }
}

TEST(PlacementTest, ScaleTurnsAndShiftInOrder) {
  struct Case {
    std::string entry;
    Vec3f in, want;
  };
  const Case cases[] = {
      {"scale: 2", {1, -2, 3}, {2, -4, 6}},
      {"scale: -0.5", {1, -2, 3}, {-0.5f, 1, -1.5f}},
      // Positive quarter turns: y to z about x, z to x about y, x to y
      // about z.
      {"rotation { x: 90 y: 0 z: 0 }", {0, 1, 0}, {0, 0, 1}},
      {"rotation { x: 0 y: 90 z: 0 }", {0, 0, 1}, {1, 0, 0}},
      {"rotation { x: 0 y: 0 z: 90 }", {1, 0, 0}, {0, 1, 0}},
      {"rotation { x: 0 y: 0 z: -90 }", {1, 0, 0}, {0, -1, 0}},
      {"rotation { x: 0 y: 0 z: 450 }", {1, 0, 0}, {0, 1, 0}},
      {"rotation { x: 180 y: 0 z: 0 }", {1, 2, 3}, {1, -2, -3}},
      {"rotation { x: 0 y: 0 z: 45 }",
       {1, 0, 0},
       {0.70710678f, 0.70710678f, 0}},
      // x first, then y: (0, 1, 0) -> (0, 0, 1) -> (1, 0, 0). The other
      // order would leave it at (0, 0, 1).
      {"rotation { x: 90 y: 90 z: 0 }", {0, 1, 0}, {1, 0, 0}},
      // y, then z: (0, 0, 1) -> (1, 0, 0) -> (0, 1, 0).
      {"rotation { x: 0 y: 90 z: 90 }", {0, 0, 1}, {0, 1, 0}},
      // Scale and turn before the shift: (1, 0, 0) -> (2, 0, 0) ->
      // (0, 2, 0) -> (1, 4, 3).
      {"scale: 2 rotation { x: 0 y: 0 z: 90 } translation { x: 1 y: 2 z: 3 }",
       {1, 0, 0},
       {1, 4, 3}},
  };
  for (const Case& c : cases) {
    const VertexMap map(PlacementFromObj(ParseObj(c.entry), 0));
    const Vec3f got = map(c.in);
    for (int a = 0; a < 3; ++a) {
      EXPECT_NEAR(got[a], c.want[a], 1e-6f) << c.entry << " axis " << a;
    }
  }
}

// Quarter turns move whole-number vertices to whole numbers exactly: a
// turned box stays square to the axes.
TEST(PlacementTest, QuarterTurnsAreExact) {
  for (const char* entry :
       {"rotation { x: 90 y: 180 z: 270 }", "rotation { x: -90 y: 0 z: 90 }",
        "rotation { x: 360 y: -180 z: 720 }"}) {
    const VertexMap map(PlacementFromObj(ParseObj(entry), 0));
    for (const Vec3f& v : {Vec3f(1, 2, 3), Vec3f(-7, 0, 5)}) {
      const Vec3f got = map(v);
      for (int a = 0; a < 3; ++a) {
        EXPECT_EQ(got[a], std::round(got[a])) << entry;
      }
      EXPECT_EQ(got.cwiseAbs().sum(), v.cwiseAbs().sum()) << entry;
    }
  }
}

TEST(PlacementTest, BadValuesAreRefusedNamingEntryAndField) {
  struct Case {
    std::string entry;
    std::string message;
  };
  const Case cases[] = {
      {"scale: 0",
       "obj[3] (\"m.obj\"): scale is 0: it must be a finite number other "
       "than 0"},
      {"scale: -0", "obj[3] (\"m.obj\"): scale is -0: it must be"},
      {"scale: inf", "obj[3] (\"m.obj\"): scale is inf: it must be"},
      {"scale: nan", "obj[3] (\"m.obj\"): scale is nan: it must be"},
      {"rotation { x: 0 y: nan z: 0 }",
       "obj[3] (\"m.obj\"): rotation is (0, nan, 0): every angle must be a "
       "finite number of degrees"},
      {"rotation { x: -inf y: 0 z: 0 }",
       "obj[3] (\"m.obj\"): rotation is (-inf, 0, 0)"},
  };
  for (const Case& c : cases) {
    try {
      PlacementFromObj(ParseObj(c.entry), 3);
      ADD_FAILURE() << "accepted: " << c.entry;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()).substr(0, c.message.size()), c.message)
          << e.what();
    }
  }
}

}  // namespace
}  // namespace glimra
