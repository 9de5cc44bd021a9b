/*
 * Defines the shared settings object, restores its defaults and reads clamped switch values.
 */
#include "base/settings.h"

#include <climits>
#include <cstdlib>

Settings settings;

void ResetSettings() { settings = Settings(); }

int ReadClampedInt(const char* text) {
  // Text without a number gives 0.
  long value = std::strtol(text, nullptr, 10);
  if (value > INT_MAX) value = INT_MAX;
  if (value < INT_MIN) value = INT_MIN;
  return static_cast<int>(value);
}
