// The tree's boxes round their double bounds outward to floats: never
// inward, and never further than the next float.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include "bvh_place.h"

namespace glimra {
namespace tree {
namespace {

// The cast rounds to the nearest float, which may lie above v, and only then is one step down
// needed: 0.1 casts to about 0.100000001 and steps to 0.099999994.
float LibraryRoundDown(double v) {
  const float f = static_cast<float>(v);
  return static_cast<double>(f) > v
             ? std::nextafter(f, -std::numeric_limits<float>::infinity())
             : f;
}

float LibraryRoundUp(double v) {
  const float f = static_cast<float>(v);
  return static_cast<double>(f) < v
             ? std::nextafter(f, std::numeric_limits<float>::infinity())
             : f;
}

void ExpectRoundsLikeTheLibrary(double v) {
  const float down = RoundDown(v), up = RoundUp(v);
  const float want_down = LibraryRoundDown(v), want_up = LibraryRoundUp(v);
  // Comparing bytes tells -0.0 from 0.0, which == would treat as equal.
  EXPECT_EQ(std::memcmp(&down, &want_down, sizeof down), 0)
      << "RoundDown(" << v << ") = " << down << ", want " << want_down;
  EXPECT_EQ(std::memcmp(&up, &want_up, sizeof up), 0)
      << "RoundUp(" << v << ") = " << up << ", want " << want_up;
  // Checks the outward rule directly, without relying on the library versions above.
  EXPECT_LE(static_cast<double>(down), v);
  EXPECT_GE(static_cast<double>(up), v);
}

TEST(BoxRoundingTest, EdgeValuesRoundOutwardToTheNeighbouringFloat) {
  constexpr double kMax = std::numeric_limits<float>::max();
  constexpr double kTiny = std::numeric_limits<float>::denorm_min();
  const double inf = std::numeric_limits<double>::infinity();
  // A third of kTiny casts to zero, so rounding up must step back to kTiny; kMax * 1.0000001 casts
  // to infinity, so rounding down must return kMax.
  for (double v : {0.0, -0.0, kTiny, -kTiny, kTiny / 3, -kTiny / 3, 1e-40, -1e-40,
                   1.0, -1.0, 1.0 / 3, -1.0 / 3, 0.1, -0.1, 1e12, -1e12, kMax, -kMax,
                   kMax * 1.0000001, -kMax * 1.0000001, 1e300, -1e300, inf, -inf}) {
    ExpectRoundsLikeTheLibrary(v);
  }
}

TEST(BoxRoundingTest, RandomValuesOfEveryScaleRoundLikeTheLibrary) {
  std::mt19937_64 random(7);
  std::uniform_real_distribution<double> mantissa(-2.0, 2.0);
  // These exponents pass both ends of float, whose smallest subnormal is 2^-149 and whose finite
  // values stay below 2^128.
  std::uniform_int_distribution<int> exponent(-160, 140);
  for (int i = 0; i < 100000; ++i) {
    ExpectRoundsLikeTheLibrary(std::ldexp(mantissa(random), exponent(random)));
  }
}

}  // namespace
}  // namespace tree
}  // namespace glimra
