// Scene templates: a small, valid scene with one entry of every kind, for a
// user to copy and fill in.
#pragma once

#include <string>

namespace glimra {

// The template text. With comments, every field is preceded by comment
// lines on its meaning, unit or range and default, and an obj entry is
// present but commented out. Without comments, every comment line (and so
// the obj entry) is left out; both texts parse to the same scene.
std::string SceneTemplateText(bool with_comments);

}  // namespace glimra
