// A tree over so many shapes that its large subtrees are built on threads
// of their own; also run under the thread sanitizer.
#include <gtest/gtest.h>

#include <cstring>
#include <iostream>
#include <memory>
#include <sstream>
#include <thread>

#include "glimra/material.h"
#include "glimra/render.h"
#include "glimra/shapes.h"

namespace glimra {
namespace {

bool SameBits(const Vec3f& a, const Vec3f& b) {
  return std::memcmp(a.data(), b.data(), sizeof(float) * 3) == 0;
}

TEST(BvhParallelBuild, AnswersLikeThePlainSearch) {
  if (std::thread::hardware_concurrency() < 2) {
    GTEST_SKIP() << "the tree is built on one thread here";
  }
  // More than four times the size a subtree needs to get a thread of its
  // own, so that the top node has at least one such child whatever the
  // split. Spheres and triangles alternate through a block in view.
  constexpr int kX = 60, kY = 48, kZ = 50;  // 144000 shapes
  const auto& presets = Presets();
  ShapeList shapes;
  for (int i = 0; i < kX; ++i) {
    for (int j = 0; j < kY; ++j) {
      for (int k = 0; k < kZ; ++k) {
        const Vec3f c(i * 0.2f - 6.0f, j * 0.2f - 4.8f, -5.0f - k * 0.3f);
        const Material& m = presets[(i + j + k) % kPresetCount];
        if ((i + j + k) % 2 == 0) {
          shapes.push_back(std::make_unique<Sphere>(c, m, 0.03f));
        } else {
          shapes.push_back(std::make_unique<Triangle>(
              c, c + Vec3f(0.05f, 0, 0), c + Vec3f(0, 0.05f, 0.01f), m));
        }
      }
    }
  }
  RenderSettings settings;
  settings.width = 1;
  settings.height = 1;
  ShapeList copy;
  for (const auto& s : shapes) {
    if (const auto* sp = dynamic_cast<const Sphere*>(s.get())) {
      copy.push_back(std::make_unique<Sphere>(*sp));
    } else {
      copy.push_back(std::make_unique<Triangle>(static_cast<const Triangle&>(*s)));
    }
  }
  const auto plain_search = MakePlainSearch(std::move(copy));
  const auto tree_search = MakeTreeSearch(std::move(shapes), Vec3f::Zero(),
                                          false, std::thread::hardware_concurrency());
  const Render plain_render(settings, *plain_search);
  const Render tree_render(settings, *tree_search);

  int hits = 0;
  for (int a = 0; a < 8; ++a) {
    for (int b = 0; b < 8; ++b) {
      const Vec3f dir =
          Vec3f(a * 0.11f - 0.4f, b * 0.09f - 0.33f, -1.0f).normalized();
      Vec3f hit_plain = Vec3f::Zero(), n_plain = Vec3f::Zero();
      Vec3f hit_tree = Vec3f::Zero(), n_tree = Vec3f::Zero();
      Material m_plain, m_tree;
      const bool plain = plain_render.SceneIntersect(Vec3f::Zero(), dir,
                                                     hit_plain, n_plain, m_plain);
      const bool tree =
          tree_render.SceneIntersect(Vec3f::Zero(), dir, hit_tree, n_tree, m_tree);
      ASSERT_EQ(plain, tree) << "ray " << a << ", " << b;
      if (!plain) continue;
      ++hits;
      EXPECT_TRUE(SameBits(hit_plain, hit_tree) && SameBits(n_plain, n_tree) &&
                  m_plain == m_tree)
          << "ray " << a << ", " << b;
    }
  }
  EXPECT_GT(hits, 32);  // the rays do reach the block
}

}  // namespace
}  // namespace glimra
