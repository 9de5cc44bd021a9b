#include "shell/bspinfo.h"

#include "shell/output.h"

void BspInfo(int count, char**) {
  Print(count <= 1 ? "%d map to process\n" : "%d maps to process\n", count);
  if (count < 1) Error("Out of arguments: no file(s) to process");
  CleanFeedbackFiles();
  Error("Reading level files is not available yet in this version of brask");
}
