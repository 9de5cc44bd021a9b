#include <new>
#include <stdexcept>

#include "base/output.h"
#include "shell/driver.h"

int main(int argc, char** argv) {
  // A table that cannot grow ends the run like every other failure, with the
  // error banner and ErrorLOG.xml, instead of an uncaught exception.
  try {
    return BraskMain(argc, argv);
  } catch (const std::bad_array_new_length&) {
    Error("Out of memory: a table was asked for with an impossible length");
  } catch (const std::bad_alloc&) {
    // Which one is not known here; allocations through safe_malloc name
    // themselves, so this is a table or string of the standard library.
    Error("Out of memory: the system refused the memory for a table or string");
  } catch (const std::length_error&) {
    Error("Out of memory: a table grew beyond its largest size");
  }
}
