// Light values as the lumps store them: kept finite, then turned into bytes.
#pragma once

#include <cstdint>

#include "common/mathlib.h"

// A light value kept finite: not-a-number becomes 0 and the infinities the
// largest finite light, so that no colour conversion meets them.
inline float FiniteLight(float value) {
  if (!(value == value)) return 0.0f;
  if (value > 1e30f) return 1e30f;
  if (value < -1e30f) return -1e30f;
  return value;
}

// Largest component scaled down to 255 when above it, then truncated.
void ColorToBytes(const Vec3& color, uint8_t bytes[3]);
