// libFuzzer entry: scene text -> LoadScene (and a tiny render).
#include "fuzz_inputs.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Inputs the harness declines are kept out of the corpus.
  return glimra::fuzz::RunSceneInput(data, size) ==
                 glimra::fuzz::Outcome::kSkipped
             ? -1
             : 0;
}
