// Feeds arbitrary text to the ASE reader and builds every polyset it makes:
// a bad file must end in a clear error, never a crash, a hang or a read
// outside the text.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "formats/models.h"
#include "formats/vfs.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  PrepareFuzzInput();
  // A game directory, so bitmap paths are matched against one.
  static const bool mounted = [] {
    MountDirectory("c:/games/base/");
    return true;
  }();
  (void)mounted;
  char* copy = static_cast<char*>(std::malloc(size ? size : 1));
  if (size) std::memcpy(copy, data, size);
  try {
    ParseASE(copy, size, "fuzz.ase");
    for (int i = 0; i < ASESurfaceCount(); i++) {
      ASESurfaceName(i);
      ASESurfacePolysets(i);
    }
  } catch (const FatalError&) {
  }
  std::free(copy);
  ResetOutput();  // the feedback document keeps every message
  return 0;
}
