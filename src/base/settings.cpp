#include "base/settings.h"

Settings settings;

void ResetSettings() { settings = Settings(); }
