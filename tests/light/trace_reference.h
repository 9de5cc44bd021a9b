// A plain trace for comparison with the tracer's fast path: the recursive
// walk of the level's own nodes, the leaves' surface lists as the level
// stores them, one tested flag per surface, and the facets one by one.
#pragma once

#include "common/mathlib.h"
#include "light/trace.h"

// Same arguments and result as TraceLine; keeps no statistics. counted, when
// given, says whether TraceLine counts the trace (it reached the surfaces)
// and with how many surfaces tested.
struct ReferenceCount {
  bool counted = false;
  int surfaces = 0;
};
TraceResult ReferenceTrace(const Vec3& start, const Vec3& end, bool testAll, bool patchShadows,
                           ReferenceCount* count = nullptr);
int ReferencePointInSolid(const Vec3& point);
