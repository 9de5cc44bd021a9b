#include "light/light.h"

#include "base/output.h"

int LightMain(int, char**) { Error("The -light run is not available yet in this version of brask"); }
