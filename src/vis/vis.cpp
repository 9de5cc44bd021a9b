#include "vis/vis.h"

#include "base/output.h"

int VisMain(int, char**) { Error("The -vis run is not available yet in this version of brask"); }
