// Shapes are carved out of shared blocks; shapes made and destroyed on
// different threads, in any order, must never share memory.
#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

#include "glimra/material.h"
#include "glimra/shapes.h"

namespace glimra {
namespace {

TEST(ShapeBlocksTest, ShapesOfManyThreadsKeepTheirOwnValues) {
  constexpr int kThreads = 4;
  constexpr int kShapes = 40000;  // several blocks per thread
  std::vector<ShapeList> lists(kThreads);
  std::vector<std::thread> makers;
  for (int t = 0; t < kThreads; ++t) {
    makers.emplace_back([&lists, t] {
      for (int i = 0; i < kShapes; ++i) {
        const float v = static_cast<float>(t * kShapes + i);
        if (i % 3 == 0) {
          lists[t].push_back(std::make_unique<Rectangle>(
              Vec3f(v, 0, 0), Vec3f(0, v, 0), Vec3f(0, 0, v), Vec3f(v, v, v),
              Material()));
        } else {
          lists[t].push_back(
              std::make_unique<Sphere>(Vec3f(v, v, v), Material(), v));
        }
      }
    });
  }
  for (auto& m : makers) m.join();
  // Every other shape goes on the making thread's neighbour, the rest stay.
  std::vector<std::thread> breakers;
  for (int t = 0; t < kThreads; ++t) {
    breakers.emplace_back([&lists, t] {
      ShapeList& list = lists[(t + 1) % kThreads];
      for (int i = 1; i < kShapes; i += 2) list[i].reset();
    });
  }
  for (auto& b : breakers) b.join();
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kShapes; i += 2) {
      const float v = static_cast<float>(t * kShapes + i);
      const Shape& s = *lists[t][i];
      ASSERT_EQ(s.position, Vec3f(v, i % 3 == 0 ? 0.0f : v, i % 3 == 0 ? 0.0f : v));
      if (i % 3 == 0) {
        ASSERT_EQ(static_cast<const Rectangle&>(s).p3, Vec3f(v, v, v));
      } else {
        ASSERT_EQ(static_cast<const Sphere&>(s).radius, v);
      }
    }
  }
  // A shape made after all that is still sound.
  Triangle on_stack(Vec3f(0, 0, 0), Vec3f(1, 0, 0), Vec3f(0, 1, 0), Material());
  auto copy = std::make_unique<Triangle>(on_stack);
  EXPECT_EQ(copy->p1, Vec3f(1, 0, 0));
}

}  // namespace
}  // namespace glimra
