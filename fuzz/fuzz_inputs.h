// What the fuzz targets do with one input, kept apart from the fuzzer's
// entry point so that the C++ tests can replay kept inputs without clang.
//
// Each run checks the core's own promises on the input (shape order and
// counts, face indices inside the vertices, errors that name the file) and
// aborts when one is broken, so the fuzzer reports it like a crash.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace glimra {
namespace fuzz {

enum class Outcome {
  kLoaded,   // loaded (and, for a small scene, rendered)
  kFailed,   // the core refused the input with an exception
  kSkipped,  // the harness declined it (a mesh path outside its sandbox)
};

// Writes data as a scene file into a private folder and loads it with
// LoadScene, from a working folder whose "../obj/" holds small meshes;
// scenes with few shapes are then rendered at no more than 6x6 pixels.
Outcome RunSceneInput(const uint8_t* data, size_t size);

// Parses data as scene text with the quick parse, and with protobuf's
// parser alone, and checks that they agree, as RunSceneInput does, but at
// thousands of inputs a second rather than dozens. kLoaded: protobuf's
// parser took the text; kFailed: it refused it.
Outcome RunSceneTextInput(const uint8_t* data, size_t size);

// Writes data as a .obj file and loads it with LoadObj.
Outcome RunObjInput(const uint8_t* data, size_t size);

// The folder the inputs are written to (created on first use, removed at
// exit).
const std::string& SandboxDir();

}  // namespace fuzz
}  // namespace glimra
