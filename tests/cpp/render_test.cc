// The render context, nearest-hit search, shading, rows and the driver.
#include "glimra/render.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <sstream>
#include <stdexcept>

namespace glimra {
namespace {

const Material& Preset(Scene::MaterialType t) { return Presets()[t]; }

TEST(FrameBuffer, SizesAndErrors) {
  FrameBuffer fb(4, 2);
  EXPECT_EQ(fb.image.rows(), 2);
  EXPECT_EQ(fb.image.cols(), 12);
  EXPECT_TRUE((fb.image.array() == 0).all());
  EXPECT_NO_THROW(FrameBuffer(0, 0));
  for (auto [w, h] : {std::pair{-1, 10}, std::pair{10, -1}}) {
    try {
      FrameBuffer bad(w, h);
      ADD_FAILURE();
    } catch (const std::logic_error& e) {
      EXPECT_STREQ(e.what(), "Invalid values for Resize(x,y)");
    }
  }
  // 3 * width must fit in a signed 32-bit integer.
  EXPECT_THROW(FrameBuffer(std::numeric_limits<int32_t>::max() / 3 + 1, 1),
               std::runtime_error);
}

TEST(RenderContext, DefaultsAndDefaultLight) {
  Render render(4, 2, Vec3f::Zero(), {});
  ASSERT_EQ(render.lights.size(), 1u);
  EXPECT_EQ(render.lights[0].position, Vec3f(-20, 20, 20));
  EXPECT_EQ(render.lights[0].intensity, 1.5f);
  EXPECT_EQ(render.background_color,
            Vec3f(0.19607843f, 0.70588237f, 0.80392158f));
  EXPECT_EQ(render.fov, 1.0471976f);
  EXPECT_EQ(render.width, 4);
  EXPECT_EQ(render.height, 2);
  Render lit(1, 1, Vec3f::Zero(),
             {{Vec3f(1, 2, 3), 0.5f}, {Vec3f(4, 5, 6), 2.0f}});
  ASSERT_EQ(lit.lights.size(), 2u);
  EXPECT_EQ(lit.lights[1].position, Vec3f(4, 5, 6));
  EXPECT_THROW(Render(-1, 1, Vec3f::Zero(), {}), std::logic_error);
}

TEST(SceneIntersect, NothingToHit) {
  Render render(1, 1, Vec3f::Zero(), {});
  Vec3f hit(7, 7, 7), n(7, 7, 7);
  Material m;
  EXPECT_FALSE(render.SceneIntersect(Vec3f::Zero(), Vec3f(0, 0, -1), hit, n, m));
  EXPECT_EQ(hit, Vec3f(7, 7, 7));  // untouched
  EXPECT_EQ(render.CastRay(Vec3f::Zero(), Vec3f(0, 0, -1), 0),
            render.background_color);
}

TEST(SceneIntersect, Checkerboard) {
  Render render(1, 1, Vec3f::Zero(), {});
  render.show_checkerboard = true;
  Vec3f hit, n;
  Material m;
  ASSERT_TRUE(render.SceneIntersect(Vec3f::Zero(),
                                    Vec3f(0, -1, -1).normalized(), hit, n, m));
  EXPECT_EQ(hit, Vec3f(0, -0.99999994f, -0.99999994f));
  EXPECT_EQ(n, Vec3f(0, 1, 0));
  EXPECT_EQ(m.diffuse_color, Vec3f(0.3f, 0.2f, 0.1f));
  EXPECT_EQ(m.albedo, Preset(Scene::chessboard).albedo);

  // Parallel enough, or upwards: no floor.
  EXPECT_FALSE(render.SceneIntersect(
      Vec3f::Zero(), Vec3f(0, 0.0005f, -1).normalized(), hit, n, m));
  EXPECT_FALSE(render.SceneIntersect(
      Vec3f::Zero(), Vec3f(0, -0.0005f, -1).normalized(), hit, n, m));
  EXPECT_FALSE(render.SceneIntersect(Vec3f::Zero(), Vec3f(0, 1, 0), hit, n, m));

  // Colour of the square under a point, by dropping a ray straight down.
  auto colour_at = [&](float x, float z) {
    Vec3f h, normal;
    Material mat;
    const bool hit_floor =
        render.SceneIntersect(Vec3f(x, 0, z), Vec3f(0, -1, 0), h, normal, mat);
    EXPECT_TRUE(hit_floor) << x << " " << z;
    return mat.diffuse_color;
  };
  // z truncates toward zero: -2 < z < 2 is one double-depth row.
  EXPECT_EQ(colour_at(0.5f, 1.5f), colour_at(0.5f, -1.5f));
  EXPECT_NE(colour_at(0.5f, 1.5f), colour_at(0.5f, 2.5f));
  EXPECT_NE(colour_at(0.5f, 1.5f), colour_at(-0.5f, 1.5f));
  // The borders are strict.
  for (auto [x, z] : {std::pair{20.0f, 0.0f}, std::pair{-20.0f, 0.0f},
                      std::pair{0.0f, 30.0f}, std::pair{0.0f, -30.0f}}) {
    EXPECT_FALSE(
        render.SceneIntersect(Vec3f(x, 0, z), Vec3f(0, -1, 0), hit, n, m));
  }
}

TEST(SceneIntersect, TiesAndFarHits) {
  Render render(1, 1, Vec3f::Zero(), {});
  ShapeList shapes;
  shapes.push_back(std::make_unique<Sphere>(Vec3f(0, 0, -10), Preset(Scene::glass), 1));
  shapes.push_back(std::make_unique<Sphere>(Vec3f(0, 0, -10), Preset(Scene::mirror), 1));
  render.shapes = std::move(shapes);
  Vec3f hit, n;
  Material m;
  ASSERT_TRUE(render.SceneIntersect(Vec3f::Zero(), Vec3f(0, 0, -1), hit, n, m));
  EXPECT_EQ(m, Preset(Scene::glass));  // the earlier of two equals
  EXPECT_EQ(hit, Vec3f(0, 0, -9));

  // A sphere 1500 away fills the outputs but does not count.
  Render far(1, 1, Vec3f::Zero(), {});
  far.shapes.push_back(std::make_unique<Sphere>(Vec3f(0, 0, -1501), Preset(Scene::glass), 1));
  EXPECT_FALSE(far.SceneIntersect(Vec3f::Zero(), Vec3f(0, 0, -1), hit, n, m));
  EXPECT_EQ(hit, Vec3f(0, 0, -1500));

  // A shape exactly as far as the floor wins over the floor.
  Render both(1, 1, Vec3f::Zero(), {});
  both.show_checkerboard = true;
  both.shapes.push_back(std::make_unique<Triangle>(
      Vec3f(-1, -1, 1), Vec3f(1, -1, 1), Vec3f(0, -1, -3), Preset(Scene::red_rubber)));
  ASSERT_TRUE(both.SceneIntersect(Vec3f::Zero(), Vec3f(0, -1, 0), hit, n, m));
  EXPECT_EQ(m, Preset(Scene::red_rubber));
}

// The worked example: one ivory sphere, one light at the camera.
std::unique_ptr<Render> WorkedExample(const Vec3f& light) {
  auto render = std::make_unique<Render>(1, 1, Vec3f::Zero(),
                                         std::vector<Light>{{light, 1.5f}});
  render->shapes.push_back(
      std::make_unique<Sphere>(Vec3f(0, 0, -16), Preset(Scene::ivory), 2));
  return render;
}

std::array<int, 3> Pixel(Render& render, int x = 0, int y = 0) {
  render.RenderRows(y, 1);
  const auto& img = render.frame_buffer.image;
  return {img(y, 3 * x), img(y, 3 * x + 1), img(y, 3 * x + 2)};
}

class Shading : public testing::Test {
 protected:
  void SetUp() override {
    saved_ambient_ = AmbientLight;
    AmbientLight = 0.05f;
  }
  void TearDown() override { AmbientLight = saved_ambient_; }
  float saved_ambient_;
};

TEST_F(Shading, WorkedExamples) {
  testing::internal::CaptureStdout();
  EXPECT_EQ(Pixel(*WorkedExample(Vec3f(0, 0, 0))),
            (std::array<int, 3>{217, 236, 216}));
  EXPECT_EQ(Pixel(*WorkedExample(Vec3f(0, 10, -4))),
            (std::array<int, 3>{76, 95, 82}));

  // A sphere on the way to the light leaves ambient and reflection only.
  auto blocked_ptr = WorkedExample(Vec3f(0, 10, -4));
  Render& blocked = *blocked_ptr;
  blocked.shapes.push_back(
      std::make_unique<Sphere>(Vec3f(0, 5, -9), Preset(Scene::ivory), 1));
  const Vec3f c = blocked.CastRay(Vec3f::Zero(), Vec3f(0, 0, -1), 0);
  const Material& ivory = Preset(Scene::ivory);
  for (int k = 0; k < 3; ++k) {
    const float want = ((((0.0f * ivory.diffuse_color[k]) * 0.6f +
                          ivory.diffuse_color[k] * 0.05f) +
                         (1.0f * 0.0f) * 0.3f) +
                        blocked.background_color[k] * 0.15f) +
                       0.0f * 0.0f;
    EXPECT_EQ(c[k], want) << k;
  }
  testing::internal::GetCapturedStdout();
}

TEST_F(Shading, AmbientLevelAppliesToEveryHit) {
  auto render_ptr = WorkedExample(Vec3f(0, 0, 0));
  Render& render = *render_ptr;
  const Vec3f base = render.CastRay(Vec3f::Zero(), Vec3f(0, 0, -1), 0);
  AmbientLight = 0.5f;
  const Vec3f brighter = render.CastRay(Vec3f::Zero(), Vec3f(0, 0, -1), 0);
  EXPECT_GT(brighter.x(), base.x());
}

TEST_F(Shading, FacingMirrorsEndAtDepthFive) {
  testing::internal::CaptureStdout();
  Render render(1, 1, Vec3f::Zero(), {});
  render.background_color = Vec3f(1, 0, 0);
  Material perfect = Preset(Scene::mirror);
  perfect.albedo = Vec4f(0, 0, 1, 0);
  render.shapes.push_back(std::make_unique<Rectangle>(
      Vec3f(-5, -5, -10), Vec3f(5, -5, -10), Vec3f(5, 5, -10),
      Vec3f(-5, 5, -10), perfect));
  render.shapes.push_back(std::make_unique<Rectangle>(
      Vec3f(-5, -5, 10), Vec3f(5, -5, 10), Vec3f(5, 5, 10), Vec3f(-5, 5, 10),
      perfect));
  const Vec3f c = render.CastRay(Vec3f::Zero(), Vec3f(0, 0, -1), 0);
  // Five hits each add the ambient 0.05, then the background (red) ends it.
  EXPECT_NEAR(c.x(), 1.25f, 1e-5f);
  EXPECT_NEAR(c.y(), 0.25f, 1e-5f);
  EXPECT_EQ(render.CastRay(Vec3f::Zero(), Vec3f(0, 0, -1), 5),
            render.background_color);
  testing::internal::GetCapturedStdout();
}

TEST(ChannelByte, Conversion) {
  const std::pair<float, int> cases[] = {
      {0.5f, 127}, {1.0f, 255}, {2.0f, 255}, {0.999f, 254}, {0.0f, 0},
      {-0.5f, 0},  {-3.0f, 0},  {std::nanf(""), 255},
      {std::numeric_limits<float>::infinity(), 255}};
  for (auto [c, byte] : cases) EXPECT_EQ(ChannelByte(c), byte) << c;
}

TEST(RenderRows, CameraDirections) {
  // A 2 x 1 picture looks along normalized((+-0.5, 0, -0.8660254)).
  Render render(2, 1, Vec3f::Zero(), {});
  render.background_color = Vec3f(0, 0, 0);
  const Vec3f left = Vec3f(-0.5f, 0, -0.8660254f).normalized();
  // A triangle that only the left ray meets shows which rays were shot.
  render.shapes.push_back(std::make_unique<Triangle>(
      left * 10 + Vec3f(-0.01f, -0.01f, 0), left * 10 + Vec3f(0.01f, -0.01f, 0),
      left * 10 + Vec3f(0, 0.02f, 0), Preset(Scene::ivory)));
  testing::internal::CaptureStdout();
  render.RenderRows(0, 1);
  testing::internal::GetCapturedStdout();
  const auto& img = render.frame_buffer.image;
  EXPECT_NE(img(0, 0) + img(0, 1) + img(0, 2), 0);
  EXPECT_EQ(img(0, 3) + img(0, 4) + img(0, 5), 0);
}

TEST(RenderRows, ProgressBar) {
  Render render(1, 40, Vec3f::Zero(), {});
  struct Case {
    int row;
    std::string out;
  };
  const Case cases[] = {
      {20, "[" + std::string(15, '=') + ">" + std::string(14, ' ') + "] 50 %\r"},
      {21, ""},
      {0, "[>" + std::string(29, ' ') + "] 0 %\r"},
  };
  for (const Case& c : cases) {
    testing::internal::CaptureStdout();
    render.RenderRows(c.row, 1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.out) << c.row;
  }
}

TEST(RenderSceneMultiThread, RendersEveryRowAndTakesTheShapes) {
  ShapeList shapes;
  shapes.push_back(std::make_unique<Sphere>(Vec3f(0, 0, -5), Preset(Scene::red_rubber), 1));
  shapes.push_back(std::make_unique<Sphere>(Vec3f(1, 0, -5), Preset(Scene::glass), 1));
  Render threaded(33, 41, Vec3f::Zero(), {});
  testing::internal::CaptureStdout();
  threaded.RenderSceneMultiThread(std::move(shapes));
  const std::string out = testing::internal::GetCapturedStdout();
  ASSERT_EQ(threaded.shapes.size(), 2u);
  EXPECT_EQ(threaded.shapes[1]->material, Preset(Scene::glass));
  // Rows 0, 20 and 40 print a bar each.
  EXPECT_EQ(std::count(out.begin(), out.end(), '\r'), 3);

  // Same picture when the rows are rendered one by one on this thread.
  Render serial(33, 41, Vec3f::Zero(), {});
  serial.shapes.push_back(std::make_unique<Sphere>(Vec3f(0, 0, -5), Preset(Scene::red_rubber), 1));
  serial.shapes.push_back(std::make_unique<Sphere>(Vec3f(1, 0, -5), Preset(Scene::glass), 1));
  testing::internal::CaptureStdout();
  for (int row = 0; row < 41; ++row) serial.RenderRows(row, 1);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(threaded.frame_buffer.image, serial.frame_buffer.image);
}

TEST(RenderSceneMultiThread, EmptyPictures) {
  Render no_rows(5, 0, Vec3f::Zero(), {});
  no_rows.RenderSceneMultiThread({});
  Render no_columns(0, 3, Vec3f::Zero(), {});
  testing::internal::CaptureStdout();
  no_columns.RenderSceneMultiThread({});
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "[>" + std::string(29, ' ') + "] 0 %\r");
}

// A shape whose test throws, to see that a failed row is not lost.
class Exploding : public Sphere {
 public:
  using Sphere::Sphere;
  bool RayIntersect(const Vec3f&, const Vec3f&, float&) const override {
    throw std::runtime_error("shape test failed");
  }
};

TEST(RenderSceneMultiThread, RowFailureReachesTheCaller) {
  ShapeList shapes;
  shapes.push_back(std::make_unique<Exploding>(Vec3f(0, 0, -5), Preset(Scene::ivory), 1));
  Render render(4, 4, Vec3f::Zero(), {});
  render.use_plain_search = true;  // the tree tests spheres by their kind
  testing::internal::CaptureStdout();
  EXPECT_THROW(render.RenderSceneMultiThread(std::move(shapes)),
               std::runtime_error);
  testing::internal::GetCapturedStdout();
}

}  // namespace
}  // namespace glimra
