// Set-up shared by the fuzz targets: a fatal error on bad input throws
// FatalError (a normal outcome, not a crash) and console output is dropped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/output.h"

inline void DiscardConsole(const char*, size_t) {}

// Call first for every input; the set-up itself runs once.
inline void PrepareFuzzInput() {
  static const bool ready = [] {
    SetFatalHandler(ThrowOnFatal);
    SetConsoleSink(DiscardConsole);
    return true;
  }();
  (void)ready;
}

// Feeds the input to a decoder of paletted images (PCX, BMP, LBM): it must
// decode or refuse with a message; what it makes is released.
template <typename Decoder>
int FuzzPalettedDecoder(Decoder decode, const uint8_t* data, size_t size, const char* name) {
  PrepareFuzzInput();
  uint8_t* indexes = nullptr;
  uint8_t* palette = nullptr;
  int width = 0, height = 0;
  std::string error;
  try {
    if (decode(data, size, name, &indexes, &palette, &width, &height, &error)) {
      std::free(indexes);
      std::free(palette);
    }
  } catch (const FatalError&) {
  }
  return 0;
}
