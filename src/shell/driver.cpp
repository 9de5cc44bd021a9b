#include "shell/driver.h"

#include "shell/output.h"

int BraskMain(int, char**) {
  Print("Halvo v1.0r\n\n");
  Error("usage");
}
