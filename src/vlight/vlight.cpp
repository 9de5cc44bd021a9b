#include "vlight/vlight.h"

#include "base/output.h"

int VLightMain(int, char**) { Error("The -vlight run is not available yet in this version of brask"); }
