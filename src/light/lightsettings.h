// Settings of the lighting runs: the -light switches, the world keys they
// read, and the pass state that the phases share.
#pragma once

#include "common/mathlib.h"

struct LightSettings {
  float areaScale = 0.25f;
  float pointScale = 7500.0f;
  int bounceCount = 0;
  bool bounceGrid = false;
  bool smooth = false;
  bool fast = false;
  bool fastgrid = false;
  bool fastbounce = false;
  bool cheap = false;
  bool cheapgrid = false;
  bool notrace = false;
  bool patchshadows = false;
  bool extra = false;
  bool extrawide = false;
  bool novertex = false;
  bool nogrid = false;
  bool border = false;
  bool nosurf = false;
  bool dump = false;
  Vec3 gridSize{64.0f, 64.0f, 128.0f};
  Vec3 ambientColor{0.0f, 0.0f, 0.0f};
  // True while a radiosity bounce is traced: passes add to what is stored.
  bool bouncing = false;
};

inline LightSettings lightSettings;

inline void ResetLightSettings() { lightSettings = LightSettings(); }
