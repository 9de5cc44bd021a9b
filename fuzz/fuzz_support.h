// Set-up shared by the fuzz targets: a fatal error on bad input throws
// FatalError (a normal outcome, not a crash) and console output is dropped.
#pragma once

#include <cstddef>

#include "shell/output.h"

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
