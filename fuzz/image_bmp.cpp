// Feeds arbitrary bytes to the BMP decoder: every input must decode or be
// refused with a message, never read or write outside its buffers.
#include <cstdint>

#include "formats/images.h"
#include "fuzz_support.h"
#include "base/output.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return FuzzPalettedDecoder(DecodeBMP, data, size, "fuzz.bmp");
}
