// Test entry point: fatal errors throw FatalError so each error path can be
// checked in-process with its exact message.
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "base/output.h"

namespace {

std::atomic<bool> endedThroughError{false};

void RememberAndThrow(const std::string& message) {
  endedThroughError = true;
  ThrowOnFatal(message);
}

}  // namespace

// LeakSanitizer asks this at exit. An error unwinds past what the program
// never frees on that path (it exits there), so each test process is checked
// for leaks only when no error was raised in it; ctest runs one test a process.
extern "C" int __lsan_is_turned_off() { return endedThroughError ? 1 : 0; }

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  SetFatalHandler(RememberAndThrow);
  return RUN_ALL_TESTS();
}
