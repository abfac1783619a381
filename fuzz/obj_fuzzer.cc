// libFuzzer entry: .obj text -> LoadObj.
#include "fuzz_inputs.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  glimra::fuzz::RunObjInput(data, size);
  return 0;
}
