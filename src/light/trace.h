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

// A work area's traces not yet added to traceStatistics: kept apart so that
// threads do not contend for the shared counters on every trace. They are
// added when the work area ends (or through FlushTraceStatistics); a copy
// starts with none, and a move takes them along.
struct TraceWorkCounts {
  long long traces = 0;
  long long surfaces = 0;
  int minSurfaces = 999999;
  int maxSurfaces = 0;
  unsigned generation = 0;  // of the InitTrace they were counted under

  TraceWorkCounts() = default;
  TraceWorkCounts(const TraceWorkCounts&) {}
  TraceWorkCounts& operator=(const TraceWorkCounts&) { return *this; }
  TraceWorkCounts(TraceWorkCounts&& other) noexcept { Take(other); }
  TraceWorkCounts& operator=(TraceWorkCounts&& other) noexcept {
    if (this != &other) Take(other);
    return *this;
  }
  ~TraceWorkCounts();
  // Adds other's counts to these and empties other.
  void Take(TraceWorkCounts& other) noexcept;
};

// One work item's tracing state. The large tables a trace needs (the open
// leaves met, the walk's pending steps, the marks of tested surfaces) are the
// calling thread's, made once per thread, so a work area costs nothing to make.
struct TraceWork {
  Vec3 start;
  Vec3 end;
  Vec3 direction;
  float length = 0.0f;
  TraceResult* result = nullptr;
  std::vector<int> openLeafs;              // unused: the open leaves are kept per thread
  std::vector<uint64_t> testedSurfaces;    // unused: tested surfaces are marked per thread
  std::vector<int> testedList;             // unused, as testedSurfaces
  int patchShadows = 0;                    // of the current receiver
  std::vector<const Light*> lights;        // the work item's light list
  TraceWorkCounts counts;
};

// Counters the traces add to; printed by the run. They hold every trace of
// the work areas that have ended or been flushed: a phase that keeps its work
// areas past its end flushes them before the counters are printed.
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

// Sizes the calling thread's tracing tables for the level InitTrace built;
// a thread's first trace does it, so calling it is only needed to keep the
// allocation out of a timed section.
void PrepareTraceWork(TraceWork& work);

// Adds a work area's pending counts to traceStatistics now.
void FlushTraceStatistics(TraceWork& work);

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
