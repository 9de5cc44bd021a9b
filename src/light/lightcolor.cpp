#include "light/lightcolor.h"

void ColorToBytes(const Vec3& color, uint8_t bytes[3]) {
  float c[3];
  for (int i = 0; i < 3; i++) {
    // Negative light (and a value that is not a number) stores as black.
    c[i] = FiniteLight(color[i]) > 0.0f ? FiniteLight(color[i]) : 0.0f;
  }
  float largest = c[0];
  if (c[1] > largest) largest = c[1];
  if (c[2] > largest) largest = c[2];
  if (largest > 255.0f) {
    const float scale = 255.0f / largest;
    for (int i = 0; i < 3; i++) c[i] *= scale;
  }
  for (int i = 0; i < 3; i++) {
    const int value = static_cast<int>(c[i]);
    bytes[i] = static_cast<uint8_t>(value > 255 ? 255 : value);
  }
}
