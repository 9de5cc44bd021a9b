// Feeds arbitrary bytes to the MD3 decoder: every input must decode or be
// refused with a message, never read outside the file.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "formats/models.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  PrepareFuzzInput();
  // An exact-size copy, so a read past the end is caught.
  uint8_t* copy = static_cast<uint8_t*>(std::malloc(size ? size : 1));
  if (size) std::memcpy(copy, data, size);
  Md3Model model;
  try {
    ParseMD3(copy, size, "fuzz.md3", &model);
  } catch (const FatalError&) {
  }
  std::free(copy);
  ResetOutput();  // the feedback document keeps every message
  return 0;
}
