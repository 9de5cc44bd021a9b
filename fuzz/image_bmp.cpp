// Feeds arbitrary bytes to the BMP decoder: every input must decode or be
// refused with a message, never read or write outside its buffers.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "formats/images.h"
#include "fuzz_support.h"
#include "shell/output.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  PrepareFuzzInput();
  uint8_t* indexes = nullptr;
  uint8_t* palette = nullptr;
  int width = 0, height = 0;
  std::string error;
  try {
    if (DecodeBMP(data, size, "fuzz.bmp", &indexes, &palette, &width, &height, &error)) {
      free(indexes);
      free(palette);
    }
  } catch (const FatalError&) {
  }
  return 0;
}
