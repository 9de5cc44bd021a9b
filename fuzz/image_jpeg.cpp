// Feeds arbitrary bytes to the JPEG decoder: every input must decode or be
// refused with a message, never read or write outside its buffers.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "formats/images.h"
#include "fuzz_support.h"
#include "base/output.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  PrepareFuzzInput();
  uint8_t* pixels = nullptr;
  int width = 0, height = 0;
  std::string message;
  try {
    if (DecodeJpeg(data, size, "fuzz.jpg", &pixels, &width, &height, &message) == 0) free(pixels);
  } catch (const FatalError&) {
  }
  return 0;
}
