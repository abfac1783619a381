// The float film under the 8-bit picture, and the passes beside it.
#include "glimra/film.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <utility>
#include <vector>

#include "glimra/intersect.h"
#include "glimra/render.h"
#include "random_scene.h"

namespace glimra {
namespace {

// Each run names its first shape, its length and an id. AddEach counts the id up along the run, so
// shape 10 in the run (9, 2, 6) is object 7, while AddOne gives the same id to the whole run.
// Shape 11 lies past the last run and has no object.
TEST(ObjectIds, RunsOfOneEachAndOfOneForAll) {
  ObjectIds ids;
  ids.AddEach(0, 3, 0);   // shapes 0-2: objects 0-2
  ids.AddOne(3, 4, 3);    // shapes 3-6: object 3
  ids.AddOne(7, 0, 99);   // an empty mesh takes no shape
  ids.AddOne(7, 2, 5);    // shapes 7-8: object 5 (4 had no faces)
  ids.AddEach(9, 2, 6);   // shapes 9-10: objects 6-7
  const int32_t want[] = {0, 1, 2, 3, 3, 3, 3, 5, 5, 6, 7, kNoObjectId};
  for (uint32_t shape = 0; shape < 12; ++shape) {
    EXPECT_EQ(ids.Of(shape), want[shape]) << "shape " << shape;
  }
  EXPECT_EQ(ObjectIds().Of(0), kNoObjectId);
  // Runs must be added in shape order: shapes 0 to 10 are already numbered, so one starting at 4
  // is refused.
  EXPECT_THROW(ids.AddEach(4, 1, 0), std::logic_error);
}

// Rows of every width up to 40 (the whole-row runs and the channels left
// over), of edge values and of random bit patterns: each byte is
// ChannelByte of its channel, and the bytes beside the row stay untouched.
TEST(ByteFilm, EveryChannelIsChannelByteOfIt) {
  const float inf = std::numeric_limits<float>::infinity();
  // Values where a conversion to a byte can slip: signed zeros, infinities, NaNs of both signs,
  // numbers outside 0 to 1, the neighbours of 1 and of 1/255, and magnitudes close to overflow
  // when scaled by 255.
  const float edges[] = {0.0f, -0.0f, 1.0f, 0.5f, -0.5f, 2.0f, inf, -inf,
                         std::nanf(""), -std::nanf(""),
                         std::numeric_limits<float>::denorm_min(),
                         std::nextafter(1.0f, 0.0f), std::nextafter(1.0f, 2.0f),
                         254.5f / 255.0f, 1.0f / 255.0f,
                         std::nextafter(1.0f / 255.0f, 0.0f), 3e38f, -3e38f,
                         std::numeric_limits<float>::max() / 255.0f};
  uint32_t state = 12345;
  auto next = [&state] {
    // Unsigned arithmetic wraps by definition, and the start value is fixed, so each run of the
    // test sees the same sequence.
    state = state * 1664525u + 1013904223u;
    return state;
  };
  for (int32_t width = 0; width <= 40; ++width) {
    std::vector<float> color(static_cast<size_t>(width) * 3);
    for (size_t k = 0; k < color.size(); ++k) {
      const uint32_t r = next();
      // The remainder picks one of three sources. The index into the edge values comes from the
      // higher bits, since the low bits of such a generator repeat quickly.
      if (r % 3 == 0) {
        color[k] = edges[(r >> 8) % (sizeof edges / sizeof edges[0])];
      } else if (r % 3 == 1) {
        // r >> 8 is below 2^24 and so exact as a float. Scaled by 2^-23 it lies in 0 to 2, and the
        // shift makes that -0.5 to just under 1.5, which puts values on both sides of the 0 to 1
        // range.
        color[k] = static_cast<float>(r >> 8) * 0x1p-23f - 0.5f;
      } else {
        // Any 32 bits may turn up here, NaNs and subnormals included. Copying the bytes keeps the
        // pattern as it was drawn.
        const uint32_t bits = next();
        std::memcpy(&color[k], &bits, sizeof bits);
      }
    }
    // Two rows of the band; the first stays as it was.
    std::vector<uint8_t> bytes(color.size() * 2 + 1, 0xA5);
    // The buffer starts at row 7 of the picture, so row 8 begins width * 3 bytes in. With width 2,
    // bytes 0 to 5 belong to row 7, bytes 6 to 11 to row 8, and byte 12 is a guard behind the end.
    ByteFilm film(bytes.data(), width, 7);
    FilmRow row;
    row.width = width;
    row.color = color.data();
    film.SetRow(8, row);
    for (size_t k = 0; k < color.size(); ++k) {
      ASSERT_EQ(bytes[color.size() + k], ChannelByte(color[k]))
          << "width " << width << ", channel " << k << ": " << color[k];
      ASSERT_EQ(bytes[k], 0xA5) << "width " << width;
    }
    EXPECT_EQ(bytes.back(), 0xA5) << "width " << width;
  }
}

// Every pass of a band, kept apart.
struct Passes {
  // Colour and normal take three floats a pixel, the others one value. The vectors start zeroed,
  // and a width or row count of 0 leaves them empty.
  Passes(int32_t width, int32_t rows)
      : color(width * rows * 3), depth(width * rows), normal(width * rows * 3),
        id(width * rows), alpha(width * rows) {}
  // Points each pass at the given pixel, so that a band can write into its part of the whole
  // picture. In a picture 23 wide, row 5 starts at pixel 115, which is float 345 of the colour.
  // The pointers borrow from the vectors, which must outlive the film and must not be resized
  // meanwhile.
  PassArrays Arrays(size_t first_pixel) {
    PassArrays a;
    a.color = color.data() + first_pixel * 3;
    a.depth = depth.data() + first_pixel;
    a.normal = normal.data() + first_pixel * 3;
    a.object_id = id.data() + first_pixel;
    a.alpha = alpha.data() + first_pixel;
    return a;
  }
  std::vector<float> color, depth, normal;
  std::vector<int32_t> id;
  std::vector<float> alpha;
};

// Makes the id equal to the shape index, so tests can compare the two directly.
ObjectIds EachShapeItsOwn(size_t shapes) {
  ObjectIds ids;
  ids.AddEach(0, static_cast<uint32_t>(shapes), 0);
  return ids;
}

// The draws come from one seeded generator, so their order is part of the scene: moving or adding
// a draw changes all that follow for the same seed. Size and sample count draw nothing. The object
// ids are left unset here; Copy fills them in.
LoadedScene RandomLoadedScene(uint32_t seed, int32_t width, int32_t height,
                              int32_t samples) {
  testing_scenes::RandomScene random(seed);
  LoadedScene scene;
  scene.shapes = random.Shapes();
  scene.settings.width = width;
  scene.settings.height = height;
  scene.settings.lights = random.Lights();
  scene.settings.show_checkerboard = random.Chance(0.7);
  scene.settings.samples_per_pixel = samples;
  if (random.Chance(0.5)) {
    scene.settings.camera.position = Vec3f(random.Uniform(-2, 2), 1, 3);
    scene.settings.camera.look_at = random.Point();
  }
  return scene;
}

// A render consumes the scene it is given, and the shapes are held by unique pointers, so
// rendering one scene repeatedly needs its shapes cloned each time.
LoadedScene Copy(const LoadedScene& scene) {
  LoadedScene copy;
  copy.settings = scene.settings;
  copy.shapes = testing_scenes::CopyShapes(scene.shapes);
  copy.object_ids = EachShapeItsOwn(scene.shapes.size());
  return copy;
}

// Renders every pass of the picture in the bands cut at `cuts`.
Passes RenderAll(const LoadedScene& scene, const std::vector<int32_t>& cuts,
                 unsigned threads) {
  const int32_t width = scene.settings.width;
  Passes passes(width, scene.settings.height);
  // Neighbouring cuts bound one band, with the end row excluded: {0, 5, 6, 17} gives rows 0-4, row
  // 5 and rows 6-16. The cuts must start at 0 and end at the height for the whole picture to be
  // filled.
  for (size_t k = 0; k + 1 < cuts.size(); ++k) {
    RenderOptions options;
    options.threads = threads;
    options.row_begin = cuts[k];
    options.row_end = cuts[k + 1];
    LoadedScene copy = Copy(scene);
    // The arrays and the film's first row must both start at cuts[k], or the band would land in
    // the wrong rows. The ids are moved out here, before the rest of the copy is handed to the
    // render.
    PassFilm film(passes.Arrays(static_cast<size_t>(cuts[k]) * width), width,
                  cuts[k], std::move(copy.object_ids));
    RenderPixels(std::move(copy), options, film);
  }
  return passes;
}

TEST(FloatFilm, ItsBytesAreThePictureAndEveryPassIsTheSameInAnyBands) {
  const int32_t width = 23, height = 17;
  for (uint32_t seed = 1; seed <= 12; ++seed) {
    for (int32_t samples : {1, 4, 3}) {
      const LoadedScene scene =
          RandomLoadedScene(seed, width, height, samples);
      std::vector<uint8_t> bytes(width * height * 3);
      RenderOptions one_thread;
      one_thread.threads = 1;
      // This render goes straight to bytes, giving a reference to hold the float colour against.
      RenderPixels(Copy(scene), one_thread, bytes.data());

      const Passes whole = RenderAll(scene, {0, height}, 1);
      for (size_t k = 0; k < bytes.size(); ++k) {
        ASSERT_EQ(ChannelByte(whole.color[k]), bytes[k])
            << "seed " << seed << ", " << samples << " samples, channel " << k;
      }
      // Bands of 5, 1 and 11 rows on three threads, against one band on one thread: neither the
      // cuts nor the threads may change a bit.
      const Passes banded = RenderAll(scene, {0, 5, 6, height}, 3);
      // Bit for bit, NaN included.
      auto same = [](const auto& a, const auto& b) {
        // Comparing with == would call equal NaNs different and would miss a change from 0 to -0,
        // so the raw bytes are compared.
        return a.size() == b.size() &&
               std::memcmp(a.data(), b.data(), a.size() * sizeof a[0]) == 0;
      };
      EXPECT_TRUE(same(whole.color, banded.color)) << seed;
      EXPECT_TRUE(same(whole.depth, banded.depth)) << seed;
      EXPECT_TRUE(same(whole.normal, banded.normal)) << seed;
      EXPECT_TRUE(same(whole.id, banded.id)) << seed;
      EXPECT_TRUE(same(whole.alpha, banded.alpha)) << seed;

      // What the centre ray meets agrees between the passes.
      for (int32_t p = 0; p < width * height; ++p) {
        const int32_t id = whole.id[p];
        const Vec3f n(whole.normal[3 * p], whole.normal[3 * p + 1],
                      whole.normal[3 * p + 2]);
        if (id == kNoObjectId) {
          EXPECT_EQ(whole.depth[p], std::numeric_limits<float>::infinity());
          EXPECT_EQ(n, Vec3f::Zero());
        } else {
          EXPECT_TRUE(id == kFloorObjectId ||
                      (id >= 0 && id < static_cast<int32_t>(scene.shapes.size())))
              << id;
          EXPECT_GT(whole.depth[p], 0.0f);
          EXPECT_LT(whole.depth[p], kFarAway);
          // (Zero on a shape without a plane: corners on one line.)
          EXPECT_TRUE(std::fabs(n.norm() - 1.0f) < 1e-4f || n == Vec3f::Zero())
              << n.transpose();
        }
        if (samples == 1) {
          // With a single sample, coverage can only be 0 or 1, and it has to agree with what the
          // centre ray met.
          EXPECT_EQ(whole.alpha[p], id == kNoObjectId ? 0.0f : 1.0f);
        }
        EXPECT_GE(whole.alpha[p], 0.0f);
        EXPECT_LE(whole.alpha[p], 1.0f);
      }
    }
  }
}

// The passes hold, bit for bit, what FirstHit answers for each pixel's
// centre ray and for each of its samples, whichever rays the render took
// them from.
TEST(Passes, AreWhatFirstHitAnswersForTheCentreAndEverySample) {
  const int32_t width = 19, height = 13;
  for (uint32_t seed = 1; seed <= 10; ++seed) {
    for (int32_t samples : {1, 4, 3}) {
      LoadedScene scene = RandomLoadedScene(seed, width, height, samples);
      const RenderSettings& settings = scene.settings;
      // Only the shapes are moved out. The settings reference still points into the scene, which
      // therefore has to stay alive through both renders below.
      const auto search = MakeSceneSearch(std::move(scene.shapes), settings,
                                          SearchKind::kTree, 1);
      Passes passes(width, height);
      PassFilm film(passes.Arrays(0), width, 0,
                    EachShapeItsOwn(search->size()));
      RenderPixels(settings, *search, {}, film);

      const Render render(settings, *search);
      // Built with one sample a pixel, so sample 0 is the centre ray whatever the sample count of
      // the render.
      const CameraRays centres(settings.camera, width, height, 1);
      const Vec3f& origin = render.rays.origin();
      for (int32_t i = 0; i < height; ++i) {
        for (int32_t j = 0; j < width; ++j) {
          const int32_t p = i * width + j;
          const Vec3f dir = centres.Direction(i, j, 0);
          // These are the values the passes hold for a miss, and they are compared even when
          // FirstHit answers false, so a miss must leave them as they are set here.
          float dist = std::numeric_limits<float>::infinity();
          Vec3f n = Vec3f::Zero();
          uint32_t shape = kNoShape;
          // A positive dot product means the normal points away from the viewer, as on the inside
          // of a sphere. With the ray and normal both (0, 0, -1) the product is 1, and the normal
          // becomes (0, 0, 1), facing the camera as the pass stores it.
          if (render.FirstHit(origin, dir, dist, n, shape) &&
              n.dot(dir) > 0.0f) {
            n = -n;
          }
          // The floor and a miss have shape markers of their own, which must be translated. Any
          // other index is already the id, because the film numbers each shape as itself.
          const int32_t id = shape == kFloorShape ? kFloorObjectId
                             : shape == kNoShape  ? kNoObjectId
                                                  : static_cast<int32_t>(shape);
          SCOPED_TRACE(testing::Message() << "seed " << seed << ", "
                                          << samples << " samples, pixel "
                                          << i << " " << j);
          EXPECT_EQ(std::memcmp(&passes.depth[p], &dist, sizeof dist), 0);
          EXPECT_EQ(std::memcmp(&passes.normal[3 * p], n.data(), sizeof n), 0);
          EXPECT_EQ(passes.id[p], id);
          int32_t hits = 0;
          for (int32_t s = 0; s < samples; ++s) {
            // The details of these hits are not used; only whether the sample hit counts towards
            // coverage.
            float d;
            Vec3f m;
            uint32_t k;
            if (render.FirstHit(origin, render.rays.Direction(i, j, s), d, m,
                                k)) {
              ++hits;
            }
          }
          // Exact equality holds even for thirds: two hits of three must be the same float
          // quotient in the pass as here.
          EXPECT_EQ(passes.alpha[p],
                    static_cast<float>(hits) / static_cast<float>(samples));
        }
      }
    }
  }
}

// All settings not named here keep their defaults, the camera included.
RenderSettings Square(int32_t side, int32_t samples) {
  RenderSettings s;
  s.width = side;
  s.height = side;
  s.samples_per_pixel = samples;
  return s;
}

TEST(Passes, SphereFacingTheCameraFromInAndOut) {
  // (odd sides: the middle pixel's centre ray is exactly -z)
  struct Case {
    Vec3f camera;
    float depth;
    Vec3f normal;  // towards the camera
  };
  const Case cases[] = {
      {Vec3f(0, 0, 0), 12.0f - 2.5f, Vec3f(0, 0, 1)},
      {Vec3f(0, 0, -13), 1.5f, Vec3f(0, 0, 1)},     // inside: the far wall
      {Vec3f(0, 0, 80), 92.0f - 2.5f, Vec3f(0, 0, 1)},
  };
  for (const Case& c : cases) {
    for (int32_t samples : {1, 9}) {
      LoadedScene scene;
      scene.settings = Square(31, samples);
      scene.settings.camera.position = c.camera;
      // Looking one unit along -z from wherever the camera stands keeps the sphere's centre on the
      // axis in all three cases. From z = -13 the ray leaves the sphere at z = -14.5, so the depth
      // is 1.5, and the outward normal there is turned round to face the camera.
      scene.settings.camera.look_at = c.camera - Vec3f(0, 0, 1);
      scene.shapes.push_back(std::make_unique<Sphere>(
          Vec3f(0, 0, -12), Presets()[Scene::ivory], 2.5f));
      Passes passes(31, 31);
      PassFilm film(passes.Arrays(0), 31, 0, EachShapeItsOwn(1));
      RenderPixels(std::move(scene), {}, film);
      // Row 15 of 31 has 15 rows on either side, and the same holds for the column, which makes
      // this pixel 480.
      const int32_t middle = 15 * 31 + 15;
      // The ratio makes the tolerance relative, so it is equally strict for a depth of 1.5 and one
      // of 89.5.
      EXPECT_NEAR(passes.depth[middle] / c.depth, 1.0f, 1e-5f) << c.camera.z();
      for (int k = 0; k < 3; ++k) {
        EXPECT_NEAR(passes.normal[3 * middle + k], c.normal[k], 1e-5f);
      }
      EXPECT_EQ(passes.id[middle], 0);
      EXPECT_EQ(passes.alpha[middle], 1.0f);
    }
  }
}

TEST(Passes, IdsFloorNothingAndPartCoverage) {
  // A sphere on the left, a rectangle on the right, the floor below, the
  // sky above.
  LoadedScene scene;
  scene.settings = Square(40, 4);
  scene.settings.show_checkerboard = true;
  scene.shapes.push_back(std::make_unique<Sphere>(
      Vec3f(-3, 0, -10), Presets()[Scene::red_rubber], 1.5f));
  scene.shapes.push_back(std::make_unique<Rectangle>(
      Vec3f(2, -0.5, -10), Vec3f(4, -0.5, -10), Vec3f(4, 1.5, -10),
      Vec3f(2, 1.5, -10), Presets()[Scene::ivory]));
  ObjectIds ids;
  ids.AddEach(0, 1, 0);
  ids.AddEach(1, 1, 7);  // the rectangle numbered as if shapes came before
  Passes passes(40, 40);
  PassFilm film(passes.Arrays(0), 40, 0, std::move(ids));
  RenderPixels(std::move(scene), {}, film);
  // Pixels are stored row by row from the top, so row 38, column 20 is pixel 1540.
  auto at = [](int row, int col) { return row * 40 + col; };
  EXPECT_EQ(passes.id[at(20, 8)], 0);    // the sphere
  EXPECT_EQ(passes.id[at(16, 32)], 7);   // the rectangle
  EXPECT_EQ(passes.id[at(38, 20)], kFloorObjectId);
  EXPECT_EQ(passes.id[at(1, 20)], kNoObjectId);
  EXPECT_EQ(passes.alpha[at(20, 8)], 1.0f);
  EXPECT_EQ(passes.alpha[at(1, 20)], 0.0f);
  EXPECT_EQ(passes.normal[3 * at(38, 20) + 1], 1.0f);  // the floor faces up
  // Four samples: an edge pixel is partly covered, by quarters.
  int partial = 0;
  for (float a : passes.alpha) {
    // Quarters are exact in binary, so four times the coverage must be a whole number with no
    // tolerance.
    EXPECT_EQ(a * 4.0f, std::floor(a * 4.0f)) << a;
    if (a > 0.0f && a < 1.0f) ++partial;
  }
  EXPECT_GT(partial, 4);
}

TEST(Passes, EmptyPictures) {
  // Zero width and zero height are tried apart and together. The pass vectors are then empty, so
  // the film has no element it could write to.
  for (const auto& [w, h] : {std::pair{0, 5}, std::pair{5, 0}, std::pair{0, 0}}) {
    LoadedScene scene;
    scene.settings.width = w;
    scene.settings.height = h;
    scene.shapes.push_back(std::make_unique<Sphere>(
        Vec3f(0, 0, -5), Presets()[Scene::ivory], 1.0f));
    Passes passes(w, h);
    PassFilm film(passes.Arrays(0), w, 0, EachShapeItsOwn(1));
    EXPECT_NO_THROW(RenderPixels(std::move(scene), {}, film)) << w << "x" << h;
  }
}

TEST(Passes, OnlyThePassesAskedForAreWritten) {
  LoadedScene scene;
  scene.settings = Square(8, 1);
  scene.shapes.push_back(std::make_unique<Sphere>(
      Vec3f(0, 0, -5), Presets()[Scene::ivory], 1.0f));
  // No depth can be -7, so a pixel the render skipped would stand out, including one where the ray
  // meets nothing.
  std::vector<float> depth(64, -7.0f);
  PassArrays arrays;
  arrays.depth = depth.data();
  PassFilm film(arrays, 8, 0, EachShapeItsOwn(1));
  // Depth is taken from the centre ray alone, so asking for it must not also ask for the coverage
  // that alpha needs.
  EXPECT_TRUE(film.needs().centre);
  EXPECT_FALSE(film.needs().coverage);
  RenderPixels(std::move(scene), {}, film);
  // The sphere's nearest point is 4 away, but with an even side no pixel centre lies on the axis,
  // so this ray meets the sphere slightly farther off.
  EXPECT_NEAR(depth[4 * 8 + 4], 4.1f, 0.1f);
  EXPECT_EQ(depth[0], std::numeric_limits<float>::infinity());
}

}  // namespace
}  // namespace glimra
