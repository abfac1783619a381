// The mesh loader reads numbers with its own fast scanner; what it accepts,
// the value and how far it reads must match formatted stream extraction.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "glimra/obj_loader.h"

namespace glimra {
namespace {

// Checks ReadStreamFloat and ReadStreamInt against operator>> on the same text, with the standard
// stream as the reference. For floats, FromStream and FromScannerFloat each reduce one read to
// success, value bits and characters read, and ExpectSameFloat compares the two. A table of edge
// cases, random bit patterns and short decimals all pass through that comparison. The integer test
// takes its reference from FromStream too but calls the scanner itself.
struct StreamResult {
  bool ok;
  uint32_t bits;     // of the value, when ok
  size_t consumed;   // characters read, when ok
};

template <typename T>
StreamResult FromStream(const std::string& text) {
  std::istringstream in(text);
  T value{};
  // The extraction runs inside this initializer, so value is already set when its bits are copied
  // below. After a failed read both zeros stay.
  StreamResult r{static_cast<bool>(in >> value), 0, 0};
  if (r.ok) {
    if constexpr (sizeof(T) == 4) {
      std::memcpy(&r.bits, &value, 4);
    } else {
      r.bits = static_cast<uint32_t>(value);
    }
    // Once the end has been reached, tellg fails and gives -1, so the text's size is used instead.
    // "1.5" ends the stream and counts 3; "1.5/2" stops at the slash and tellg gives 3.
    r.consumed = in.eof() ? text.size() : static_cast<size_t>(in.tellg());
  }
  return r;
}

StreamResult FromScannerFloat(const std::string& text) {
  const char* pos = text.data();
  float value = 0.0f;
  // The call moves pos past what it read, so the count below must be taken after it.
  StreamResult r{ReadStreamFloat(pos, text.data() + text.size(), value), 0, 0};
  std::memcpy(&r.bits, &value, 4);
  r.consumed = static_cast<size_t>(pos - text.data());
  return r;
}

void ExpectSameFloat(const std::string& text) {
  const StreamResult want = FromStream<float>(text);
  const StreamResult got = FromScannerFloat(text);
  EXPECT_EQ(want.ok, got.ok) << "\"" << text << "\"";
  // Value and length count only when both sides succeed. For "1e39" it is enough that both refuse.
  if (want.ok && got.ok) {
    // Comparing bits tells -0 from 0, which a float comparison would treat as equal.
    EXPECT_EQ(want.bits, got.bits) << "\"" << text << "\"";
    EXPECT_EQ(want.consumed, got.consumed) << "\"" << text << "\"";
  }
}

TEST(ObjNumberTest, FloatFormsReadAsTheStreamReadsThem) {
  const std::vector<std::string> table = {
      // signs and leading zeros
      "0", "-0", "+0", "1", "-1", "+1", "007", "-007.50", "+000.000",
      // fractions
      "0.5", ".5", "-.5", "+.5", "5.", "-5.", "3.14159265358979323846",
      "0.1", "0.2", "0.30000000000000004", "123456.789",
      // exponents
      "1e3", "1E3", "1e+3", "1e-3", "-2.5e-3", "2.5E+07", ".5e1", "5.e-1",
      "1e0", "1e-0", "00012e0004",
      // the edges of float
      "3.4028235e38", "-3.4028235e38", "3.4028236e38", "3.40282357e38",
      "1.17549435e-38", "1.4e-45", "1.401298464e-45", "7e-46", "7.1e-46",
      "1e-40", "-1e-40", "2.5e-44", "1e-50", "-1e-50",
      // too large: the stream fails
      "3.5e38", "1e39", "-1e39", "1e400",
      // many digits
      "1.00000005960464477539062500000000000000000001",
      "0.000000000000000000000000000000000000000000000000001e50",
      "123456789012345678901234567890",
      "9999999999999999999999999999999999999999.9e-10",
      // white space before
      "  12.5", "\t-3", "\n\n4e2", " \r 7",
      // what ends a number
      "1.5 2.5", "1.5/2", "2.5e", "2.5e+", "2.5e-x", "1.2.3", "1e5.5",
      "4,5", "0x1p3", "1f", "12abc", "-5-5", "1e2e3", "7\r",
      // not numbers at all
      "", " ", "-", "+", ".", "-.", "e5", "E", "nan", "inf", "-inf",
      "x1", "/3", "#1",
  };
  for (const std::string& text : table) ExpectSameFloat(text);
}

TEST(ObjNumberTest, RandomFloatsPrintedManyWaysReadAsTheStreamReadsThem) {
  std::mt19937 rng(7);
  const char* formats[] = {"%.9g", "%.6e", "%.3f", "%.20g", "%.12E", "%a"};
  for (int i = 0; i < 20000; ++i) {
    // Random bits rather than random values reach every exponent, subnormals included. Patterns
    // that are infinite or NaN are skipped below.
    uint32_t bits = rng();
    float f;
    std::memcpy(&f, &bits, 4);
    if (!std::isfinite(f)) continue;
    char text[128];
    // The longest text comes from "%.3f" near 3.4e38: a sign, 39 digits, the point and three
    // decimals, 44 characters, well within the buffer.
    std::snprintf(text, sizeof text, formats[i % 6], static_cast<double>(f));
    ExpectSameFloat(text);
    // Stops at the first mismatch, so that one fault does not print thousands of messages.
    if (HasFailure()) return;
  }
}

TEST(ObjNumberTest, ShortDecimalsAsMeshFilesWriteThemReadAsTheStreamReadsThem) {
  // Around 2^24 digits and ten after the point, where the quick conversion
  // hands over to the general one.
  for (const char* text : {"16777216", "16777217", "-16777216", "1677721.6", "1677721.7",
                           "167772.17", "0.0000000001", "0.00000000001", "-0.0000016777216",
                           "0.0000016777217", "9.999999", "99999.99", "0.000000", "-0.000000"}) {
    ExpectSameFloat(text);
  }
  std::mt19937 rng(11);
  std::uniform_real_distribution<double> coordinate(-2000.0, 2000.0);
  char text[64];
  for (int i = 0; i < 60000; ++i) {
    // Decimals cycle through 0 to 8 and the divisor through 1 to 2048. For i = 20 that is two
    // decimals and a divisor of 256, so the value lies within 7.8125 of zero.
    std::snprintf(text, sizeof text, "%.*f", i % 9, coordinate(rng) / (1 << (i % 12)));
    ExpectSameFloat(text);
    if (HasFailure()) return;
  }
}

TEST(ObjNumberTest, IndicesReadAsTheStreamReadsThem) {
  const std::vector<std::string> table = {
      "1", "-1", "+1", "007", "2147483647", "-2147483647", "  42",
      "12/3/4", "5//6", "8.5", "9e3", "", "-", "+", "/1", "x",
  };
  for (const std::string& text : table) {
    const StreamResult want = FromStream<int32_t>(text);
    const char* pos = text.data();
    int64_t value = 0;
    const bool ok = ReadStreamInt(pos, text.data() + text.size(), value);
    EXPECT_EQ(want.ok, ok) << "\"" << text << "\"";
    if (want.ok && ok) {
      // The bits go back through int32_t so that the sign survives widening: -1 is held as
      // 0xFFFFFFFF and would otherwise compare as 4294967295.
      EXPECT_EQ(static_cast<int64_t>(static_cast<int32_t>(want.bits)), value)
          << "\"" << text << "\"";
      EXPECT_EQ(want.consumed, static_cast<size_t>(pos - text.data()))
          << "\"" << text << "\"";
    }
  }
}

}  // namespace
}  // namespace glimra
