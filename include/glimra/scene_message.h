// A scene message as bytes and back, and its text fields, for the Python
// modules: they reach the protobuf runtime only through these, so that it can
// stay inside the core library.
#pragma once

#include <string>
#include <string_view>

#include "scene.pb.h"

namespace glimra {

// protobuf's binary encoding of the scene; fields it leaves out stay out.
std::string SerializeScene(const Scene& scene);

// The scene encoded in data, fields left out reading as their defaults;
// false when data is not a scene message.
bool ParseSceneMessage(std::string_view data, Scene* scene);

// The file the picture is saved as (its default when the scene names none).
std::string SceneFileName(const Scene& scene);

}  // namespace glimra
