// Every check of a scene's values, in one place: a check added for a new
// field goes into SceneProblems, and both LoadScene (which stops at the
// first problem) and glimrakit (which reports them all) see it.
#pragma once

#include <string>
#include <vector>

#include "scene.pb.h"

namespace glimra {

// The problems of meaning in the scene (camera, samples per pixel, mesh
// placement), in field order; each is a sentence that starts with the
// field it is about ("camera.fov_degrees is 0: ...").
std::vector<std::string> SceneProblems(const Scene& scene);

// The picture size: width and height given, neither negative, and a row's
// bytes within a 32-bit count.
std::vector<std::string> SizeProblems(const Scene& scene);

// Throws std::invalid_argument with every problem on a line of its own,
// each headed "NAME: ". Does nothing when there is none.
void ThrowProblems(const std::string& name,
                   const std::vector<std::string>& problems);

}  // namespace glimra
