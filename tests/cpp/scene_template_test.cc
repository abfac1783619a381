// The scene templates: complete, parseable, and the two versions the same
// scene.
#include <google/protobuf/text_format.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "glimra/camera.h"
#include "glimra/light.h"
#include "glimra/placement.h"
#include "glimra/scene_template.h"
#include "scene.pb.h"

namespace glimra {
namespace {

using google::protobuf::FieldDescriptor;
using google::protobuf::TextFormat;

// Unlike a partial parse, this also fails when a required field is missing. The failure does not
// end the test, so the caller goes on with whatever was read.
Scene ParseOrFail(const std::string& text) {
  Scene scene;
  EXPECT_TRUE(TextFormat::ParseFromString(text, &scene)) << text;
  return scene;
}

// The newlines are dropped, and one at the end of the text adds no empty last line.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Only spaces may stand before the '#'. A blank line is not a comment.
bool IsComment(const std::string& line) {
  const size_t first = line.find_first_not_of(' ');
  return first != std::string::npos && line[first] == '#';
}

TEST(SceneTemplateTest, BothVersionsParseToTheSameScene) {
  const Scene commented = ParseOrFail(SceneTemplateText(true));
  const Scene plain = ParseOrFail(SceneTemplateText(false));
  EXPECT_TRUE(
      google::protobuf::util::MessageDifferencer::Equals(commented, plain));
  // The plain version must hold no '#' anywhere, not even after a value on the same line.
  EXPECT_EQ(SceneTemplateText(false).find('#'), std::string::npos);
}

// Reflection over the schema, so a field added to scene.proto later shows
// up here until the template covers it.
TEST(SceneTemplateTest, SetsEveryTopLevelFieldButObj) {
  const Scene scene = ParseOrFail(SceneTemplateText(true));
  const auto* descriptor = Scene::descriptor();
  const auto* reflection = Scene::GetReflection();
  for (int i = 0; i < descriptor->field_count(); ++i) {
    const FieldDescriptor* field = descriptor->field(i);
    if (field->name() == "obj") {
      EXPECT_EQ(reflection->FieldSize(scene, field), 0);
    } else if (field->is_repeated()) {
      // A repeated field has no presence to ask for, so its entries are counted: one example of
      // each kind, and none of obj, whose block is commented out.
      EXPECT_EQ(reflection->FieldSize(scene, field), 1) << field->name();
    } else {
      // Presence is asked, not value, so a field written out with its default still counts as set.
      EXPECT_TRUE(reflection->HasField(scene, field)) << field->name();
    }
  }
  EXPECT_TRUE(scene.triangle(0).custom_material_enabled());
  EXPECT_TRUE(scene.triangle(0).has_custom_material());
}

TEST(SceneTemplateTest, UncommentedObjEntryIsValid) {
  std::string text;
  bool in_obj = false;
  for (const std::string& line : Lines(SceneTemplateText(true))) {
    // The block is found by its marker at the very start of a line, and only from there on are
    // lines uncommented.
    if (line.rfind("#obj", 0) == 0) in_obj = true;
    if (in_obj && line.rfind("#", 0) == 0) {
      // Takes off one '#'. A line "#  scale: 1" becomes "  scale: 1", while "#  # note" would
      // leave "  # note", still a comment, and is kept whole.
      const std::string rest = line.substr(1);
      // Comments inside the block stay comments.
      text += IsComment(rest) ? line : rest;
      // Only a brace right after the '#' closes the block; that of a nested message is indented
      // and does not match.
      if (rest == "}") in_obj = false;
    } else {
      text += line;
    }
    text += '\n';
  }
  const Scene scene = ParseOrFail(text);
  ASSERT_EQ(scene.obj_size(), 1);
  EXPECT_EQ(scene.obj(0).fname(), "./../obj/duck.obj");
  EXPECT_EQ(scene.obj(0).material(), Scene::pink_rubber);
  EXPECT_TRUE(scene.obj(0).has_translation());
  EXPECT_TRUE(scene.obj(0).has_scale());
  EXPECT_TRUE(scene.obj(0).has_rotation());
  EXPECT_NO_THROW(PlacementFromObj(scene.obj(0), 0));
}

// The template's camera block spells out every field with its default, so
// the template's picture is the one the fixed camera gave.
TEST(SceneTemplateTest, CameraBlockGivesEveryFieldItsDefault) {
  const Scene scene = ParseOrFail(SceneTemplateText(true));
  const auto* descriptor = Scene::Camera::descriptor();
  const auto* reflection = Scene::Camera::GetReflection();
  for (int i = 0; i < descriptor->field_count(); ++i) {
    // Asked of the message itself, because the comparison with a default Camera below could not
    // tell a field left out from one written with its default.
    EXPECT_TRUE(reflection->HasField(scene.camera(), descriptor->field(i)))
        << descriptor->field(i)->name();
  }
  const Camera camera = CameraFromScene(scene);
  const Camera fixed;
  EXPECT_EQ(camera.position, fixed.position);
  EXPECT_EQ(camera.look_at, fixed.look_at);
  EXPECT_EQ(camera.up, fixed.up);
  EXPECT_EQ(camera.fov_degrees, fixed.fov_degrees);
  EXPECT_EQ(scene.samples_per_pixel(), 1);
}

// The light spells out colour, radius and samples with their defaults, so
// the template's picture is the plain point light's; its commented spot
// block, uncommented, is a valid spotlight.
TEST(SceneTemplateTest, LightGivesItsDefaultsAndASpotToUncomment) {
  const Scene scene = ParseOrFail(SceneTemplateText(true));
  ASSERT_EQ(scene.light_size(), 1);
  const Light light = LightFromScene(scene.light(0));
  const Light plain{};
  EXPECT_TRUE(scene.light(0).has_color());
  EXPECT_EQ(light.color, plain.color);
  EXPECT_TRUE(scene.light(0).has_radius());
  EXPECT_EQ(light.radius, plain.radius);
  EXPECT_TRUE(scene.light(0).has_shadow_samples());
  EXPECT_EQ(light.shadow_samples, plain.shadow_samples);
  // The spot is still commented out here, so the parser must not see it.
  EXPECT_FALSE(scene.light(0).has_spot());

  // Uncomment the block: "  #spot {" to "  #}", keeping comments inside it.
  std::string uncommented;
  bool in_spot = false;
  for (const std::string& line : Lines(SceneTemplateText(true))) {
    if (line == "  #spot {") in_spot = true;
    if (in_spot) {
      // Drops the first three characters, two spaces and the '#', and puts the two spaces back: "
      // #  x: 0" becomes "    x: 0". It relies on the lines in the block having at least three
      // characters, since substr throws past the end.
      const std::string rest = "  " + line.substr(3);
      uncommented += (IsComment(rest) ? line : rest) + "\n";
      // Tested on the original line and after it was added, so the closing brace is uncommented
      // too before the block ends.
      if (line == "  #}") in_spot = false;
    } else {
      uncommented += line + "\n";
    }
  }
  const Scene spotted = ParseOrFail(uncommented);
  ASSERT_TRUE(spotted.light(0).has_spot());
  const Scene::Light::Spot& spot = spotted.light(0).spot();
  EXPECT_TRUE(spot.has_direction() && spot.has_cone_degrees() &&
              spot.has_fade_degrees());
  // Parsing alone would accept values out of range; the check on the converted light shows that
  // the example can really be used.
  EXPECT_NO_THROW(CheckLights({LightFromScene(spotted.light(0))}));
}

TEST(SceneTemplateTest, EveryFieldHasCommentsBeforeIt) {
  const std::vector<std::string> lines = Lines(SceneTemplateText(true));
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    const size_t first = line.find_first_not_of(' ');
    // Blank lines, comments and closing braces need no comment of their own. What is left is a
    // field or the opening of a block, and the line directly above it must be a comment.
    if (first == std::string::npos || IsComment(line) || line[first] == '}') {
      continue;
    }
    // Guards the index below: for i = 0, i - 1 would wrap round to a huge number.
    ASSERT_GT(i, 0u);
    EXPECT_TRUE(IsComment(lines[i - 1])) << "no comment before: " << line;
  }
}

TEST(SceneTemplateTest, MaterialCommentNamesEveryPreset) {
  const std::vector<std::string> lines = Lines(SceneTemplateText(true));
  size_t material_line = 0;
  // Finds the first line that starts with exactly this text. A deeper indented material is found
  // at a position above 0 and is passed over.
  while (material_line < lines.size() &&
         lines[material_line].find("  material:") != 0) {
    ++material_line;
  }
  // If no such line exists the search ends at lines.size(), and the test stops here.
  ASSERT_LT(material_line, lines.size());
  std::string comment;
  // Walks up from the field as long as the lines are comments and puts each in front, so the block
  // ends up in reading order. A blank line or another field ends it.
  for (size_t i = material_line; i > 0 && IsComment(lines[i - 1]); --i) {
    comment = lines[i - 1] + "\n" + comment;
  }
  const auto* presets = Scene::MaterialType_descriptor();
  // Fixes the number of presets, so adding one fails here until this test is brought up to date.
  ASSERT_EQ(presets->value_count(), 11);
  for (int i = 0; i < presets->value_count(); ++i) {
    EXPECT_NE(comment.find(presets->value(i)->name()), std::string::npos)
        << presets->value(i)->name();
  }
}

}  // namespace
}  // namespace glimra
