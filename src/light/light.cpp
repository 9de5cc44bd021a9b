#include "light/light.h"

#include "base/output.h"

LightState lightState;
RadiosityHooks radiosityHooks;

int RunLight(int, char**) { Error("The -light run is not available yet in this version of brask"); }
