#include "vlight/vlightdata.h"

#include <chrono>
#include <cmath>

#include "formats/bspfile.h"

VLightState vlight;

void ResetVLight() {
  vlight.~VLightState();
  new (&vlight) VLightState();
}

void AllocateTexelTables() {
  vlight.texelLightCount = bsp.lightBytesSize;
  // Value-initialised, so every channel starts at zero without a second pass.
  vlight.texelLight = std::make_unique<std::atomic<int64_t>[]>(static_cast<size_t>(bsp.lightBytesSize));
  vlight.texelArea.assign(static_cast<size_t>(bsp.lightBytesSize / 3), 0.0f);
}

namespace {

// Far beyond any light a byte can show, and well inside an int64 of steps.
constexpr double MAX_TEXEL_LIGHT = 1.0e9;

int64_t ToSteps(float value) {
  if (!(value == value)) return 0;
  double v = static_cast<double>(value);
  if (v > MAX_TEXEL_LIGHT) v = MAX_TEXEL_LIGHT;
  if (v < -MAX_TEXEL_LIGHT) v = -MAX_TEXEL_LIGHT;
  return std::llround(v * TEXEL_LIGHT_STEPS);
}

}  // namespace

float TexelLightValue(int64_t index) {
  return static_cast<float>(static_cast<double>(vlight.texelLight[index].load(std::memory_order_relaxed)) /
                            TEXEL_LIGHT_STEPS);
}

void AddTexelLight(int64_t index, float value) {
  vlight.texelLight[index].fetch_add(ToSteps(value), std::memory_order_relaxed);
}

void SetTexelLight(int64_t index, float value) {
  vlight.texelLight[index].store(ToSteps(value), std::memory_order_relaxed);
}

double PhaseClock() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}
