/*
 * Turns scenes into protobuf's binary form and back with the Partial calls, so a missing required
 * field fails neither direction.
 */
#include "glimra/scene_message.h"

namespace glimra {

std::string SerializeScene(const Scene& scene) {
  return scene.SerializePartialAsString();
}

bool ParseSceneMessage(std::string_view data, Scene* scene) {
  return scene->ParsePartialFromArray(data.data(), static_cast<int>(data.size()));
}

std::string SceneFileName(const Scene& scene) { return scene.fname(); }

}  // namespace glimra
