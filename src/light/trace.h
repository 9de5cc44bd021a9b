// Occlusion tracing for the lighting runs: a compact copy of the level's tree
// and planar facets of the draw surfaces, the segment trace that every shadow
// test uses, and the point-in-solid test.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "common/mathlib.h"

struct Light;
struct ShaderInfo;

// What one trace found.
struct TraceResult {
  Vec3 filter{1.0f, 1.0f, 1.0f};  // light that passes, 1 = all
  Vec3 hit;                       // hit point
  float hitFraction = 1.0f;       // 0 to 1 along the segment
  int blocked = 0;
  int opaque = 0;
};

// One work item's tracing scratch area; large, so kept per work item and
// reused from trace to trace, never allocated per call.
struct TraceWork {
  Vec3 start;
  Vec3 end;
  Vec3 direction;
  float length = 0.0f;
  TraceResult* result = nullptr;
  std::vector<int> openLeafs;              // open leaves met by the tree walk, start to end
  std::vector<uint64_t> testedSurfaces;    // one bit per draw surface, cleared after each trace
  std::vector<int> testedList;             // surfaces whose bit is set, to clear them again
  int patchShadows = 0;                    // of the current receiver
  std::vector<const Light*> lights;        // the work item's light list
};

// Counters the traces add to; printed by the run.
struct TraceStatistics {
  std::atomic<int> minSurfacesTested{999999};
  std::atomic<int> maxSurfacesTested{0};
  std::atomic<long long> totalSurfacesTested{0};
  std::atomic<long long> traceCount{0};
};

extern TraceStatistics traceStatistics;

// Builds the trace tree and the surface tests from the loaded level.
void InitTrace();
// Releases them; the next InitTrace starts afresh.
void ResetTrace();
// Traces the segment: result.blocked tells whether light is stopped, its
// filter what passes otherwise. testAll goes on testing surfaces after the
// walk met an opaque leaf.
void TraceLine(const Vec3& start, const Vec3& end, TraceResult& result, bool testAll, TraceWork& work);
// 1 when the point lies in an opaque leaf.
int PointInSolid(const Vec3& point);
