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

// One step of the tree walk still to do: a child word and the piece of the
// segment that goes into it.
struct TraceWalkStep {
  int child;
  Vec3 a;
  Vec3 b;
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
  // The walk's pending steps, sized from the tree's depth.
  std::vector<TraceWalkStep> walkStack;
  // The InitTrace these tables were sized for; 0: not yet sized.
  unsigned sizedFor = 0;
};

// Counters the traces add to; printed by the run.
struct TraceStatistics {
  std::atomic<int> minSurfacesTested{999999};
  std::atomic<int> maxSurfacesTested{0};
  std::atomic<long long> totalSurfacesTested{0};
  std::atomic<long long> traceCount{0};
};

extern TraceStatistics traceStatistics;

// ---- the structures the traces walk, read-only once InitTrace returns ----

// A child word of a TraceNode: bit 31 clear, the index of another record; bit
// 31 set, a leaf number in the low 30 bits, with bit 30 set for an opaque leaf
// (cluster -1).
constexpr uint32_t TRACE_LEAF_BIT = 0x80000000u;
constexpr uint32_t TRACE_OPAQUE_BIT = 0x40000000u;
constexpr uint32_t TRACE_LEAF_MASK = 0x3fffffffu;

struct alignas(32) TraceNode {
  int type;  // PlaneType of the normal
  float normal[3];
  float dist;
  int children[2];
  int planeNum;
};
static_assert(sizeof(TraceNode) == 32);

// A planar piece of a surface: 3 or 4 boundary planes facing outward, and the
// texture coordinates as a linear map of the point (s = row0 . p + row0[3]).
struct TraceFacet {
  PlaneEquation plane;
  int boundaryCount;  // 3 or 4
  PlaneEquation boundaries[4];
  Vec3 points[4];
  float textureMatrix[2][4];
};

struct SurfaceTest {
  Vec3 mins;
  Vec3 maxs;
  Vec3 origin;
  float radius = 0.0f;
  int patch = 0;
  std::vector<TraceFacet> facets;
  const ShaderInfo* shader = nullptr;
};

// Builds the trace tree and the surface tests from the loaded level, after
// checking every record they read; looks up every draw surface's shader (and
// so loads its images) on the calling thread. Call on the main thread.
void InitTrace();
// Releases them; the next InitTrace starts afresh.
void ResetTrace();
// Traces the segment: result.blocked tells whether light is stopped, its
// filter what passes otherwise. testAll goes on testing surfaces after the
// walk met an opaque leaf.
void TraceLine(const Vec3& start, const Vec3& end, TraceResult& result, bool testAll, TraceWork& work);
// 1 when the point lies in an opaque leaf.
int PointInSolid(const Vec3& point);

// Sizes a work area's tables for the level InitTrace built; TraceLine does it
// on a work area's first trace, so calling it is only needed to keep the
// allocation out of a timed or threaded section.
void PrepareTraceWork(TraceWork& work);

// The records InitTrace made, for the light sources and the tests.
int TraceNodeCount();
const TraceNode* TraceNodes();
// The child word the walk starts from: record 0, or the only leaf of a level
// without nodes.
int TraceRootChild();
// Null for a surface that casts no shadow.
const SurfaceTest* SurfaceTestFor(int surfaceNum);
// The shader record of every draw surface, looked up by InitTrace.
const ShaderInfo* SurfaceShader(int surfaceNum);
// The most leaves one trace can meet, the open-leaf list's size.
int TraceOpenLeafCapacity();

// The texture coordinates of a facet at a point and the shader image texel
// they fall on (column, row); shared with the lighters that sample filters.
void FacetTexel(const TraceFacet& facet, const ShaderInfo& shader, const Vec3& point, int& column, int& row);
