/*
 * Runs BraskMain inside EndOutOfMemoryThroughError, whose result becomes the exit code.
 */
#include "base/output.h"
#include "shell/driver.h"

int main(int argc, char** argv) {
  return EndOutOfMemoryThroughError([&] { return BraskMain(argc, argv); });
}
