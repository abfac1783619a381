// The camera's rays: the fixed camera's arithmetic kept bit for bit, moved
// and turned cameras looking where they are told, the sample patterns, and
// the checks on bad values.
#include "glimra/camera.h"
#include "glimra/facing.h"
#include "glimra/shapes.h"

#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace glimra {
namespace {

bool SameBits(const Vec3f& a, const Vec3f& b) {
  return std::memcmp(a.data(), b.data(), sizeof(float) * 3) == 0;
}

// The one camera every scene had before cameras could move, written out as
// it always was computed.
Vec3f FixedCameraDirection(int32_t width, int32_t height, int32_t i,
                           int32_t j) {
  const float fov = 1.0471976f;
  const double t = std::tan(static_cast<double>(fov) * 0.5);
  const float dir_z = static_cast<float>(-height / (t + t));
  const float dir_y =
      static_cast<float>(height) * 0.5f - (static_cast<float>(i) + 0.5f);
  const float dir_x =
      (static_cast<float>(j) + 0.5f) - static_cast<float>(width) * 0.5f;
  return Vec3f(dir_x, dir_y, dir_z).normalized();
}

Scene Parse(const std::string& text) {
  Scene scene;
  EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(
      "width: 1 height: 1 saveFile: false " + text, &scene))
      << text;
  return scene;
}

// No camera block, an empty one and one that spells out the defaults all
// trace exactly the fixed camera's rays, at every pixel, for odd and even
// sizes (odd ones have a centre row and column where a component is 0).
TEST(CameraTest, DefaultCameraTracesTheFixedCameraRaysBitForBit) {
  const std::vector<std::string> scenes = {
      "",
      "camera {}",
      "camera { position { x: 0 y: 0 z: 0 } look_at { x: 0 y: 0 z: -1 } "
      "up { x: 0 y: 1 z: 0 } fov_degrees: 60 }",
  };
  const int32_t sizes[][2] = {{2, 1}, {7, 5}, {64, 48}, {33, 121}};
  for (const std::string& text : scenes) {
    const Camera camera = CameraFromScene(Parse(text));
    for (const auto& size : sizes) {
      const CameraRays rays(camera, size[0], size[1], 1);
      EXPECT_TRUE(SameBits(rays.origin(), Vec3f::Zero()));
      for (int32_t i = 0; i < size[1]; ++i) {
        for (int32_t j = 0; j < size[0]; ++j) {
          const Vec3f want = FixedCameraDirection(size[0], size[1], i, j);
          ASSERT_TRUE(SameBits(rays.Direction(i, j, 0), want))
              << "scene '" << text << "', " << size[0] << "x" << size[1]
              << " pixel " << i << "," << j;
        }
      }
    }
  }
}

TEST(CameraTest, TwoPixelPictureWorkedExample) {
  const CameraRays rays(Camera{}, 2, 1, 1);
  EXPECT_TRUE(SameBits(rays.Direction(0, 0, 0),
                       Vec3f(-0.5f, 0.0f, -0.8660254f).normalized()));
  EXPECT_TRUE(SameBits(rays.Direction(0, 1, 0),
                       Vec3f(0.5f, 0.0f, -0.8660254f).normalized()));
}

// A k x k pattern traces exactly the pixel rays of the picture k times as
// wide and high, for the fixed camera and for moved ones.
TEST(CameraTest, SquarePatternTracesTheRaysOfTheLargerPicture) {
  std::vector<Camera> cameras(3);
  cameras[1].position = Vec3f(3.0f, 2.0f, 1.0f);
  cameras[1].look_at = Vec3f(-1.0f, 0.5f, -7.0f);
  cameras[1].up = Vec3f(0.2f, 1.0f, 0.1f);
  cameras[1].fov_degrees = 45.0f;
  cameras[2].position = Vec3f(0.0f, 10.0f, -5.0f);
  cameras[2].look_at = Vec3f(0.0f, 0.0f, -5.0f);  // straight down
  cameras[2].up = Vec3f(0.0f, 0.0f, -1.0f);
  for (const Camera& camera : cameras) {
    for (int32_t k : {2, 3, 4}) {
      const int32_t w = 5, h = 3;
      const CameraRays small(camera, w, h, k * k);
      const CameraRays large(camera, k * w, k * h, 1);
      for (int32_t i = 0; i < h; ++i) {
        for (int32_t j = 0; j < w; ++j) {
          for (int32_t s = 0; s < k * k; ++s) {
            ASSERT_TRUE(SameBits(small.Direction(i, j, s),
                                 large.Direction(k * i + s / k,
                                                 k * j + s % k, 0)))
                << "k " << k << " pixel " << i << "," << j << " sample "
                << s;
          }
        }
      }
    }
  }
}

Camera MakeCamera(const Vec3f& position, const Vec3f& look_at, const Vec3f& up,
                  float fov_degrees) {
  Camera camera;
  camera.position = position;
  camera.look_at = look_at;
  camera.up = up;
  camera.fov_degrees = fov_degrees;
  return camera;
}

double Dot(const Vec3f& a, const Vec3f& b) {
  return double{a.x()} * b.x() + double{a.y()} * b.y() +
         double{a.z()} * b.z();
}

// The four-wide directions are the single ones, bit for bit, for the
// fixed camera and turned ones, on rows narrower and wider than four.
TEST(CameraTest, FourDirectionsAreThoseOfFourPixels) {
  struct Case {
    Vec3f position, look_at, up;
    float fov;
    int32_t w, h;
  };
  const Case cases[] = {
      {{0, 0, 0}, {0, 0, -1}, {0, 1, 0}, 60, 64, 48},
      {{0, 0, 0}, {0, 0, -1}, {0, 1, 0}, 60, 3, 5},
      {{4, 1, -2}, {-3, 0.5f, -9}, {0, 1, 0}, 30, 33, 21},
      {{-2, 3, 5}, {0, 0, -4}, {0.3f, 2, -0.4f}, 120, 17, 9},
      {{0, 0, 0}, {0, 0, -1}, {1, 0, 0}, 1e-3f, 10, 7},
  };
  for (const Case& c : cases) {
    const Camera camera = MakeCamera(c.position, c.look_at, c.up, c.fov);
    const CameraRays rays(camera, c.w, c.h, 1);
    for (int32_t i = 0; i < c.h; ++i) {
      for (int32_t j = 0; j < c.w; j += 4) {
        Vec3f four[4];
        rays.FourDirections(i, j, four);
        for (int32_t k = 0; k < 4; ++k) {
          ASSERT_TRUE(SameBits(four[k], rays.Direction(i, j + k, 0)))
              << "fov " << c.fov << " pixel " << i << "," << j + k;
        }
      }
    }
  }
}

// Rays start at the position; the centre pixel looks at look_at; rows go
// up along up (its part across the view), columns go right; the top and
// bottom pixel centres sit where the vertical field of view puts them.
TEST(CameraTest, MovedCameraLooksWhereItIsTold) {
  struct Case {
    Vec3f position, look_at, up;
    float fov;
  };
  const Case cases[] = {
      {{0, 0, 0}, {0, 0, -1}, {0, 1, 0}, 60},
      {{0, 0, 0}, {0, 0, 1}, {0, 1, 0}, 60},       // turned round
      {{4, 1, -2}, {-3, 0.5f, -9}, {0, 1, 0}, 30},
      {{1, 1, 1}, {1, -5, 1}, {1, 0, 0}, 90},       // straight down
      {{-2, 3, 5}, {0, 0, -4}, {0.3f, 2, -0.4f}, 120},  // up not at 90 deg
      {{0, 0, 0}, {0, 0, -1}, {1, 0, 0}, 60},       // rolled a quarter
  };
  const int32_t w = 9, h = 7;  // odd: pixel (3, 4) is the centre
  for (const Case& c : cases) {
    const Camera camera = MakeCamera(c.position, c.look_at, c.up, c.fov);
    const CameraRays rays(camera, w, h, 1);
    EXPECT_TRUE(SameBits(rays.origin(), c.position));
    const Vec3f view = (c.look_at - c.position).normalized();
    const Vec3f right = view.cross(c.up).normalized();
    const Vec3f up = right.cross(view);
    const Vec3f centre = rays.Direction(3, 4, 0);
    EXPECT_NEAR(Dot(centre, view), 1.0, 1e-6);
    EXPECT_GT(Dot(rays.Direction(0, 4, 0), up), 0.0);
    EXPECT_LT(Dot(rays.Direction(6, 4, 0), up), 0.0);
    EXPECT_NEAR(Dot(rays.Direction(0, 4, 0), right), 0.0, 1e-6);
    EXPECT_GT(Dot(rays.Direction(3, 8, 0), right), 0.0);
    EXPECT_LT(Dot(rays.Direction(3, 0, 0), right), 0.0);
    EXPECT_NEAR(Dot(rays.Direction(3, 0, 0), up), 0.0, 1e-6);
    // Row 0's centre lies (h - 1) / h of the way to the top edge, which
    // is fov / 2 from the view.
    const double half = c.fov * M_PI / 360.0;
    const double want = std::atan(std::tan(half) * (h - 1) / h);
    EXPECT_NEAR(std::acos(Dot(rays.Direction(0, 4, 0), view)), want, 1e-5)
        << c.fov;
    for (int32_t i = 0; i < h; ++i) {
      for (int32_t j = 0; j < w; ++j) {
        EXPECT_NEAR(rays.Direction(i, j, 0).norm(), 1.0f, 1e-6f);
      }
    }
  }
}

TEST(CameraTest, SamplePatterns) {
  struct Case {
    int32_t n;
    std::vector<SampleOffset> want;
  };
  const Case cases[] = {
      {1, {{0.5f, 0.5f}}},
      {4, {{0.25f, 0.25f}, {0.75f, 0.25f}, {0.25f, 0.75f}, {0.75f, 0.75f}}},
      {9,
       {{1 / 6.0f, 1 / 6.0f}, {0.5f, 1 / 6.0f}, {5 / 6.0f, 1 / 6.0f},
        {1 / 6.0f, 0.5f}, {0.5f, 0.5f}, {5 / 6.0f, 0.5f},
        {1 / 6.0f, 5 / 6.0f}, {0.5f, 5 / 6.0f}, {5 / 6.0f, 5 / 6.0f}}},
      {2, {{0.25f, 0.5f}, {0.75f, 0.118034f}}},
      {3, {{1 / 6.0f, 0.5f}, {0.5f, 0.118034f}, {5 / 6.0f, 0.736068f}}},
  };
  for (const Case& c : cases) {
    const std::vector<SampleOffset> got = SamplePattern(c.n);
    ASSERT_EQ(got.size(), c.want.size()) << c.n;
    for (size_t s = 0; s < got.size(); ++s) {
      EXPECT_NEAR(got[s].x, c.want[s].x, 1e-6f) << c.n << " sample " << s;
      EXPECT_NEAR(got[s].y, c.want[s].y, 1e-6f) << c.n << " sample " << s;
    }
  }
}

// Patterns that are not squares still put one sample in each column strip
// of the pixel and spread them over its height: no two share a row band of
// height 1 / (2n) (a low-discrepancy pattern, not a clump).
TEST(CameraTest, OtherPatternsSpreadOverThePixel) {
  for (int32_t n : {2, 3, 5, 8, 17, 99, 1000, 1023}) {
    const std::vector<SampleOffset> got = SamplePattern(n);
    ASSERT_EQ(got.size(), static_cast<size_t>(n));
    std::vector<bool> strip(static_cast<size_t>(n), false);
    std::vector<float> ys;
    for (const SampleOffset& o : got) {
      ASSERT_GT(o.x, 0.0f);
      ASSERT_LT(o.x, 1.0f);
      ASSERT_GT(o.y, 0.0f);
      ASSERT_LT(o.y, 1.0f);
      const size_t column = static_cast<size_t>(o.x * n);
      EXPECT_FALSE(strip[column]) << n;
      strip[column] = true;
      ys.push_back(o.y);
    }
    std::sort(ys.begin(), ys.end());
    for (size_t s = 1; s < ys.size(); ++s) {
      EXPECT_GT(ys[s] - ys[s - 1], 0.5f / n / n) << n;
    }
    EXPECT_LT(ys.front(), 2.0f / n) << n;
    EXPECT_GT(ys.back(), 1.0f - 2.0f / n) << n;
  }
}

// Every sample of a pixel lies inside it: between the rays through the
// pixel's corners, for square and other patterns.
TEST(CameraTest, SamplesStayInsideTheirPixel) {
  const int32_t w = 4, h = 3;
  for (int32_t n : {2, 4, 5, 16, 24}) {
    const CameraRays rays(Camera{}, w, h, n);
    for (int32_t i = 0; i < h; ++i) {
      for (int32_t j = 0; j < w; ++j) {
        for (int32_t s = 0; s < n; ++s) {
          const Vec3f d = rays.Direction(i, j, s);
          // Back on the image plane of the 1-sample picture, in pixels.
          const double depth = h / (2.0 * std::tan(M_PI / 6.0));
          const double x = -d.x() / d.z() * depth;
          const double y = -d.y() / d.z() * depth;
          EXPECT_GT(x, j - w * 0.5f) << n;
          EXPECT_LT(x, j + 1 - w * 0.5f) << n;
          EXPECT_LT(y, h * 0.5f - i) << n;
          EXPECT_GT(y, h * 0.5f - i - 1) << n;
        }
      }
    }
  }
}

// Flat shapes face the viewer: for the fixed camera's axis the old rule
// (z made non-negative), and for any camera the same rule turned with it.
TEST(CameraTest, FacingNormalIsTheFixedRuleTurnedWithTheCamera) {
  const Vec3f corners[][3] = {
      {{0, 0, -5}, {1, 0, -5}, {0, 1, -5}},        // faces +z
      {{0, 0, -5}, {0, 1, -5}, {1, 0, -5}},        // faces -z
      {{0, 0, -5}, {1, 0.5f, -6}, {0.3f, 1, -4}},  // slanted
      {{0, 0, -5}, {0.3f, 1, -4}, {1, 0.5f, -6}},
      {{1, 2, 3}, {1, 5, 3}, {1, 2, 7}},           // in a plane x = 1
  };
  const Vec3f z(0.0f, 0.0f, 1.0f);
  for (const auto& c : corners) {
    const Vec3f flat = FlatNormal(c[0], c[1], c[2]);
    const Vec3f facing = FacingNormal(c[0], c[1], c[2], z);
    for (int a = 0; a < 3; ++a) EXPECT_EQ(facing[a], flat[a]) << a;
  }
  // Turn shape and axis together: the normal turns with them.
  const Eigen::Matrix3f turns[] = {
      Eigen::AngleAxisf(0.7f, Vec3f(0, 1, 0)).toRotationMatrix(),
      Eigen::AngleAxisf(2.5f, Vec3f(1, 2, -1).normalized())
          .toRotationMatrix(),
      Eigen::AngleAxisf(-1.2f, Vec3f(1, 0, 0)).toRotationMatrix(),
  };
  for (const Eigen::Matrix3f& r : turns) {
    for (const auto& c : corners) {
      const Vec3f want = r * FlatNormal(c[0], c[1], c[2]);
      const Vec3f got = FacingNormal(r * c[0], r * c[1], r * c[2], r * z);
      EXPECT_LT((got - want).norm(), 1e-5f) << got.transpose() << " vs "
                                            << want.transpose();
      EXPECT_GE(got.dot(r * z), -1e-6f);
    }
  }
}

// The search a turned camera shades through: flat shapes get their facing
// normal, spheres keep theirs, and hits are the inner search's.
TEST(CameraTest, FacingSearchAnswersFlatShapesWithTheirFacingNormal) {
  const Material m;
  auto make_shapes = [&m] {
    ShapeList shapes;
    shapes.push_back(std::make_unique<Sphere>(Vec3f(0, 0, -5), m, 1.0f));
    shapes.push_back(std::make_unique<Triangle>(
        Vec3f(-1, -1, -8), Vec3f(-1, 1, -8), Vec3f(-1, 0, -9), m));
    shapes.push_back(std::make_unique<Rectangle>(
        Vec3f(2, -1, -7), Vec3f(2, 1, -7), Vec3f(3, 1, -6), Vec3f(3, -1, -6),
        m));
    return shapes;
  };
  const Vec3f back = Vec3f(1.0f, 0.2f, 0.5f).normalized();
  const ShapeList shapes = make_shapes();
  const std::vector<Vec3f> normals = FacingNormals(shapes, back);
  ASSERT_EQ(normals.size(), 3u);
  EXPECT_TRUE(std::isnan(normals[0].x()));
  const auto plain = MakePlainSearch(make_shapes());
  const auto facing = FacingSearch(MakePlainSearch(make_shapes()), normals);
  const Vec3f on_sphere(0, 0, -4);
  EXPECT_TRUE(SameBits(facing->Normal(0, on_sphere),
                       plain->Normal(0, on_sphere)));
  const auto* t = static_cast<const Triangle*>(shapes[1].get());
  const auto* q = static_cast<const Rectangle*>(shapes[2].get());
  EXPECT_TRUE(SameBits(facing->Normal(1, Vec3f::Zero()),
                       FacingNormal(t->p0, t->p1, t->p2, back)));
  EXPECT_TRUE(SameBits(facing->Normal(2, Vec3f::Zero()),
                       FacingNormal(q->p0, q->p1, q->p2, back)));
  EXPECT_GE(facing->Normal(1, Vec3f::Zero()).dot(back), 0.0f);
  // The triangle's own normal points away from this viewer.
  EXPECT_LT(plain->Normal(1, Vec3f::Zero()).dot(back), 0.0f);
  for (const Vec3f& dir : {Vec3f(0, 0, -1), Vec3f(0.3f, 0, -1).normalized(),
                           Vec3f(-0.1f, 0.05f, -1).normalized()}) {
    float d1 = -1, d2 = -1;
    uint32_t i1 = 99, i2 = 99;
    EXPECT_EQ(facing->Nearest(Vec3f::Zero(), dir, 1000.0f, d1, i1),
              plain->Nearest(Vec3f::Zero(), dir, 1000.0f, d2, i2));
    EXPECT_EQ(d1, d2);
    EXPECT_EQ(i1, i2);
  }
  EXPECT_EQ(facing->size(), 3u);
}

TEST(CameraTest, BadValuesAreRefusedNamingTheField) {
  struct Case {
    std::string camera;
    std::string message;
  };
  const Case cases[] = {
      {"camera { look_at { x: 0 y: 0 z: 0 } }",
       "camera.look_at (0, 0, 0) is the same point as camera.position"},
      {"camera { position { x: 1 y: 2 z: 3 } look_at { x: 1 y: 2 z: 3 } }",
       "camera.look_at (1, 2, 3) is the same point as camera.position"},
      {"camera { up { x: 0 y: 0 z: -2 } }",
       "camera.up (0, 0, -2) is parallel to the view direction"},
      {"camera { look_at { x: 0 y: -5 z: 0 } }",
       "camera.up (0, 1, 0) is parallel to the view direction"},
      {"camera { up { x: 0 y: 0 z: 0 } }",
       "camera.up (0, 0, 0) is parallel to the view direction"},
      {"camera { fov_degrees: 0 }", "camera.fov_degrees is 0: the vertical"},
      {"camera { fov_degrees: 180 }", "camera.fov_degrees is 180: the"},
      {"camera { fov_degrees: -10 }", "camera.fov_degrees is -10: the"},
      {"camera { fov_degrees: nan }", "camera.fov_degrees is nan: the"},
      {"camera { position { x: inf y: 0 z: 0 } }",
       "camera.position is (inf, 0, 0): every coordinate must be a finite"},
      {"camera { look_at { x: 0 y: nan z: -1 } }",
       "camera.look_at is (0, nan, -1): every coordinate"},
      {"camera { up { x: 0 y: 1 z: -inf } }", "camera.up is (0, 1, -inf)"},
  };
  for (const Case& c : cases) {
    const Camera camera = CameraFromScene(Parse(c.camera));
    try {
      CheckCamera(camera);
      ADD_FAILURE() << "accepted: " << c.camera;
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos)
          << e.what();
    }
    EXPECT_THROW(CameraRays(camera, 4, 4, 1), std::runtime_error) << c.camera;
  }
  // Just inside the limits.
  for (const char* ok : {"camera { fov_degrees: 179.9 }",
                         "camera { fov_degrees: 0.01 }",
                         "camera { up { x: 0 y: 0.001 z: -1 } }"}) {
    EXPECT_NO_THROW(CheckCamera(CameraFromScene(Parse(ok)))) << ok;
  }
}

TEST(CameraTest, SamplesPerPixelFrom1To1024) {
  for (int32_t n : {0, -1, 1025, 1 << 30}) {
    try {
      CheckSamplesPerPixel(n);
      ADD_FAILURE() << "accepted " << n;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()),
                "samples_per_pixel is " + std::to_string(n) +
                    ": it must be from 1 to 1024");
    }
    EXPECT_THROW(CameraRays(Camera{}, 2, 2, n), std::runtime_error);
  }
  for (int32_t n : {1, 1024}) EXPECT_NO_THROW(CheckSamplesPerPixel(n));
}

}  // namespace
}  // namespace glimra
