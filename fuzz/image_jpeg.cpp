// Feeds arbitrary bytes to the JPEG decoder: every input must decode or be
// refused with a message, never read or write outside its buffers.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "formats/images.h"
#include "shell/output.h"

namespace {
void Discard(const char*, size_t) {}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool initialised = [] {
    SetFatalHandler(ThrowOnFatal);
    SetConsoleSink(Discard);
    return true;
  }();
  (void)initialised;
  uint8_t* pixels = nullptr;
  int width = 0, height = 0;
  std::string message;
  try {
    if (DecodeJpeg(data, size, &pixels, &width, &height, &message) == 0) free(pixels);
  } catch (const FatalError&) {
  }
  return 0;
}
