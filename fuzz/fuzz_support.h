// Set-up shared by the fuzz targets: a fatal error on bad input throws
// FatalError (a normal outcome, not a crash) and console output is dropped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/output.h"
#include "formats/bspfile.h"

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

// True when the world model's bounds make at most limit grid points at the
// default spacing, so lighting the grid stays quick enough for a fuzz run.
inline bool SmallGrid(double limit) {
  if (bsp.numModels < 1) return true;
  double points = 1.0;
  const float spacing[3] = {64.0f, 64.0f, 128.0f};
  for (int i = 0; i < 3; i++) {
    const double extent = double(bsp.models[0].boundsMax[i]) - double(bsp.models[0].boundsMin[i]);
    if (!(extent < 1e7)) return false;
    points *= extent / spacing[i] + 2.0;
  }
  return points <= limit;
}
