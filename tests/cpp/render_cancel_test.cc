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
LoadedScene SlowScene(int32_t width, int32_t height,
                      bool checkerboard = false) {
  LoadedScene scene;
  scene.settings.width = width;
  scene.settings.height = height;
  scene.settings.show_checkerboard = checkerboard;
  for (int i = 0; i < 1500; ++i) {
    const float x = static_cast<float>(i % 50) * 0.4f - 10.0f;
    const float y = static_cast<float>(i / 50) * 0.4f - 6.0f;
    scene.shapes.push_back(std::make_unique<Sphere>(
        Vec3f(x, y, -20.0f), PresetMaterial(Scene::red_rubber), 0.15f));
  }
  return scene;
}

// A caller-owned picture, every byte 0 before the render.
struct Picture {
  Picture(int32_t width, int32_t height)
      : row_bytes(static_cast<size_t>(width) * 3),
        bytes(row_bytes * height, 0) {}
  bool RowIsZero(int row) const {
    for (size_t k = 0; k < row_bytes; ++k) {
      if (bytes[row * row_bytes + k] != 0) return false;
    }
    return true;
  }
  size_t row_bytes;
  std::vector<uint8_t> bytes;
};

RenderOptions Plain(CancelCheck cancel) {
  RenderOptions options;
  options.search = SearchKind::kPlain;
  options.cancel = std::move(cancel);
  return options;
}

TEST(RenderCancel, StopsEarlyAndDropsRowsNotStarted) {
  Picture picture(64, 1024);
  std::atomic<int> calls{0};
  std::atomic<int> rows_done{0};
  RenderOptions options = Plain([&] {
    ++calls;
    return true;
  });
  options.row_done = [&](int32_t) { ++rows_done; };
  EXPECT_THROW(
      RenderPixels(SlowScene(64, 1024), options, picture.bytes.data()),
      RenderCancelled);
  EXPECT_EQ(calls.load(), 1);  // asked until it said stop, then no more
  // Rows are taken in order, so the last ones were never started.
  EXPECT_TRUE(picture.RowIsZero(1023));
  EXPECT_LT(rows_done.load(), 1024);
}

TEST(RenderCancel, ACheckThatThrowsStopsTheRenderAndItsErrorLeaves) {
  Picture picture(64, 1024);
  EXPECT_THROW(
      RenderPixels(SlowScene(64, 1024),
                   Plain([]() -> bool { throw std::out_of_range("x"); }),
                   picture.bytes.data()),
      std::out_of_range);
  EXPECT_TRUE(picture.RowIsZero(1023));
}

TEST(RenderCancel, TheCheckRunsOnTheCallingThreadOnly) {
  Picture picture(32, 64);
  const auto caller = std::this_thread::get_id();
  std::vector<std::thread::id> askers;  // only the caller appends
  RenderOptions options;
  options.cancel = [&] {
    askers.push_back(std::this_thread::get_id());
    return false;
  };
  RenderPixels(SlowScene(32, 64), options, picture.bytes.data());
  ASSERT_FALSE(askers.empty());  // at least the final question
  for (const auto& id : askers) EXPECT_EQ(id, caller);
}

TEST(RenderCancel, ACheckThatNeverStopsGivesTheSamePicture) {
  Picture plain(32, 48), checked(32, 48);
  RenderPixels(SlowScene(32, 48, true), {}, plain.bytes.data());
  RenderOptions options;
  options.cancel = [] { return false; };
  RenderPixels(SlowScene(32, 48, true), options, checked.bytes.data());
  EXPECT_TRUE(plain.bytes == checked.bytes);
  EXPECT_FALSE(plain.RowIsZero(47));
}

TEST(RenderCancel, AStopAskedForAfterTheLastRowStillCounts) {
  // Nothing to wait for: only the final question is asked, and it stops.
  for (int32_t height : {0, 2}) {
    Picture picture(4, height);
    int calls = 0;
    RenderOptions options;
    options.cancel = [&] {
      ++calls;
      return true;
    };
    LoadedScene empty;
    empty.settings.width = 4;
    empty.settings.height = height;
    EXPECT_THROW(RenderPixels(std::move(empty), options, picture.bytes.data()),
                 RenderCancelled);
    EXPECT_EQ(calls, 1) << height;
  }
}

}  // namespace
}  // namespace glimra
