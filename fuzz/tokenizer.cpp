// Feeds arbitrary text to the tokenizer under a read pattern taken from the
// first byte, and to the entity parser. Bad text must end in an error.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "formats/bspfile.h"
#include "formats/entities.h"
#include "formats/tokenizer.h"
#include "fuzz_support.h"
#include "base/output.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  PrepareFuzzInput();
  if (size == 0) return 0;
  unsigned pattern = data[0];
  // An exact-size copy, so a read past the end is caught.
  std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  char* buffer = static_cast<char*>(std::malloc(text.size() ? text.size() : 1));
  std::memcpy(buffer, text.data(), text.size());
  try {
    OpenScriptText(buffer, static_cast<int>(text.size()));
    for (size_t step = 0; step < size + 8; step++) {
      unsigned op = (pattern >> (step % 8)) & 1 ? (step % 5) : 0;
      bool more = true;
      switch (op) {
        case 0: more = NextToken(true); break;
        case 1: more = NextToken(false); break;
        case 2: more = TokenOnLine() || NextToken(true); break;
        case 3: PushBackToken(); more = NextToken(true); break;
        case 4: {
          float values[3];
          ReadRealList(3, values);
          break;
        }
      }
      if (std::strlen(tokenizer.token) >= MAX_TOKEN_LENGTH) std::abort();
      if (!more) break;
    }
  } catch (const FatalError&) {
  }
  ResetTokenizer();

  if (text.size() < size_t(MAX_MAP_ENTSTRING)) {
    std::memcpy(bsp.entData, text.data(), text.size());
    bsp.entData[text.size()] = 0;
    bsp.entDataSize = static_cast<int>(text.size());
    try {
      ParseEntityLump();
      WriteEntityLump();
      ParseEntityLump();
    } catch (const FatalError&) {
    }
  }
  std::free(buffer);
  ResetTokenizer();
  ResetEntities();
  ResetOutput();
  return 0;
}
