// Test entry point: fatal errors throw FatalError so each error path can be
// checked in-process with its exact message.
#include <gtest/gtest.h>

#include "base/output.h"

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  SetFatalHandler(ThrowOnFatal);
  return RUN_ALL_TESTS();
}
