#include <new>
#include <stdexcept>

#include "base/output.h"
#include "shell/driver.h"

int main(int argc, char** argv) {
  // A table that cannot grow ends the run like every other failure, with the
  // error banner and ErrorLOG.xml, instead of an uncaught exception.
  try {
    return BraskMain(argc, argv);
  } catch (const std::bad_alloc&) {
    Error("Out of memory: an allocation failed");
  } catch (const std::length_error&) {
    Error("Out of memory: a table grew beyond its largest size");
  }
}
