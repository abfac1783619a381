// Every check of a scene's values, in one place: a check added for a new
// field goes into one of the lists below, and both LoadScene (which stops
// at the first problem) and glimrakit (which reports them all through
// SceneProblems) see it.
#pragma once

#include <string>
#include <vector>

#include "scene.pb.h"

namespace glimra {

// Each problem is a sentence that starts with the field it is about
// ("camera.fov_degrees is 0: ...", "cylinder[2].radius is -1: ..."); each
// entry (the camera, a mesh, a cylinder, a light) gives at most one, its
// first.

// The camera, samples per pixel, each obj's placement, each cylinder.
std::vector<std::string> ViewAndShapeProblems(const Scene& scene);

// Each light.
std::vector<std::string> LightProblems(const Scene& scene);

// Every problem of meaning in the scene: the two lists above, in that
// order. None of them needs a file to be read.
std::vector<std::string> SceneProblems(const Scene& scene);

// The picture size: width and height given, neither negative, and a row's
// bytes within a 32-bit count.
std::vector<std::string> SizeProblems(const Scene& scene);

// Throws std::invalid_argument with every problem on a line of its own,
// each headed "NAME: ". Does nothing when there is none.
void ThrowProblems(const std::string& name,
                   const std::vector<std::string>& problems);

}  // namespace glimra
