// libFuzzer entry: scene text -> the quick parse against protobuf's parser.
#include "fuzz_inputs.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  glimra::fuzz::RunSceneTextInput(data, size);
  return 0;
}
