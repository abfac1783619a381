// The quick text parse against protobuf's TextFormat parser: whenever the
// quick parse takes a text, protobuf's must take it too and build the same
// message, to the byte; the parsers of the loader, which try the quick one
// first, must answer as protobuf's alone would.
#include "glimra/quick_text_parse.h"

#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/io/tokenizer.h>
#include <google/protobuf/struct.pb.h>
#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "glimra/commands.h"
#include "glimra/scene_loader.h"
#include "glimra/scene_template.h"
#include "test_files.h"

namespace glimra {
namespace {

namespace fs = std::filesystem;
using google::protobuf::Message;

// Each test turns a text into two messages, one per parser, and compares their serialized bytes.
// Agrees checks the quick parse by itself and passes when that parse declines the text, so tests
// that care which way it went also assert the taken flag. LoaderParsesAsProtobuf then sends scene
// texts through ParseSceneLenient and ParseSceneText. The texts come from project files,
// hand-written lists on either side of the subset's edge, random numbers and one-character edits.
// This collector swallows parse errors, so the many texts meant to be refused do not fill the log.
class Silent : public google::protobuf::io::ErrorCollector {
 public:
  void AddError(int, int, const std::string&) override {}
};

// protobuf's parse, as RenderScene's parse has always made it.
bool ProtobufParse(const std::string& text, Message& message) {
  // The parser keeps only a pointer to the collector, so the collector is declared first and
  // outlives it. With the parser's default settings a missing required field makes the parse
  // return false, yet what was read stays in message; LoaderParsesAsProtobuf compares that
  // remainder too.
  Silent silent;
  google::protobuf::TextFormat::Parser parser;
  parser.RecordErrorsTo(&silent);
  return parser.ParseFromString(text, &message);
}

// Checks the quick parse of text into a message of the type of `empty`
// against protobuf's; `taken` tells whether the quick parse took it.
testing::AssertionResult Agrees(const std::string& text, const Message& empty,
                                bool* taken = nullptr) {
  // The passed message serves only as a prototype: New() makes a blank one of the same dynamic
  // type, owned here, so one function covers Scene, Value, Struct and FileOptions.
  std::unique_ptr<Message> quick(empty.New());
  const bool took = QuickParseText(text, *quick);
  // Written before the early return, so the caller learns of a refusal as well.
  if (taken != nullptr) *taken = took;
  // Declining is always allowed, whatever the text holds; only a text that was taken can disagree.
  if (!took) return testing::AssertionSuccess();
  std::unique_ptr<Message> reference(empty.New());
  if (!ProtobufParse(text, *reference)) {
    return testing::AssertionFailure()
           << "the quick parse took a text that protobuf refuses:\n"
           << text;
  }
  // Bytes show what comparing values would hide: -0 and 0 differ in their sign bit, and a field
  // set to its default differs from one never set.
  if (quick->SerializeAsString() != reference->SerializeAsString()) {
    return testing::AssertionFailure()
           << "the quick parse built another message than protobuf for:\n"
           << text << "\nquick:\n"
           << quick->DebugString() << "protobuf:\n"
           << reference->DebugString();
  }
  return testing::AssertionSuccess();
}

testing::AssertionResult Agrees(const std::string& text,
                                bool* taken = nullptr) {
  return Agrees(text, Scene(), taken);
}

// The loader's two parsers, quick parse first, against protobuf's alone:
// the same answer and the same (perhaps partial) message.
testing::AssertionResult LoaderParsesAsProtobuf(const std::string& text) {
  Scene lenient, reference;
  const bool ok = ParseSceneLenient(text, &lenient);
  // The answers are compared first, then the contents even when both parses fail. The partial
  // serializer is needed because a refused text may lack required fields.
  if (ok != ProtobufParse(text, reference) ||
      lenient.SerializePartialAsString() !=
          reference.SerializePartialAsString()) {
    return testing::AssertionFailure()
           << "ParseSceneLenient differs from protobuf's parse for:\n"
           << text;
  }
  Scene partial;
  Silent silent;
  google::protobuf::TextFormat::Parser parser;
  parser.RecordErrorsTo(&silent);
  // The reference for ParseSceneText is looser than the one above: missing required fields are
  // allowed as long as width and height are set. So "width: 4 height: 3" without saveFile must be
  // refused by the lenient parse but taken by this one.
  parser.AllowPartialMessage(true);
  const bool strict_ok = parser.ParseFromString(text, &partial) &&
                         partial.has_width() && partial.has_height();
  try {
    // ParseSceneText answers by returning a scene or by throwing SceneSyntaxError, so both paths
    // need checking. An exception of another type is not caught here and fails the test.
    const Scene strict = ParseSceneText(text, "scene");
    if (!strict_ok || strict.SerializePartialAsString() !=
                          partial.SerializePartialAsString()) {
      return testing::AssertionFailure()
             << "ParseSceneText took a text differently for:\n"
             << text;
    }
  } catch (const SceneSyntaxError& e) {
    // Text that is not UTF-8 is refused before it is parsed.
    if (strict_ok &&
        std::string(e.what()).find("not valid UTF-8") == std::string::npos) {
      return testing::AssertionFailure()
             << "ParseSceneText refused a text protobuf takes:\n"
             << text;
    }
  }
  return testing::AssertionSuccess();
}

// Binary mode keeps carriage returns and odd bytes as they are in the file. A file that cannot be
// opened yields an empty string.
std::string ReadBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Returns the regular files directly in dir, whatever their extension, so a caller that wants only
// .textproto files must filter. Directory order is unspecified, hence the sort, which keeps the
// order of runs stable. A missing directory throws, so a test cannot pass by finding nothing to
// read.
std::vector<fs::path> TextprotosIn(const fs::path& dir) {
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.is_regular_file()) files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  return files;
}

const fs::path kSource = GLIMRA_SOURCE_DIR;

// A scene in the style of the comparison scenes: many spheres, one field
// per line, coordinates of three decimals.
std::string ManySpheres(int count, unsigned seed) {
  // The engine's sequence is fixed by the standard but the distribution's is not, so a seed gives
  // the same text again only with the same library and build.
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> milli(-12000, 12000);
  const char* const presets[] = {"ivory", "red_plastic", "glass", "mirror",
                                 "black_plastic", "pink_rubber"};
  auto number = [&]() {
    // A coordinate is drawn in thousandths and split by integer division: -4644 becomes "-4.644".
    // The sign is printed apart because -498 has the whole part 0, which would lose it; this way
    // it gives "-0.498".
    const int v = milli(random);
    char text[32];
    std::snprintf(text, sizeof text, "%s%d.%03d", v < 0 ? "-" : "",
                  std::abs(v) / 1000, std::abs(v) % 1000);
    std::string s = text;
    // Trailing zeros dropped, as a script prints its floats.
    while (s.back() == '0') s.pop_back();
    // The loop above stops at the point at the latest, so zeros before it survive: 10000 prints as
    // "10.000", shrinks to "10." and ends as "10", while 1250 ends as "1.25".
    if (s.back() == '.') s.pop_back();
    return s;
  };
  std::string text =
      "# proto-file: scene.proto\n# proto-message: Scene\n"
      "width: 640\nheight: 480\nsaveFile: true\nfname: \"many.png\"\n"
      "multiThread: true\n"
      "light {\n  position { x: -20 y: 20 z: 20 }\n  intensity: 1.5\n}\n";
  for (int i = 0; i < count; ++i) {
    // The radius digits run from 100 to 999 and then start over, so there are always three of
    // them: sphere 0 gets 0.100, sphere 899 gets 0.999 and sphere 900 gets 0.100 again.
    text += "sphere {\n  position { x: " + number() + " y: " + number() +
            " z: " + number() + " }\n  radius: 0." +
            std::to_string(100 + i % 900) + "\n  material: " +
            presets[i % 6] + "\n}\n";
  }
  text += "show_elapsed_time: true\nshow_checkerboard: true\n"
          "background_color { r: 25 g: 51 b: 76 }\nambient_light: 0.05\n";
  return text;
}

// Every field kind of the scene, nested three deep, odd spacing included.
constexpr char kEveryKind[] = R"(# a scene
width: 64
height: 48
saveFile: false
fname: "out # not a comment.png"
camera { position { x: 0 y: 1.5 z: 4 } fov_degrees: 45 }
light { position { x: -20 y: 20 z: 20 } intensity: 1.5
        color { r: 255 g: 200 b: 180 } spot { direction { x: 0 y: -1 z: 0 } } }
sphere {
  position { x: -4.644 y: -0.498 z: -9.974 }
  radius: 0.251
  material: black_plastic
}
sphere { position: { x: 1 y: 2 z: -3 } radius: 1e-3 custom_material_enabled: true
  custom_material { color { r: 10 g: 20 b: 30 } albedo { a0: 0.6 a1: 0.3 a2: 0.1 a3: 0 }
                    specular_comp: 50 refractive_index: 1.0 texture: "tex.png" } }
background_color { r: 25 g: 51 b: 76 }
ambient_light: 0.05
show_checkerboard: true
)";

TEST(QuickTextParse, TakesTheProjectsScenesAsProtobufDoes) {
  // The first of each pair is only a label for the failure trace. Besides agreeing, every text
  // here must be taken, since declining an ordinary scene would pass Agrees unnoticed.
  std::vector<std::pair<std::string, std::string>> texts = {
      {"template", SceneTemplateText(true)},
      {"template without comments", SceneTemplateText(false)},
      {"many spheres", ManySpheres(500, 1)},
      {"every field kind", kEveryKind},
  };
  for (const char* dir : {"examples", "bench"}) {
    for (const auto& file : TextprotosIn(kSource / dir)) {
      if (file.extension() != ".textproto") continue;
      texts.emplace_back(file.string(), ReadBytes(file));
    }
  }
  ScratchDir scratch;
  GenerateExample(scratch.Path("example.textproto").c_str());
  texts.emplace_back("generated example",
                     ReadBytes(scratch.Path("example.textproto")));
  for (const auto& [name, text] : texts) {
    SCOPED_TRACE(name);
    bool taken = false;
    EXPECT_TRUE(Agrees(text, &taken));
    EXPECT_TRUE(taken) << "the quick parse gave up on a plain scene";
    EXPECT_TRUE(LoaderParsesAsProtobuf(text));
  }
}

TEST(QuickTextParse, FuzzSeedsAgree) {
  for (const char* kind : {"corpus", "regressions"}) {
    // The taken flag is not asserted for seeds: one that the quick parse declines passes as long
    // as the loader still answers as protobuf does.
    for (const auto& file : TextprotosIn(kSource / "fuzz" / kind / "scene")) {
      SCOPED_TRACE(file.string());
      const std::string text = ReadBytes(file);
      EXPECT_TRUE(Agrees(text));
      EXPECT_TRUE(LoaderParsesAsProtobuf(text));
    }
  }
}

// Sets the top-level required fields, so that a snippet added to it decides alone whether the text
// is taken. The newline at the end keeps a snippet placed after it on a line of its own.
constexpr char kSize[] = "width: 4 height: 3 saveFile: true\n";

// Texts in the subset, each with something a simple scanner could get
// wrong.
TEST(QuickTextParse, TakesTheSubset) {
  // The every-kind scene with CRLF line ends, which puts a carriage return at the end of its
  // comment as well as between fields.
  const std::string crlf = [] {
    std::string t;
    for (char c : std::string(kEveryKind)) {
      if (c == '\n') t += '\r';
      t += c;
    }
    return t;
  }();
  // The comment holding the byte \xff is not valid UTF-8, so ParseSceneText may refuse that text
  // although the quick parse takes it; LoaderParsesAsProtobuf allows for this. The
  // samples_per_pixel and height values there are the two ends of a 32-bit int.
  const std::vector<std::string> texts = {
      kSize,
      "width:4 height:3 saveFile:true",
      "\twidth: 4\theight: 3\tsaveFile: true\t",
      crlf,
      "width:#c\n 4 height #c\n: 3 saveFile: true # no newline at the end",
      "width: 4#c\nheight: 3#c\nsaveFile: true#c",
      "# caf\xc3\xa9 \x01\x7f\xff\n" + std::string(kSize),
      "width: -0 height: 2147483647 saveFile: false "
      "samples_per_pixel: -2147483648",
      kSize + std::string("camera {}"),
      kSize + std::string("camera: {}"),
      kSize + std::string("light{position{x:1 y:2 z:3}intensity:1}"),
      kSize + std::string("light{position{x:1 y:2 z:3}intensity:-1.5e-3}"
                          "light{position{x:-0 y:0.0 z:-0.0}intensity:1E5}"),
      kSize + std::string("fname: \"\""),
      kSize + std::string("fname: \" !$%&'()*+,-./:;<=>?@[]^_`{|}~\""),
      kSize + std::string("obj{fname:\"m.obj\"}obj{fname:\"n.obj\"#c\n}"),
      kSize + std::string("show_elapsed_time: true multiThread: false"),
      kSize + std::string("obj { fname: \"m.obj\" material: mirror smooth: true "
                          "rotation { x: 90 y: 0 z: 0 } scale: 2 }"),
  };
  for (const auto& text : texts) {
    bool taken = false;
    EXPECT_TRUE(Agrees(text, &taken));
    EXPECT_TRUE(taken) << text;
    EXPECT_TRUE(LoaderParsesAsProtobuf(text));
  }
}

// Texts just outside the subset: the quick parse must give up on each,
// whether protobuf takes it (then with its own reading) or not.
TEST(QuickTextParse, GivesUpOutsideTheSubset) {
  // Dropping the first six characters, "light ", leaves the braces and their content, from which
  // the list form "light: [{ ... }]" is built below.
  const std::string light =
      "light { position { x: 1 y: 2 z: 3 } intensity: 1 }";
  // Several values sit just past a limit. As a double, 3.4028235e38 lies above the largest float,
  // about 3.40282347e38, while 3.4028234e38 is taken in the number test. 4294967297 is 2^32 + 1
  // and would wrap to 1 in 32 bits. "width: 5" is a repeat, because the size text already sets
  // width. The NUL is appended as a char because a string built from a literal would end there.
  const std::vector<std::string> snippets = {
      // Delimiters, lists, separators, extensions, field numbers.
      "light < position { x: 1 y: 2 z: 3 } intensity: 1 >",
      "light { position < x: 1 y: 2 z: 3 > intensity: 1 }",
      "light: [" + light.substr(6) + "]",
      "light { position { x: 1, y: 2, z: 3 } intensity: 1 }",
      "light { position { x: 1; y: 2; z: 3 } intensity: 1 }",
      light + ";",
      light + ",",
      "[glimra.ext]: 1",
      "16: 2",
      // Numbers in the forms protobuf reads its own way.
      "ambient_light: 07",
      "ambient_light: 00.5",
      "ambient_light: 0x1",
      "ambient_light: 0.5f",
      "ambient_light: 5F",
      "ambient_light: - 0.5",
      "ambient_light: -#c\n0.5",
      "ambient_light: .5",
      "ambient_light: 1.",
      "ambient_light: 1.e3",
      "ambient_light: 1e",
      "ambient_light: 1e+",
      "ambient_light: 1.5.3",
      "ambient_light: 1x",
      "ambient_light: 1\"a\"",
      "ambient_light: inf",
      "ambient_light: -inf",
      "ambient_light: infinity",
      "ambient_light: nan",
      "ambient_light: 3.4028235e38",
      "ambient_light: -3.4028235e38",
      "ambient_light: 3.40282357e38",
      "ambient_light: 1e39",
      "ambient_light: 1e400",
      "ambient_light: 1" + std::string(400, '0'),
      "ambient_light: 1e-400",
      "samples_per_pixel: 2147483648",
      "samples_per_pixel: -2147483649",
      "samples_per_pixel: 4294967297",
      "samples_per_pixel: 99999999999999999999",
      "samples_per_pixel: 010",
      "samples_per_pixel: 0x10",
      "samples_per_pixel: 1.0",
      "samples_per_pixel: 1e2",
      "samples_per_pixel: -",
      "samples_per_pixel: - 5",
      "samples_per_pixel: 4x",
      // Strings.
      "fname: 'x.png'",
      "fname: \"a\" \"b\"",
      "fname: \"a\"\n# between\n\"b\"",
      "fname: \"a\"'b'",
      "fname: \"a\\n\"",
      "fname: \"caf\xc3\xa9\"",
      "fname: \"tab\there\"",
      "fname: \"open",
      "fname: \"a\nb\"",
      "fname: x",
      // Words.
      "saveFile: True",
      "saveFile: t",
      "saveFile: 1",
      "saveFile: truex",
      "saveFile: true;",
      "sphere { position { x: 0 y: 0 z: 0 } radius: 1 material: 3 }",
      "sphere { position { x: 0 y: 0 z: 0 } radius: 1 material: plastic }",
      "sphere { position { x: 0 y: 0 z: 0 } radius: 1 material: Glass }",
      "sphere { position { x: 0 y: 0 z: 0 } radius: 1 material: glass. }",
      // Names, repeats, structure.
      "widht: 4",
      "Width: 4",
      "width: 5",
      "camera {} camera {}",
      "camera { fov_degrees: 30 fov_degrees: 40 }",
      "ambient_light 0.5",
      "camera: 4",
      "camera",
      "camera {",
      "camera { position { x: 0 y: 0 z: 0 }",
      "}",
      "camera { } }",
      "\v",
      "\f",
      std::string("# a NUL ") + '\0' + " in a comment\n",
      "\xef\xbb\xbf",
      "light.position: 1",
      // Required fields missing.
      "light { intensity: 1 }",
      "light { position { x: 1 y: 2 } intensity: 1 }",
  };
  for (const auto& snippet : snippets) {
    // Each snippet is tried at the end and at the start, so the quick parse must notice the
    // trouble both when the text stops there and when well-formed fields follow.
    for (const std::string& text :
         {std::string(kSize) + snippet, snippet + "\n" + kSize}) {
      bool taken = true;
      EXPECT_TRUE(Agrees(text, &taken));
      EXPECT_FALSE(taken) << text;
      EXPECT_TRUE(LoaderParsesAsProtobuf(text));
    }
  }
  bool taken = true;
  EXPECT_TRUE(Agrees("width: 4 height: 3", &taken));
  EXPECT_FALSE(taken) << "saveFile is required";
  EXPECT_TRUE(Agrees("", &taken));
  EXPECT_FALSE(taken) << "an empty text misses its required fields";
}

// Numbers where converting through float directly, or through another
// rounding, would give other bits.
TEST(QuickTextParse, NumbersConvertAsProtobufConverts) {
  // Around half the smallest subnormal float, about 7.006e-46, 7e-46 becomes 0 and 7.1e-46 becomes
  // 1.4e-45. 16777217 is 2^24 + 1, halfway between two floats, and goes to the even 16777216.
  // 1.0000000596046447753906250001 first becomes the double 1 + 2^-24 and then the float 1, where
  // a direct conversion would give the next float up.
  const std::vector<std::string> floats = {
      "0", "-0", "0.0", "-0.0", "0e0", "0.1", "-0.1", "0.3", "1e-45",
      "1.4e-45", "-1.4e-45", "7e-46", "7.1e-46", "1e-46", "1e-50", "1e-300",
      "1e-320", "4.9e-324", "1.17549435e-38", "1.1754942e-38",
      "3.4028234e38", "3.40282346638528859811704183484516925440e38",
      "-3.4028234e38", "340282346638528859811704183484516925440",
      "16777216", "16777217", "16777218", "16777219", "-16777217",
      "33554433", "9007199254740993", "9223372036854775807",
      "9223372036854775808", "18446744073709551615", "18446744073709551616",
      "99999999999999999999999999",
      // 1 + 2^-24, halfway between two floats: to even; above it: up. The
      // first of the long ones is that halfway point as the nearest double.
      "1.000000059604644775390625", "1.0000000596046447753906250001",
      "1.00000005960464477539062500000000000000000000001",
      "1.0000000596046448",
      "0.1000000000000000055511151231257827021181583404541015625",
      "0." + std::string(300, '3'), std::string(30, '9'),
      "1" + std::string(37, '0'), "1e38", "1E+38", "1e-038", "2.5e-1",
      "123456789012345678901234567890e-30", "0.000000000000000000000001e24",
  };
  const std::vector<std::string> ints = {
      "0", "-0", "1", "-1", "2147483647", "-2147483648", "1000000000",
      "-1000000000", "999999999",
  };
  // Collects the numbers of both lists into one long scene, so that after being parsed one by one
  // they are also read in sequence, inside repeated messages.
  std::string text = kSize;
  for (const auto& f : floats) {
    // Each number is also tried with the opposite sign: "-0.1" gives "0.1", and "0" gives "-0".
    const std::string minus = f[0] == '-' ? f.substr(1) : "-" + f;
    text += "sphere { position { x: " + f + " y: " + minus +
            " z: 1 } radius: " + f + " }\n";
    bool taken = false;
    EXPECT_TRUE(Agrees(std::string(kSize) + "ambient_light: " + f, &taken));
    EXPECT_TRUE(taken) << f;
    // As a double: no cut at the largest float.
    google::protobuf::Value value;
    EXPECT_TRUE(Agrees("number_value: " + f, value, &taken));
    EXPECT_TRUE(taken) << f;
  }
  for (const auto& i : ints) {
    text += "light { position { x: 0 y: 0 z: 0 } intensity: 1 shadow_samples: " +
            i + " }\n";
    bool taken = false;
    EXPECT_TRUE(Agrees(std::string(kSize) + "samples_per_pixel: " + i, &taken));
    EXPECT_TRUE(taken) << i;
  }
  bool taken = false;
  EXPECT_TRUE(Agrees(text, &taken));
  EXPECT_TRUE(taken);

  // Random floats printed the ways scripts print them.
  std::mt19937_64 random(7);
  std::uniform_int_distribution<uint32_t> bits;
  std::string many = kSize;
  const char* const formats[] = {"%.9g", "%.17g", "%.3f", "%.6e", "%.1f",
                                 "%.12g"};
  for (int i = 0; i < 6000; ++i) {
    float f;
    // Random bit patterns spread the values over all exponents, subnormals included, which a
    // uniform range of reals would hardly reach.
    uint32_t b = bits(random);
    std::memcpy(&f, &b, sizeof f);
    // Written as a negated comparison so that NaN, for which every comparison is false, is skipped
    // along with infinities and huge values.
    if (!(std::fabs(f) < 1e38f)) continue;  // a float field cuts near FLT_MAX
    // Odd rounds print the float itself. Even rounds move it by up to 6e-9 of its size, less than
    // half a float step for normal values, so the text names a double lying between floats; when i
    // is a multiple of 7 the factor is 1.
    const double d = i % 2 ? f : static_cast<double>(f) * (1 + 1e-9 * (i % 7));
    char number[400];
    std::snprintf(number, sizeof number, formats[i % 6], d);
    if (std::strchr(number, 'e') == nullptr && std::strlen(number) > 60) {
      continue;  // %f of a huge number: fine, but slow to read in bulk
    }
    many += "sphere { position { x: " + std::string(number) +
            " y: 0 z: 0 } radius: 1 }\n";
  }
  EXPECT_TRUE(Agrees(many, &taken));
  EXPECT_TRUE(taken);
}

// Messages beyond the scene: doubles, a oneof, a map, nesting without end,
// a deprecated field (protobuf logs a warning for it).
TEST(QuickTextParse, OtherMessages) {
  google::protobuf::Value value;
  google::protobuf::Struct object;
  google::protobuf::FileOptions options;
  struct Case {
    // A reference, so the three messages above must outlive the cases; they stay blank and serve
    // only as prototypes.
    const Message& type;
    std::string text;
    bool taken;
  };
  // Each round wraps the text in two messages, list_value and values, so nested(15) opens 30
  // levels and must be taken, while nested(17) opens 34 and must be declined.
  auto nested = [](int depth) {
    std::string text = "number_value: 1";
    for (int i = 0; i < depth; ++i) {
      text = "list_value { values { " + text + " } }";
    }
    return text;
  };
  // -1.7976931348623157e308 is the lowest finite double, and 1e309 overflows. A second member of
  // the same oneof is declined just as a repeated field is.
  const Case cases[] = {
      {value, "number_value: 1e300", true},
      {value, "number_value: -1.7976931348623157e308", true},
      {value, "number_value: 1e309", false},
      {value, "string_value: \"a\"", true},
      {value, "bool_value: false", true},
      {value, "null_value: NULL_VALUE", true},
      {value, "number_value: 1 string_value: \"a\"", false},
      {value, "number_value: 1 number_value: 2", false},
      {value, nested(15), true},
      {value, nested(17), false},
      {object, "fields { key: \"a\" value { number_value: 1 } }", false},
      {options, "java_package: \"p\" optimize_for: SPEED", true},
      {options, "java_generate_equals_and_hash: true", false},
  };
  for (const auto& c : cases) {
    // Starts as the opposite of what is expected, so the check fails if the flag is never written.
    bool taken = !c.taken;
    EXPECT_TRUE(Agrees(c.text, c.type, &taken));
    EXPECT_EQ(taken, c.taken) << c.text;
  }
}

// Every text one edit away from two seeds, at every place: deleted,
// replaced or preceded by a character that matters to the tokenizer. Most
// are refused by one parser or both; none may be read differently.
TEST(QuickTextParse, EditedTextsAgree) {
  const std::string seeds[] = {
      "width: 40 height: 3\n# c\nfname: \"a.png\" saveFile: false\n"
      "light { position { x: -1.5 y: 2e3 z: 0.25 } intensity: 1 }\n"
      "sphere { position: { x: 0 y: 0 z: -5 } radius: 10 material: glass }\n",
      "width:1 height:2 saveFile:true camera{fov_degrees:30}ambient_light:-0.5#e\n"
      "background_color{r:1 g:-2 b:3}",
  };
  const std::string inserts = "{}<>[]:;,#\"'-+.0159eExf_ \t\n\r\\";
  size_t taken_count = 0, total = 0;
  for (const auto& seed : seeds) {
    // The end of the seed counts as a place too, for appending. With 29 characters to insert, each
    // place inside gives 59 texts (one deletion, 29 insertions, 29 replacements) and the end gives
    // 29.
    for (size_t at = 0; at <= seed.size(); ++at) {
      std::vector<std::string> edits;
      if (at < seed.size()) edits.push_back(seed.substr(0, at) + seed.substr(at + 1));
      for (char c : inserts) {
        edits.push_back(seed.substr(0, at) + c + seed.substr(at));
        if (at < seed.size()) {
          edits.push_back(seed.substr(0, at) + c + seed.substr(at + 1));
        }
      }
      for (const auto& text : edits) {
        bool taken = false;
        // ASSERT stops at the first disagreement; neighbouring edits tend to fail alike and each
        // failure prints its whole text.
        ASSERT_TRUE(Agrees(text, &taken));
        ASSERT_TRUE(LoaderParsesAsProtobuf(text));
        taken_count += taken;
        ++total;
      }
    }
  }
  // Both ways out are exercised.
  EXPECT_GT(taken_count, total / 10);
  EXPECT_LT(taken_count, total);
}

}  // namespace
}  // namespace glimra
