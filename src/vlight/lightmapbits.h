// The lightmap size fields carry more than the size (the high half of the
// width holds the compile run's sample size): the run sets those bits aside
// while it works and always puts them back.
#pragma once

void VL_Y_StripHighBits();
void VL_Y_StoreHighBits();
// The sample size the compile run stored for a surface, or 0.
int SavedSampleSize(int surface);

// Puts the bits back when a run ends early through an error.
class HighBitsGuard {
 public:
  HighBitsGuard() = default;
  ~HighBitsGuard();
  HighBitsGuard(const HighBitsGuard&) = delete;
  HighBitsGuard& operator=(const HighBitsGuard&) = delete;
};
