// Stopping a render through its cancellation check.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "glimra/cancel.h"
#include "glimra/material.h"
#include "glimra/render.h"

namespace glimra {
namespace {

// Enough spheres that a 64 x 1024 picture takes a second or more when
// every pixel tests each of them for its own ray and its shadow ray (the
// plain search; the tree would finish before a stop could arrive).
ShapeList SlowShapes() {
  ShapeList shapes;
  for (int i = 0; i < 1500; ++i) {
    const float x = static_cast<float>(i % 50) * 0.4f - 10.0f;
    const float y = static_cast<float>(i / 50) * 0.4f - 6.0f;
    shapes.push_back(std::make_unique<Sphere>(
        Vec3f(x, y, -20.0f), PresetMaterial(Scene::red_rubber), 0.15f));
  }
  return shapes;
}

bool RowIsZero(const Render& render, int row) {
  return (render.frame_buffer.image.row(row).array() == 0).all();
}

TEST(RenderCancel, StopsEarlyAndDropsRowsNotStarted) {
  Render render(64, 1024, Vec3f::Zero(), {});
  render.use_plain_search = true;
  std::atomic<int> calls{0};
  EXPECT_THROW(render.RenderSceneMultiThread(SlowShapes(),
                                             [&] {
                                               ++calls;
                                               return true;
                                             }),
               RenderCancelled);
  EXPECT_EQ(calls.load(), 1);  // asked until it said stop, then no more
  // Rows are taken in order, so the last ones were never started.
  EXPECT_TRUE(RowIsZero(render, 1023));
  EXPECT_TRUE(render.cancelled.load());
}

TEST(RenderCancel, ACheckThatThrowsStopsTheRenderAndItsErrorLeaves) {
  Render render(64, 1024, Vec3f::Zero(), {});
  render.use_plain_search = true;
  EXPECT_THROW(render.RenderSceneMultiThread(
                   SlowShapes(), []() -> bool { throw std::out_of_range("x"); }),
               std::out_of_range);
  EXPECT_TRUE(RowIsZero(render, 1023));
}

TEST(RenderCancel, TheCheckRunsOnTheCallingThreadOnly) {
  Render render(32, 64, Vec3f::Zero(), {});
  const auto caller = std::this_thread::get_id();
  std::vector<std::thread::id> askers;  // only the caller appends
  render.RenderSceneMultiThread(SlowShapes(), [&] {
    askers.push_back(std::this_thread::get_id());
    return false;
  });
  ASSERT_FALSE(askers.empty());  // at least the final question
  for (const auto& id : askers) EXPECT_EQ(id, caller);
}

TEST(RenderCancel, ACheckThatNeverStopsGivesTheSamePicture) {
  Render plain(32, 48, Vec3f::Zero(), {});
  plain.show_checkerboard = true;
  plain.RenderSceneMultiThread(SlowShapes());
  Render checked(32, 48, Vec3f::Zero(), {});
  checked.show_checkerboard = true;
  checked.RenderSceneMultiThread(SlowShapes(), [] { return false; });
  EXPECT_TRUE(plain.frame_buffer.image == checked.frame_buffer.image);
}

TEST(RenderCancel, AStopAskedForAfterTheLastRowStillCounts) {
  // Nothing to wait for: only the final question is asked, and it stops.
  Render empty(4, 0, Vec3f::Zero(), {});
  EXPECT_THROW(empty.RenderSceneMultiThread({}, [] { return true; }),
               RenderCancelled);
  Render small(4, 2, Vec3f::Zero(), {});
  EXPECT_THROW(small.RenderSceneMultiThread({}, [] { return true; }),
               RenderCancelled);
}

TEST(RenderCancel, TheSameRenderCanRunAgainAfterAStop) {
  Render render(16, 40, Vec3f::Zero(), {});
  EXPECT_THROW(render.RenderSceneMultiThread(SlowShapes(), [] { return true; }),
               RenderCancelled);
  render.RenderSceneMultiThread({});  // the shapes are already in
  for (int row = 0; row < 40; ++row) EXPECT_FALSE(RowIsZero(render, row));
}

}  // namespace
}  // namespace glimra
