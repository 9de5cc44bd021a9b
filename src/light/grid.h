// The light grid that lights moving models: its placement over the world
// model and the light of every grid point.
#pragma once

#include <atomic>

#include "common/mathlib.h"

struct Light;
struct TraceWork;

constexpr int MAX_GRID_CONTRIBUTIONS = 1023;

struct GridState {
  Vec3 gridMins;
  int gridBounds[3] = {0, 0, 0};
  std::atomic<long long> envelopeCulled{0};
  std::atomic<long long> boundsCulled{0};
};
extern GridState gridState;

void SetupGrid();
// Work item: the light of one grid point.
void TraceGridPoint(int index);
// Every grid point on the worker threads, a few points an item, since one
// point is too little work to be worth a trip to the work queue.
void TraceGrid();
// True when the light reaches the point; color is its light there.
bool GridAttenuation(const Light& light, const Vec3& point, const Vec3& direction, Vec3& color, TraceWork& work);
void ResetGrid();
