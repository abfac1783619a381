// The multi-threaded render driver against the rows rendered one by one on
// the calling thread (this file is also run under the thread sanitizer).
#include <gtest/gtest.h>

#include <iostream>
#include <memory>
#include <sstream>
#include <vector>

#include "glimra/material.h"
#include "glimra/render.h"
#include "glimra/shapes.h"

namespace glimra {
namespace {

// Every kind of shape, with reflection, refraction and the floor, so that
// the workers go through all of the shading code at once.
ShapeList MixedShapes() {
  const auto& presets = Presets();
  ShapeList shapes;
  shapes.push_back(std::make_unique<Sphere>(Vec3f(-3, 0, -16),
                                            presets[Scene::ivory], 2.0f));
  shapes.push_back(std::make_unique<Sphere>(Vec3f(-1, -1.5f, -12),
                                            presets[Scene::glass], 2.0f));
  shapes.push_back(std::make_unique<Sphere>(Vec3f(7, 5, -18),
                                            presets[Scene::mirror], 4.0f));
  shapes.push_back(std::make_unique<Triangle>(
      Vec3f(2, 2, -10), Vec3f(4, 2, -10), Vec3f(3, 4, -11),
      presets[Scene::green_rubber]));
  shapes.push_back(std::make_unique<Rectangle>(
      Vec3f(-6, -1, -9), Vec3f(-4, -1, -9), Vec3f(-4, 1, -9),
      Vec3f(-6, 1, -9), presets[Scene::red_plastic]));
  return shapes;
}

std::unique_ptr<Render> MakeRender(int32_t width, int32_t height) {
  auto render = std::make_unique<Render>(
      width, height, Vec3f(0, 0, 0),
      std::vector<Light>{{Vec3f(-20, 20, 20), 1.5f},
                         {Vec3f(30, 50, -25), 1.8f}});
  render->show_checkerboard = true;
  return render;
}

class RenderDriver : public ::testing::Test {
 protected:
  void SetUp() override { saved_ = std::cout.rdbuf(progress_.rdbuf()); }
  void TearDown() override { std::cout.rdbuf(saved_); }
  std::ostringstream progress_;
  std::streambuf* saved_ = nullptr;
};

TEST_F(RenderDriver, PictureEqualsRowsRenderedOneByOne) {
  auto sequential = MakeRender(48, 41);
  sequential->shapes = MixedShapes();
  for (int32_t row = 0; row < sequential->height; ++row) {
    sequential->RenderRows(row, 1);
  }

  auto threaded = MakeRender(48, 41);
  threaded->RenderSceneMultiThread(MixedShapes());

  ASSERT_EQ(threaded->frame_buffer.image.rows(), 41);
  ASSERT_EQ(threaded->frame_buffer.image.cols(), 48 * 3);
  EXPECT_TRUE(threaded->frame_buffer.image == sequential->frame_buffer.image);
  // Rows 0, 20 and 40 each print their bar, in whatever order they end.
  const std::string out = progress_.str();
  for (const char* bar : {"] 0 %\r", "] 48 %\r", "] 97 %\r"}) {
    EXPECT_NE(out.find(bar), std::string::npos) << bar;
  }
}

TEST_F(RenderDriver, TakesOverTheShapesInOrder) {
  ShapeList shapes = MixedShapes();
  std::vector<const Shape*> before;
  for (const auto& s : shapes) before.push_back(s.get());

  auto render = MakeRender(8, 4);
  render->RenderSceneMultiThread(std::move(shapes));

  ASSERT_EQ(render->shapes.size(), before.size());
  for (size_t i = 0; i < before.size(); ++i) {
    EXPECT_EQ(render->shapes[i].get(), before[i]) << "shape " << i;
  }
}

TEST_F(RenderDriver, EmptyPicturesReturnAtOnce) {
  auto no_rows = MakeRender(16, 0);
  no_rows->RenderSceneMultiThread(MixedShapes());
  EXPECT_EQ(no_rows->frame_buffer.image.size(), 0);
  EXPECT_EQ(progress_.str(), "");

  auto no_columns = MakeRender(0, 25);
  no_columns->RenderSceneMultiThread(MixedShapes());
  EXPECT_EQ(no_columns->frame_buffer.image.rows(), 25);
  EXPECT_EQ(no_columns->frame_buffer.image.cols(), 0);
}

// Several renders one after another in one process, as the module does
// call after call: each gets fresh workers and the same bytes.
TEST_F(RenderDriver, RepeatedRendersGiveTheSameBytes) {
  auto first = MakeRender(24, 20);
  first->RenderSceneMultiThread(MixedShapes());
  for (int i = 0; i < 5; ++i) {
    auto again = MakeRender(24, 20);
    again->RenderSceneMultiThread(MixedShapes());
    ASSERT_TRUE(again->frame_buffer.image == first->frame_buffer.image)
        << "render " << i + 2;
  }
}

}  // namespace
}  // namespace glimra
