#include <cstdio>
#include <cstdlib>

#include "base/output.h"
#include "shell/driver.h"

#if defined(__SANITIZE_ADDRESS__)
#define BRASK_CHECKS_LEAKS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define BRASK_CHECKS_LEAKS 1
#endif
#endif

int main(int argc, char** argv) {
  const int code = EndOutOfMemoryThroughError([&] { return BraskMain(argc, argv); });
#ifndef BRASK_CHECKS_LEAKS
  // The run's files are written and closed by now. The exit handlers and
  // destructors would only free tables and join parked threads, which the
  // system does at once when the process ends; skipping them takes a
  // millisecond or more off every run. The sanitizer build keeps them, so
  // its leak check still sees every table.
  std::fflush(nullptr);
  std::_Exit(code);
#endif
  return code;
}
