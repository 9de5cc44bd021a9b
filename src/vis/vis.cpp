#include "vis/vis.h"

#include "shell/output.h"

int VisMain(int, char**) { Error("The -vis run is not available yet in this version of brask"); }
