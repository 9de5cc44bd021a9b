// A plain trace for comparison with the tracer's fast path: the recursive
// walk of the level's own nodes, the leaves' surface lists as the level
// stores them, one tested flag per surface, and the facets one by one.
#pragma once

#include "common/mathlib.h"
#include "light/trace.h"

// Same arguments and result as TraceLine; keeps no statistics.
TraceResult ReferenceTrace(const Vec3& start, const Vec3& end, bool testAll, bool patchShadows);
int ReferencePointInSolid(const Vec3& point);
