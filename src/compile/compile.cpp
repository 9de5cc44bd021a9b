#include "compile/compile.h"

#include "shell/output.h"

void CompileRun() { Error("The compile stages are not available yet in this version of brask"); }
