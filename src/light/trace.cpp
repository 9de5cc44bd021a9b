#include "light/trace.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/output.h"
#include "base/threads.h"
#include "formats/bspfile.h"
#include "formats/mesh.h"
#include "formats/shaders.h"
#include "light/lightsettings.h"

TraceStatistics traceStatistics;

namespace {

// The part of a surface test that a trace reads once the segment may meet it.
struct PackedTest {
  PlaneEquation plane;  // the first facet's
  Vec3 origin;
  float radius;
  int firstFacet;  // in facetPlanes
  int facetCount;
  int filters;  // the shader tints instead of blocking
  int test;     // index in tests
};

// A tree record in 16 bytes: planes on an axis keep only their distance;
// the others take their normal from a table beside. Its child words are
// hot words (HotWord), not record numbers.
struct HotNode {
  float dist;
  int children[2];
  int type;  // 0 to 2: normal +1 on that axis; 3 to 5: -1 on axis type - 3; 6: normals[index]
};
static_assert(sizeof(HotNode) == 16);
constexpr int HOT_NON_AXIAL = 6;

// A hot word names a record by its byte offset in the hot block, with the
// axis of a plane whose normal is +1 on it in the low two bits (3 for any
// other plane), so that the walk loads the coordinate it compares while the
// record itself is still on its way. Leaf words are as in TraceNode.
constexpr int HOT_OTHER_PLANE = 3;
constexpr int MAX_HOT_RECORDS = 1 << 27;  // byte offsets stay below bit 31
inline int HotOffset(int word) { return word & ~3; }
inline int HotIndex(int word) { return word >> 4; }

// Four nodes in a row that each have an opaque leaf on one side, as one
// record: a segment on every node's open side, by the walk's own distances,
// goes straight on to the last node's open child, where the walk would take
// it node after node. Named by a chain word: a leaf word with CHAIN_WORD_BIT
// set and the chain's index, so that the walk meets it only where it leaves
// its loop over nodes.
struct alignas(64) NodeChain {
  // Each node's plane, facing its open side, so that the walk goes on when
  // both ends lie at or beyond threshold: -epsilon in front of a plane whose
  // open side is the front, just beyond +epsilon behind one whose open side
  // is the back (its own normal reversed, which reverses the distances exactly).
  // An unused lane's plane holds every finite point.
  float x[4], y[4], z[4], dist[4];
  float threshold[4];
  int node[4];  // hot words of the nodes, where the walk goes on one at a time
  int target;   // the last node's open child
};
static_assert(sizeof(NodeChain) == 128);
constexpr uint32_t CHAIN_WORD_BIT = 0x20000000u;  // above every leaf number a chain is made for
constexpr uint32_t CHAIN_INDEX_MASK = CHAIN_WORD_BIT - 1;
// Only whole chains of four: the shorter runs of large levels, which segments
// cross more often, are no cheaper as a chain than node by node.
constexpr int MIN_CHAIN_NODES = 4;
inline bool IsChainWord(int word) {
  return (static_cast<uint32_t>(word) & (TRACE_LEAF_BIT | CHAIN_WORD_BIT)) == (TRACE_LEAF_BIT | CHAIN_WORD_BIT);
}

// A facet's boundary planes by component, four lanes; a triangle's fourth
// lane has a zero normal and an infinite distance, so that no point lies in
// front of it, as if it were not there.
struct alignas(64) FacetBounds {
  float x[4], y[4], z[4], dist[4];
};

// Four surface tests of a leaf's list: their first facets' planes by
// component, and how far the other facets' planes may lie from the first
// (-1 for a test of one facet, see PlaneSpread), so that four tests a
// segment cannot meet are passed over at once.
struct alignas(16) LeafGroup {
  float x[4], y[4], z[4], dist[4];
  float spreadNormal[4];
  float spreadDist[4];
  // In packedTests; an unused lane names the spare mark past the tests, which
  // every trace sets first, so that the lane is never counted.
  int test[4];
};

struct LeafList {
  int firstGroup;
  int count;  // tests
};

struct TraceState {
  std::vector<TraceNode> nodes;
  int rootChild = 0;
  int maxDepth = 0;          // records on the longest path from the root
  int openLeafCapacity = 0;  // leaf words in the tree: no trace meets more leaves
  int surfaceCount = 0;
  std::vector<int> surfaceTestIndex;  // per draw surface, into tests; -1: casts no shadow
  std::vector<SurfaceTest> tests;
  std::vector<const ShaderInfo*> surfaceShaders;
  std::vector<char> leafInTree;  // leaves the tree leads to; only their records were checked

  // What the traces read, packed: per leaf, the surface tests it lists in
  // its own order, each once, with (list 1) or without (list 0) patches, in
  // groups of four, a leaf's first group starting a new one.
  std::vector<LeafList> leafLists[2];    // by leaf
  std::vector<LeafGroup> leafGroups[2];
  std::vector<PackedTest> packedTests;  // by test index
  // The facets' planes, all that most facet tests read, surface after surface.
  std::vector<PlaneEquation> facetPlanes;
  // Beside facetPlanes, each facet's boundaries in one cache line.
  std::vector<FacetBounds> facetBounds;
  std::vector<HotNode> hotNodes;  // by record
  int hotRoot = 0;                // the hot word of rootChild
  std::vector<Vec3> hotNormals;   // by record, for the non-axial ones
  std::vector<NodeChain> chains;
  bool built = false;
};

TraceState trace;

// One step of the tree walk still to do: a child word and the piece of the
// segment that goes into it.
struct WalkStep {
  int child;
  Vec3 a;
  Vec3 b;
};

// A thread's tables for its traces, sized from the level on its first trace.
struct TraceScratch {
  std::vector<int> openLeafs;
  std::vector<WalkStep> walkStack;
  // Per surface test, the number of the trace that last tested it, so that
  // no marks need clearing between traces.
  std::vector<uint32_t> testStamps;
  uint32_t stamp = 0;
  unsigned sizedFor = 0;  // traceGeneration; 0: not yet sized
};

thread_local TraceScratch scratch;
// Changes with every ResetTrace, so that a work area sized or counted for
// earlier structures starts again. Apart from the state, and trivially
// destructible, so that a work area ending at exit may still read it.
unsigned traceGeneration = 1;

bool IsFinite(const float* v, int count) {
  for (int i = 0; i < count; i++)
    if (!std::isfinite(v[i])) return false;
  return true;
}

Vec3 PositionOf(const DrawVert& vert) { return Vec3(vert.position[0], vert.position[1], vert.position[2]); }

// ---- the trace tree ----

uint32_t LeafWord(int leaf) {
  uint32_t word = TRACE_LEAF_BIT | static_cast<uint32_t>(leaf);
  if (bsp.leafs[leaf].cluster == -1) word |= TRACE_OPAQUE_BIT;
  return word;
}

void CheckLeaf(int leaf, std::vector<char>& checked) {
  if (checked[leaf]) return;
  checked[leaf] = 1;
  const BspLeaf& l = bsp.leafs[leaf];
  if (l.leafSurfaceStart < 0 || l.leafSurfaceCount < 0 ||
      static_cast<int64_t>(l.leafSurfaceStart) + l.leafSurfaceCount > bsp.numLeafSurfaces)
    Error("InitTrace: leaf %i lists leaf surfaces %i to %lld, outside the %i of the level", leaf, l.leafSurfaceStart,
          static_cast<long long>(l.leafSurfaceStart) + l.leafSurfaceCount - 1, bsp.numLeafSurfaces);
  for (int i = 0; i < l.leafSurfaceCount; i++) {
    const int surface = bsp.leafSurfaces[l.leafSurfaceStart + i];
    if (surface < 0 || surface >= bsp.numDrawSurfaces)
      Error("InitTrace: leaf %i lists draw surface %i, outside the %i of the level", leaf, surface,
            bsp.numDrawSurfaces);
  }
}

// Records in the order a recursive build from node 0 takes them (front child's
// subtree first), made with an explicit stack since the level decides the depth.
void BuildTraceTree() {
  trace.nodes.clear();
  trace.maxDepth = 0;
  trace.openLeafCapacity = 0;
  std::vector<char>& leafChecked = trace.leafInTree;
  leafChecked.assign(bsp.numLeafs, 0);
  if (bsp.numNodes == 0) {
    // A tree of one leaf: the walk starts at that leaf.
    if (bsp.numLeafs == 0) Error("InitTrace: the level has neither nodes nor leaves");
    CheckLeaf(0, leafChecked);
    trace.rootChild = static_cast<int>(LeafWord(0));
    trace.openLeafCapacity = 1;
    return;
  }
  trace.rootChild = 0;
  trace.nodes.reserve(bsp.numNodes);
  std::vector<char> visited(bsp.numNodes, 0);
  struct Pending {
    int bspNode;
    int parent;  // record whose child slot takes this node; -1 for the root
    int slot;
    int depth;
  };
  std::vector<Pending> stack;
  stack.push_back({0, -1, 0, 1});
  while (!stack.empty()) {
    const Pending item = stack.back();
    stack.pop_back();
    if (visited[item.bspNode])
      Error("InitTrace: node %i is reached twice; the level's nodes do not form a tree", item.bspNode);
    visited[item.bspNode] = 1;
    const BspNode& node = bsp.nodes[item.bspNode];
    if (node.planenum < 0 || node.planenum >= bsp.numPlanes)
      Error("InitTrace: node %i names plane %i, outside the %i of the level", item.bspNode, node.planenum,
            bsp.numPlanes);
    const BspPlane& plane = bsp.planes[node.planenum];
    if (!IsFinite(plane.normal, 3) || !std::isfinite(plane.distance))
      Error("InitTrace: plane %i of node %i is not made of finite numbers", node.planenum, item.bspNode);
    const int index = static_cast<int>(trace.nodes.size());
    TraceNode record;
    record.normal[0] = plane.normal[0];
    record.normal[1] = plane.normal[1];
    record.normal[2] = plane.normal[2];
    record.dist = plane.distance;
    record.type = static_cast<int>(AxialPlaneType(Vec3(plane.normal[0], plane.normal[1], plane.normal[2])));
    record.planeNum = node.planenum;
    record.children[0] = record.children[1] = 0;
    trace.nodes.push_back(record);
    if (item.parent >= 0) trace.nodes[item.parent].children[item.slot] = index;
    if (item.depth > trace.maxDepth) trace.maxDepth = item.depth;
    // Child 1 goes on the stack first so that child 0's subtree is numbered first.
    for (int side = 1; side >= 0; side--) {
      const int child = node.child[side];
      if (child < 0) {
        const int leaf = -(child + 1);
        if (leaf >= bsp.numLeafs)
          Error("InitTrace: node %i leads to leaf %i, outside the %i of the level", item.bspNode, leaf, bsp.numLeafs);
        CheckLeaf(leaf, leafChecked);
        trace.nodes[index].children[side] = static_cast<int>(LeafWord(leaf));
        trace.openLeafCapacity++;
      } else {
        if (child >= bsp.numNodes)
          Error("InitTrace: node %i leads to node %i, outside the %i of the level", item.bspNode, child,
                bsp.numNodes);
        stack.push_back({child, index, side, item.depth + 1});
      }
    }
  }
}

// ---- surface tests ----

// Gaussian elimination with row pivoting. A system whose last pivots vanish
// against the size of its numbers (points on a plane through the origin, for
// one) has no useful answer: its rows stay 0, so lookups take texel (0, 0).
void SolveTextureRow(const Vec3 points[3], const float values[3], float row[4]) {
  row[0] = row[1] = row[2] = row[3] = 0.0f;
  float m[3][4];
  float scale = 0.0f;
  for (int k = 0; k < 3; k++) {
    for (int c = 0; c < 3; c++) {
      m[k][c] = points[k][c];
      if (std::fabs(m[k][c]) > scale) scale = std::fabs(m[k][c]);
    }
    m[k][3] = values[k];
  }
  const float tiny = scale * 1e-5f;
  for (int col = 0; col < 3; col++) {
    int pivot = col;
    for (int r = col + 1; r < 3; r++)
      if (std::fabs(m[r][col]) > std::fabs(m[pivot][col])) pivot = r;
    if (!(std::fabs(m[pivot][col]) > tiny)) return;
    if (pivot != col)
      for (int c = 0; c < 4; c++) std::swap(m[pivot][c], m[col][c]);
    for (int r = col + 1; r < 3; r++) {
      const float factor = m[r][col] / m[col][col];
      for (int c = col; c < 4; c++) m[r][c] -= factor * m[col][c];
    }
  }
  float x[3];
  for (int r = 2; r >= 0; r--) {
    float sum = m[r][3];
    for (int c = r + 1; c < 3; c++) sum -= m[r][c] * x[c];
    x[r] = sum / m[r][r];
  }
  if (!IsFinite(x, 3)) return;
  row[0] = x[0];
  row[1] = x[1];
  row[2] = x[2];
}

void MakeTextureMatrix(TraceFacet& facet, const DrawVert* verts[3]) {
  for (int axis = 0; axis < 2; axis++) {
    const float values[3] = {verts[0]->texCoord[axis], verts[1]->texCoord[axis], verts[2]->texCoord[axis]};
    SolveTextureRow(facet.points, values, facet.textureMatrix[axis]);
  }
}

void MakeBoundary(const Vec3& normal, const Vec3& p1, const Vec3& p2, PlaneEquation& boundary) {
  Vec3 edge;
  Vec3Sub(p2, p1, edge);
  Vec3Cross(normal, edge, boundary.normal);
  Vec3Normalise(boundary.normal, boundary.normal);
  boundary.dist = Vec3Dot(p1, boundary.normal);
}

bool TriangleFacet(const DrawVert* a, const DrawVert* b, const DrawVert* c, TraceFacet& facet) {
  facet = TraceFacet();
  facet.points[0] = PositionOf(*a);
  facet.points[1] = PositionOf(*b);
  facet.points[2] = PositionOf(*c);
  if (!PlaneThroughPoints(facet.plane, facet.points[0], facet.points[1], facet.points[2])) return false;
  for (int i = 0; i < 3; i++) MakeBoundary(facet.plane.normal, facet.points[i], facet.points[(i + 1) % 3], facet.boundaries[i]);
  facet.boundaryCount = 3;
  const DrawVert* verts[3] = {a, b, c};
  MakeTextureMatrix(facet, verts);
  return true;
}

bool QuadFacet(const DrawVert* a, const DrawVert* b, const DrawVert* c, const DrawVert* d, TraceFacet& facet) {
  facet = TraceFacet();
  facet.points[0] = PositionOf(*a);
  facet.points[1] = PositionOf(*b);
  facet.points[2] = PositionOf(*c);
  facet.points[3] = PositionOf(*d);
  if (!PlaneThroughPoints(facet.plane, facet.points[0], facet.points[1], facet.points[2])) return false;
  if (std::fabs(Vec3Dot(facet.points[3], facet.plane.normal) - facet.plane.dist) > PlaneSideEpsilon) return false;
  for (int corner = 1; corner < 4; corner++) {
    PlaneEquation plane;
    if (!PlaneThroughPoints(plane, facet.points[corner], facet.points[(corner + 1) % 4], facet.points[(corner + 2) % 4]))
      return false;
    if (!(Vec3Dot(plane.normal, facet.plane.normal) >= 0.9f)) return false;
  }
  for (int i = 0; i < 4; i++) MakeBoundary(facet.plane.normal, facet.points[i], facet.points[(i + 1) % 4], facet.boundaries[i]);
  facet.boundaryCount = 4;
  const DrawVert* verts[3] = {a, b, c};
  MakeTextureMatrix(facet, verts);
  return true;
}

void TriangleFacets(const BspDrawSurface& surface, SurfaceTest& test) {
  const DrawVert* verts = bsp.drawVerts + surface.vertStart;
  const int32_t* indexes = bsp.drawIndexes + surface.indexStart;
  const int triangles = surface.indexCount / 3;
  TraceFacet facet;
  for (int i = 0; i < triangles; i++) {
    const int32_t* tri = indexes + 3 * i;
    if (i + 1 < triangles) {
      const int32_t* next = tri + 3;
      if (next[0] == tri[2] && next[1] == tri[1] &&
          QuadFacet(&verts[tri[0]], &verts[tri[1]], &verts[next[2]], &verts[tri[2]], facet)) {
        test.facets.push_back(facet);
        i++;
        continue;
      }
    }
    if (TriangleFacet(&verts[tri[0]], &verts[tri[1]], &verts[tri[2]], facet)) test.facets.push_back(facet);
  }
}

void PatchFacets(const BspDrawSurface& surface, SurfaceTest& test) {
  MeshPtr grid = MeshForControlGrid(surface.patchColumns, surface.patchRows, bsp.drawVerts + surface.vertStart,
                                    surface.vertCount);
  MeshPtr subdivided = SubdivideMesh(*grid, 8.0f, 999.0f, nullptr);
  PutMeshOnCurve(*subdivided);
  MakeMeshNormals(*subdivided);
  MeshPtr mesh = RemoveLinearMeshColumnsRows(*subdivided, nullptr);
  const int width = mesh->width;
  auto at = [&](int i, int j) { return &mesh->verts[j * width + i]; };
  TraceFacet facet;
  for (int i = 0; i + 1 < mesh->width; i++) {
    for (int j = 0; j + 1 < mesh->height; j++) {
      const DrawVert* p = at(i, j);
      const DrawVert* q = at(i, j + 1);
      const DrawVert* r = at(i + 1, j + 1);
      const DrawVert* s = at(i + 1, j);
      if (QuadFacet(p, q, r, s, facet)) {
        test.facets.push_back(facet);
        continue;
      }
      if (TriangleFacet(p, q, r, facet)) test.facets.push_back(facet);
      if (TriangleFacet(p, r, s, facet)) test.facets.push_back(facet);
    }
  }
  test.patch = 1;
}

bool ValidControlSize(int size) { return size >= 3 && size <= MAX_CONTROL_GRID_AXIS && size % 2 == 1; }

// Every range and index a surface test reads, checked before it is read.
void CheckSurfaceGeometry(int surfaceNum) {
  const BspDrawSurface& s = bsp.drawSurfaces[surfaceNum];
  if (s.vertStart < 0 || s.vertCount < 0 || static_cast<int64_t>(s.vertStart) + s.vertCount > bsp.numDrawVerts)
    Error("InitTrace: draw surface %i uses vertexes %i to %lld, outside the %i of the level", surfaceNum,
          s.vertStart, static_cast<long long>(s.vertStart) + s.vertCount - 1, bsp.numDrawVerts);
  for (int i = 0; i < s.vertCount; i++)
    if (!IsFinite(bsp.drawVerts[s.vertStart + i].position, 3))
      Error("InitTrace: draw surface %i has a vertex position that is not a finite number", surfaceNum);
  if (s.kind == KIND_PATCH) {
    if (!ValidControlSize(s.patchColumns) || !ValidControlSize(s.patchRows) ||
        static_cast<int64_t>(s.patchColumns) * s.patchRows != s.vertCount)
      Error("InitTrace: draw surface %i is a patch of %i x %i control points with %i vertexes; each side must be "
            "odd, 3 to %i, and the vertexes one per point",
            surfaceNum, s.patchColumns, s.patchRows, s.vertCount, MAX_CONTROL_GRID_AXIS);
    return;
  }
  if (s.kind != KIND_PLANAR && s.kind != KIND_TRIANGLES) return;
  if (s.indexStart < 0 || s.indexCount < 0 ||
      static_cast<int64_t>(s.indexStart) + s.indexCount > bsp.numDrawIndexes)
    Error("InitTrace: draw surface %i uses draw indexes %i to %lld, outside the %i of the level", surfaceNum,
          s.indexStart, static_cast<long long>(s.indexStart) + s.indexCount - 1, bsp.numDrawIndexes);
  for (int i = 0; i < s.indexCount - s.indexCount % 3; i++) {
    const int32_t index = bsp.drawIndexes[s.indexStart + i];
    if (index < 0 || index >= s.vertCount)
      Error("InitTrace: draw surface %i has index %i, outside its %i vertexes", surfaceNum, index, s.vertCount);
  }
}

// One surface's test, from the checked surface and its shader.
void BuildSurfaceTest(const BspDrawSurface& s, const ShaderInfo* shader, SurfaceTest& test) {
  test.shader = shader;
  ResetBounds(test.mins, test.maxs);
  for (int v = 0; v < s.vertCount; v++) ExtendBounds(PositionOf(bsp.drawVerts[s.vertStart + v]), test.mins, test.maxs);
  Vec3Add(test.mins, test.maxs, test.origin);
  Vec3Scale(test.origin, 0.5f, test.origin);
  Vec3 extent;
  Vec3Sub(test.maxs, test.origin, extent);
  test.radius = Vec3Length(extent);
  if (s.kind == KIND_PLANAR || s.kind == KIND_TRIANGLES) TriangleFacets(s, test);
  else if (s.kind == KIND_PATCH) PatchFacets(s, test);
}

void BuildSurfaceTests() {
  trace.surfaceCount = bsp.numDrawSurfaces;
  trace.surfaceTestIndex.assign(bsp.numDrawSurfaces, -1);
  trace.surfaceShaders.assign(bsp.numDrawSurfaces, nullptr);
  trace.tests.clear();
  // Every shader first, so that images load here on the main thread and in
  // surface order; each of the level's shaders is looked up at its first surface.
  std::vector<const ShaderInfo*> byIndex(static_cast<size_t>(bsp.numShaders > 0 ? bsp.numShaders : 0), nullptr);
  for (int i = 0; i < bsp.numDrawSurfaces; i++) {
    const BspDrawSurface& s = bsp.drawSurfaces[i];
    if (s.shaderIndex < 0 || s.shaderIndex >= bsp.numShaders)
      Error("InitTrace: draw surface %i names shader %i, outside the %i of the level", i, s.shaderIndex,
            bsp.numShaders);
    const ShaderInfo*& shader = byIndex[static_cast<size_t>(s.shaderIndex)];
    if (!shader) shader = FindShaderInfo(BspName(bsp.shaders[s.shaderIndex].shaderName).c_str());
    trace.surfaceShaders[i] = shader;
  }
  // The checks in surface order, so that a bad level names its first bad surface.
  int count = 0;
  for (int i = 0; i < bsp.numDrawSurfaces; i++) {
    const BspDrawSurface& s = bsp.drawSurfaces[i];
    if (s.indexCount <= 0 && s.patchColumns <= 0) continue;
    const ShaderInfo* shader = trace.surfaceShaders[i];
    const bool shadows = !(shader->contentsFlags & CONTENTS_TRANSLUCENT) ||
                         (shader->surfaceFlags & (SURF_ALPHASHADOW | SURF_LIGHTFILTER));
    if (!shadows) continue;
    CheckSurfaceGeometry(i);
    trace.surfaceTestIndex[i] = count++;
  }
  // Each surface builds only its own test, in the slot its order gave it.
  trace.tests.resize(static_cast<size_t>(count));
  RunWorkItems(bsp.numDrawSurfaces, false, [](int i) {
    const int index = trace.surfaceTestIndex[i];
    if (index >= 0) BuildSurfaceTest(bsp.drawSurfaces[i], trace.surfaceShaders[i], trace.tests[static_cast<size_t>(index)]);
  });
}

// How far the facets' planes of a test may lie from its first facet's, as
// a distance at a point whose coordinates are at most M: spreadNormal * M +
// spreadDist, the rounding of both distances included (with room to spare),
// so that a segment whose ends lie farther than that on one side of the
// first plane lies on one side of every facet's. For one facet, -1: a
// segment with both ends more than -1 in front, or both less than 1
// behind, has an end within a unit of the plane or does not cross it, and
// TraceSurfaceTest passes over it.
struct PlaneSpread {
  float normal = 0.0f;
  float dist = -1.0f;
};

PlaneSpread SpreadOfPlanes(const SurfaceTest& test) {
  PlaneSpread spread;
  if (test.facets.size() < 2) return spread;
  const PlaneEquation& first = test.facets[0].plane;
  double normal = 0.0, dist = 0.0, largest = std::fabs(static_cast<double>(first.dist));
  for (const TraceFacet& facet : test.facets) {
    double sum = 0.0;
    for (int c = 0; c < 3; c++) sum += std::fabs(static_cast<double>(facet.plane.normal[c]) - first.normal[c]);
    normal = std::max(normal, sum);
    dist = std::max(dist, std::fabs(static_cast<double>(facet.plane.dist) - first.dist));
    largest = std::max(largest, std::fabs(static_cast<double>(facet.plane.dist)));
  }
  // Each computed distance is within 4 units in the last place of the sum of
  // its terms' sizes (3 M + |dist|) of the true one; 1e-5 covers both twice over.
  spread.normal = static_cast<float>(normal * (1.0 + 1e-5) + 1e-5);
  spread.dist = static_cast<float>(dist * (1.0 + 1e-5) + 1e-5 * (largest + 1.0));
  if (!std::isfinite(spread.normal) || !std::isfinite(spread.dist)) spread.normal = spread.dist = INFINITY;
  return spread;
}

int HotWord(int child) {
  if (child < 0) return child;
  const int type = trace.hotNodes[child].type;
  return child * static_cast<int>(sizeof(HotNode)) | (type < 3 ? type : HOT_OTHER_PLANE);
}

// Per thread, the number of the leaf pass that last listed each test, so
// that a leaf lists a test at its first place only and no marks need clearing.
struct LeafMarks {
  std::vector<uint32_t> stamps;
  uint32_t stamp = 0;
  unsigned sizedFor = 0;  // traceGeneration
};

thread_local LeafMarks leafMarks;

// The tests of a leaf's list, each at its first place, patches only in list 1.
void LeafEntries(int leaf, int list, std::vector<int>& entries) {
  entries.clear();
  if (!trace.leafInTree[leaf]) return;
  LeafMarks& marks = leafMarks;
  if (marks.sizedFor != traceGeneration || marks.stamps.size() != trace.tests.size()) {
    marks.stamps.assign(trace.tests.size(), 0);
    marks.stamp = 0;
    marks.sizedFor = traceGeneration;
  }
  if (++marks.stamp == 0) {
    std::fill(marks.stamps.begin(), marks.stamps.end(), 0);
    marks.stamp = 1;
  }
  const BspLeaf& l = bsp.leafs[leaf];
  for (int i = 0; i < l.leafSurfaceCount; i++) {
    const int index = trace.surfaceTestIndex[bsp.leafSurfaces[l.leafSurfaceStart + i]];
    if (index < 0 || marks.stamps[static_cast<size_t>(index)] == marks.stamp) continue;
    marks.stamps[static_cast<size_t>(index)] = marks.stamp;
    if (list == 0 && trace.tests[static_cast<size_t>(index)].patch) continue;
    entries.push_back(index);
  }
}

// The normal the walk uses for a record: for an axial one, the axis itself.
Vec3 HotNormal(int index) {
  const int type = trace.hotNodes[index].type;
  Vec3 n(0.0f, 0.0f, 0.0f);
  if (type < 3) n[type] = 1.0f;
  else if (type < HOT_NON_AXIAL) n[type - 3] = -1.0f;
  else n = trace.hotNormals[index];
  return n;
}

bool IsOpaqueLeafWord(int word) {
  constexpr uint32_t opaque = TRACE_LEAF_BIT | TRACE_OPAQUE_BIT;
  return (static_cast<uint32_t>(word) & opaque) == opaque;
}

// The side of a record's one opaque child's sibling; -1 when it has none or two.
int OpenSide(int index) {
  const HotNode& node = trace.hotNodes[index];
  const bool opaque0 = IsOpaqueLeafWord(node.children[0]);
  const bool opaque1 = IsOpaqueLeafWord(node.children[1]);
  if (opaque0 == opaque1) return -1;
  return opaque0 ? 1 : 0;
}

// Cuts every run of records with an opaque child into chains from its top,
// and makes the words that lead to a chain's first record chain words. A
// run's last records, too few for a chain, stay single.
void BuildNodeChains() {
  trace.chains.clear();
  const int records = static_cast<int>(trace.hotNodes.size());
  std::vector<char> continuesRun(records, 0);
  for (int i = 0; i < records; i++) {
    const int side = OpenSide(i);
    if (side >= 0 && trace.hotNodes[i].children[side] >= 0)
      continuesRun[HotIndex(trace.hotNodes[i].children[side])] = 1;
  }
  std::vector<int> chainWord(records, 0);  // 0: the record starts no chain
  const float behindThreshold = std::nextafter(PlaneSideEpsilon, INFINITY);
  for (int i = 0; i < records; i++) {
    if (continuesRun[i] || OpenSide(i) < 0) continue;
    for (int first = i; first >= 0;) {
      NodeChain chain;
      int count = 0;
      int index = first;
      int target = 0;
      while (count < 4 && index >= 0 && OpenSide(index) >= 0) {
        const int side = OpenSide(index);
        const Vec3 n = HotNormal(index);
        const float sign = side == 0 ? 1.0f : -1.0f;
        chain.x[count] = sign * n[0];
        chain.y[count] = sign * n[1];
        chain.z[count] = sign * n[2];
        chain.dist[count] = sign * trace.hotNodes[index].dist;
        chain.threshold[count] = side == 0 ? -PlaneSideEpsilon : behindThreshold;
        chain.node[count] = HotWord(index);
        count++;
        target = trace.hotNodes[index].children[side];
        index = target >= 0 ? HotIndex(target) : -1;
      }
      if (count >= MIN_CHAIN_NODES && trace.chains.size() < CHAIN_INDEX_MASK) {
        for (int k = count; k < 4; k++) {
          chain.x[k] = chain.y[k] = chain.z[k] = 0.0f;
          chain.dist[k] = -INFINITY;
          chain.threshold[k] = -INFINITY;
          chain.node[k] = chain.node[count - 1];
        }
        chain.target = target;
        chainWord[first] = static_cast<int>(TRACE_LEAF_BIT | CHAIN_WORD_BIT | static_cast<uint32_t>(trace.chains.size()));
        trace.chains.push_back(chain);
      }
      first = count == 4 && index >= 0 && OpenSide(index) >= 0 ? index : -1;
    }
  }
  auto toChain = [&](int& word) {
    if (word >= 0 && chainWord[HotIndex(word)] != 0) word = chainWord[HotIndex(word)];
  };
  for (HotNode& node : trace.hotNodes) {
    toChain(node.children[0]);
    toChain(node.children[1]);
  }
  for (NodeChain& chain : trace.chains) toChain(chain.target);
  toChain(trace.hotRoot);
}

void BuildPackedTables() {
  if (trace.nodes.size() >= static_cast<size_t>(MAX_HOT_RECORDS))
    Error("InitTrace: the level has %zu nodes; the tracer takes at most %i", trace.nodes.size(), MAX_HOT_RECORDS - 1);
  // Leaf words must keep clear of the chain words' bit.
  if (static_cast<uint32_t>(bsp.numLeafs) > CHAIN_INDEX_MASK)
    Error("InitTrace: the level has %i leaves; the tracer takes at most %u", bsp.numLeafs, CHAIN_INDEX_MASK);
  trace.hotNodes.resize(trace.nodes.size());
  trace.hotNormals.assign(trace.nodes.size(), Vec3());
  for (size_t i = 0; i < trace.nodes.size(); i++) {
    const TraceNode& node = trace.nodes[i];
    HotNode& hot = trace.hotNodes[i];
    hot.dist = node.dist;
    if (node.type < 3 && node.normal[node.type] == 1.0f) {
      hot.type = node.type;
    } else if (node.type < 3) {
      hot.type = node.type + 3;
    } else {
      hot.type = HOT_NON_AXIAL;
      trace.hotNormals[i] = Vec3(node.normal[0], node.normal[1], node.normal[2]);
    }
  }
  for (size_t i = 0; i < trace.nodes.size(); i++)
    for (int side = 0; side < 2; side++) trace.hotNodes[i].children[side] = HotWord(trace.nodes[i].children[side]);
  trace.hotRoot = HotWord(trace.rootChild);
  BuildNodeChains();
  // Every test's facets follow the earlier tests' ones, so their places are
  // known before any is written, and each test writes only its own.
  const size_t testCount = trace.tests.size();
  trace.packedTests.resize(testCount);
  std::vector<PlaneSpread> spreads(testCount);
  size_t facetCount = 0;
  for (size_t i = 0; i < testCount; i++) {
    trace.packedTests[i].firstFacet = static_cast<int>(facetCount);
    facetCount += trace.tests[i].facets.size();
  }
  trace.facetPlanes.resize(facetCount);
  trace.facetBounds.resize(facetCount);
  RunWorkItems(static_cast<int>(testCount), false, [&spreads](int item) {
    const size_t i = static_cast<size_t>(item);
    const SurfaceTest& test = trace.tests[i];
    PackedTest& packed = trace.packedTests[i];
    packed.origin = test.origin;
    packed.radius = test.radius;
    packed.facetCount = static_cast<int>(test.facets.size());
    packed.filters = (test.shader->surfaceFlags & (SURF_ALPHASHADOW | SURF_LIGHTFILTER)) ? 1 : 0;
    packed.test = item;
    packed.plane = test.facets.empty() ? PlaneEquation() : test.facets[0].plane;
    spreads[i] = SpreadOfPlanes(test);
    size_t at = static_cast<size_t>(packed.firstFacet);
    for (const TraceFacet& facet : test.facets) {
      trace.facetPlanes[at] = facet.plane;
      FacetBounds& bounds = trace.facetBounds[at];
      for (int k = 0; k < 4; k++) {
        const bool kept = k < facet.boundaryCount;
        bounds.x[k] = kept ? facet.boundaries[k].normal[0] : 0.0f;
        bounds.y[k] = kept ? facet.boundaries[k].normal[1] : 0.0f;
        bounds.z[k] = kept ? facet.boundaries[k].normal[2] : 0.0f;
        bounds.dist[k] = kept ? facet.boundaries[k].dist : INFINITY;
      }
      at++;
    }
  });
  // A surface listed twice in one leaf is tested at its first place only, and
  // one without a test is never tested, so neither needs to be in the lists.
  // Each leaf's groups are counted first, so that every leaf writes its own.
  for (int list = 0; list < 2; list++) {
    std::vector<LeafList>& lists = trace.leafLists[list];
    lists.assign(bsp.numLeafs, LeafList{0, 0});
    RunWorkItems(bsp.numLeafs, false, [list, &lists](int leaf) {
      thread_local std::vector<int> entries;
      LeafEntries(leaf, list, entries);
      lists[static_cast<size_t>(leaf)].count = static_cast<int>(entries.size());
    });
    int groups = 0;
    for (LeafList& leafList : lists) {
      leafList.firstGroup = groups;
      groups += (leafList.count + 3) / 4;
    }
    std::vector<LeafGroup>& leafGroups = trace.leafGroups[list];
    leafGroups.resize(static_cast<size_t>(groups));
    RunWorkItems(bsp.numLeafs, false, [list, &lists, &leafGroups, &spreads](int leaf) {
      thread_local std::vector<int> entries;
      LeafEntries(leaf, list, entries);
      LeafGroup* out = leafGroups.data() + lists[static_cast<size_t>(leaf)].firstGroup;
      for (size_t first = 0; first < entries.size(); first += 4, out++) {
        LeafGroup& group = *out;
        for (int j = 0; j < 4; j++) {
          const bool used = first + j < entries.size();
          const int index = used ? entries[first + j] : static_cast<int>(trace.tests.size());
          const PlaneEquation plane = used ? trace.packedTests[static_cast<size_t>(index)].plane : PlaneEquation();
          group.x[j] = plane.normal[0];
          group.y[j] = plane.normal[1];
          group.z[j] = plane.normal[2];
          group.dist[j] = plane.dist;
          group.spreadNormal[j] = used ? spreads[static_cast<size_t>(index)].normal : 0.0f;
          group.spreadDist[j] = used ? spreads[static_cast<size_t>(index)].dist : -1.0f;
          group.test[j] = index;
        }
      }
    });
  }
}

// ---- tracing ----

// An axial plane's distance is the coordinate's, (-1) * p being exactly -p.
inline float NodeDistance(const HotNode& node, int index, const Vec3& p) {
  if (node.type < 3) return p[node.type] - node.dist;
  if (node.type < HOT_NON_AXIAL) return -p[node.type - 3] - node.dist;
  const Vec3& n = trace.hotNormals[index];
  return p[0] * n[0] + p[1] * n[1] + p[2] * n[2] - node.dist;
}

#if defined(__SSE2__)
// Four planes' distances of one point, in the order of the scalar
// x * nx + y * ny + z * nz - dist, so that each lane has the scalar's bits.
inline __m128 PlaneDistances(__m128 x, __m128 y, __m128 z, __m128 nx, __m128 ny, __m128 nz, __m128 dist) {
  return _mm_sub_ps(_mm_add_ps(_mm_add_ps(_mm_mul_ps(x, nx), _mm_mul_ps(y, ny)), _mm_mul_ps(z, nz)), dist);
}
#endif

// Bit k set when both ends lie at or beyond the threshold of the chain's
// plane k: the same single-precision distances as the walk's, four at once.
inline unsigned ChainOpenLanes(const NodeChain& chain, const Vec3& a, const Vec3& b) {
#if defined(__SSE2__)
  const __m128 nx = _mm_load_ps(chain.x);
  const __m128 ny = _mm_load_ps(chain.y);
  const __m128 nz = _mm_load_ps(chain.z);
  const __m128 dist = _mm_load_ps(chain.dist);
  const __m128 front = PlaneDistances(_mm_set1_ps(a[0]), _mm_set1_ps(a[1]), _mm_set1_ps(a[2]), nx, ny, nz, dist);
  const __m128 back = PlaneDistances(_mm_set1_ps(b[0]), _mm_set1_ps(b[1]), _mm_set1_ps(b[2]), nx, ny, nz, dist);
  const __m128 threshold = _mm_load_ps(chain.threshold);
  return static_cast<unsigned>(
      _mm_movemask_ps(_mm_and_ps(_mm_cmpge_ps(front, threshold), _mm_cmpge_ps(back, threshold))));
#else
  unsigned open = 0;
  for (int k = 0; k < 4; k++) {
    const float front = a[0] * chain.x[k] + a[1] * chain.y[k] + a[2] * chain.z[k] - chain.dist[k];
    const float back = b[0] * chain.x[k] + b[1] * chain.y[k] + b[2] * chain.z[k] - chain.dist[k];
    if (front >= chain.threshold[k] && back >= chain.threshold[k]) open |= 1u << k;
  }
  return open;
#endif
}

// Walks the segment through the tree from start to end, listing the open
// leaves; true when it meets an opaque leaf, whose entry becomes the hit
// point. The pending steps replace the recursion of a front-first descent.
bool TraceTreeSegment(TraceWork& work, TraceScratch& tables, int& openCount) {
  const char* base = reinterpret_cast<const char*>(trace.hotNodes.data());
  const NodeChain* chains = trace.chains.data();
  int* open = tables.openLeafs.data();
  WalkStep* stack = tables.walkStack.data();
  int child = trace.hotRoot;
  Vec3 a = work.start;
  Vec3 b = work.end;
  int pending = 0;
  int count = 0;
  for (;;) {
    while (child >= 0) {
      const int axis = child & 3;
      const HotNode& node = *reinterpret_cast<const HotNode*>(base + HotOffset(child));
      // Child 0 follows its parent; child 1, and child 0's child 1, are far
      // off, so they are fetched early.
      if (node.children[1] >= 0) __builtin_prefetch(base + HotOffset(node.children[1]));
      if (node.children[0] >= 0) {
        const int far = reinterpret_cast<const HotNode*>(base + HotOffset(node.children[0]))->children[1];
        if (far >= 0) __builtin_prefetch(base + HotOffset(far));
      }
      float front, back;
      if (axis != HOT_OTHER_PLANE) {
        front = a[axis] - node.dist;
        back = b[axis] - node.dist;
      } else {
        front = NodeDistance(node, HotIndex(child), a);
        back = NodeDistance(node, HotIndex(child), b);
      }
      const bool onFront = front >= -PlaneSideEpsilon && back >= -PlaneSideEpsilon;
      const bool onBack = front < PlaneSideEpsilon && back < PlaneSideEpsilon;
      if (onFront || onBack) {
        child = node.children[onFront ? 0 : 1];
        continue;
      }
      const int side = front < 0.0f ? 1 : 0;
      const float f = front / (front - back);
      Vec3 delta, mid;
      Vec3Sub(b, a, delta);
      Vec3AddScaled(a, f, delta, mid);
      WalkStep& step = stack[pending++];
      step.child = node.children[side ^ 1];
      step.a = mid;
      step.b = b;
      child = node.children[side];
      b = mid;
    }
    if (IsChainWord(child)) {
      const NodeChain& chain = chains[static_cast<uint32_t>(child) & CHAIN_INDEX_MASK];
      const unsigned openLanes = ChainOpenLanes(chain, a, b);
      // Otherwise the nodes before the first closed lane take the segment on whole.
      child = openLanes == 15u ? chain.target : chain.node[__builtin_ctz(~openLanes)];
      continue;
    }
    if (static_cast<uint32_t>(child) & TRACE_OPAQUE_BIT) {
      work.result->hit = a;
      work.result->blocked = 1;
      openCount = count;
      return true;
    }
    open[count++] = static_cast<int>(static_cast<uint32_t>(child) & TRACE_LEAF_MASK);
    if (pending == 0) {
      openCount = count;
      return false;
    }
    const WalkStep& step = stack[--pending];
    child = step.child;
    a = step.a;
    b = step.b;
  }
}

void FacetFilter(TraceWork& work, const ShaderInfo& shader, const TraceFacet& facet, const Vec3& p) {
  TraceResult& result = *work.result;
  if (!(shader.surfaceFlags & (SURF_ALPHASHADOW | SURF_LIGHTFILTER)) || shader.imageWidth <= 0 ||
      shader.imageHeight <= 0 || !shader.imagePixels) {
    result.filter = Vec3(0.0f, 0.0f, 0.0f);
    result.opaque = 1;
    return;
  }
  int column, row;
  FacetTexel(facet, shader, p, column, row);
  const uint8_t* texel = shader.imagePixels + 4 * (static_cast<size_t>(row) * shader.imageWidth + column);
  if (shader.surfaceFlags & SURF_LIGHTFILTER)
    for (int c = 0; c < 3; c++) result.filter[c] *= static_cast<float>(texel[c]) / 255.0f;
  if (shader.surfaceFlags & SURF_ALPHASHADOW)
    for (int c = 0; c < 3; c++) result.filter[c] *= static_cast<float>(255 - texel[3]) / 255.0f;
}

// Vec3Length and Vec3Normalise, inlined: the same operations in the same order.
inline float Length(const Vec3& v) { return std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]); }
inline float Normalise(const Vec3& in, Vec3& out) {
  const float length = std::sqrt(in[0] * in[0] + in[1] * in[1] + in[2] * in[2]);
  if (length == 0.0f) {
    out = Vec3(0.0f, 0.0f, 0.0f);
    return 0.0f;
  }
  const float r = 1.0f / length;
  out = Vec3(in[0] * r, in[1] * r, in[2] * r);
  return length;
}

inline bool SphereMisses(const TraceWork& work, const PackedTest& test) {
  Vec3 toOrigin;
  Vec3Sub(test.origin, work.start, toOrigin);
  const float t = Vec3Dot(toOrigin, work.direction);
  if (t > work.length + test.radius || t < -test.radius) return true;
  Vec3 nearest, offset;
  Vec3AddScaled(work.start, t, work.direction, nearest);
  Vec3Sub(test.origin, nearest, offset);
  return Length(offset) > test.radius;
}

// True when p lies more than the side epsilon in front of a boundary: the
// four lanes make the same single-precision operations as one at a time.
inline bool OutsideBoundary(const FacetBounds& bounds, const Vec3& p) {
#if defined(__SSE2__)
  const __m128 side = PlaneDistances(_mm_set1_ps(p[0]), _mm_set1_ps(p[1]), _mm_set1_ps(p[2]), _mm_load_ps(bounds.x),
                                     _mm_load_ps(bounds.y), _mm_load_ps(bounds.z), _mm_load_ps(bounds.dist));
  return _mm_movemask_ps(_mm_cmpgt_ps(side, _mm_set1_ps(PlaneSideEpsilon))) != 0;
#else
  for (int i = 0; i < 4; i++)
    if (p[0] * bounds.x[i] + p[1] * bounds.y[i] + p[2] * bounds.z[i] - bounds.dist[i] > PlaneSideEpsilon) return true;
  return false;
#endif
}

// The facets of one surface until one blocks. The sphere test that may skip
// the whole surface is made only when a facet's plane is crossed: before
// that nothing has changed, so the answer is the same as testing it first.
void TraceSurfaceTest(TraceWork& work, const PackedTest& test) {
  TraceResult& result = *work.result;
  const Vec3& start = work.start;
  const Vec3& end = work.end;
  const PlaneEquation* planes = trace.facetPlanes.data() + test.firstFacet;
  bool sphereTested = false;
  for (int k = 0; k < test.facetCount; k++) {
    const PlaneEquation& plane = k == 0 ? test.plane : planes[k];
    const float d1 = Vec3Dot(start, plane.normal) - plane.dist;
    const float d2 = Vec3Dot(end, plane.normal) - plane.dist;
    if ((d1 > -1.0f && d1 < 1.0f) || (d2 > -1.0f && d2 < 1.0f)) continue;
    // Both a unit or more on one side: the fraction below would be at most 0
    // or at least 1, whatever the rounding, so it need not be divided out.
    if ((d1 > 0.0f) == (d2 > 0.0f)) continue;
    const float f = (d1 - PlaneSideEpsilon) / (d1 - d2);
    // Written so that a NaN is skipped too.
    if (!(f > 0.0f && f < result.hitFraction)) continue;
    if (!sphereTested) {
      if (SphereMisses(work, test)) return;
      sphereTested = true;
    }
    Vec3 delta, p;
    Vec3Sub(end, start, delta);
    Vec3AddScaled(start, f, delta, p);
    if (OutsideBoundary(trace.facetBounds[test.firstFacet + k], p)) continue;
    if (test.filters) {
      const SurfaceTest& surface = trace.tests[test.test];
      FacetFilter(work, *surface.shader, surface.facets[k], p);
      if (result.opaque) return;
      continue;
    }
    result.filter = Vec3(0.0f, 0.0f, 0.0f);
    result.hitFraction = f;
    result.opaque = 1;
    return;
  }
}

// The segment's ends in four lanes each, and the largest size of their
// coordinates, for CandidateTests.
struct SegmentLanes {
#if defined(__SSE2__)
  __m128 sx, sy, sz, ex, ey, ez, size;
#endif
};

inline SegmentLanes MakeSegmentLanes(const Vec3& start, const Vec3& end) {
  SegmentLanes lanes;
#if defined(__SSE2__)
  lanes.sx = _mm_set1_ps(start[0]);
  lanes.sy = _mm_set1_ps(start[1]);
  lanes.sz = _mm_set1_ps(start[2]);
  lanes.ex = _mm_set1_ps(end[0]);
  lanes.ey = _mm_set1_ps(end[1]);
  lanes.ez = _mm_set1_ps(end[2]);
  float size = 0.0f;
  for (int c = 0; c < 3; c++) size = std::max(size, std::max(std::fabs(start[c]), std::fabs(end[c])));
  lanes.size = _mm_set1_ps(size);
#else
  (void)start;
  (void)end;
#endif
  return lanes;
}

// Bit j set when test j of the group may block. A clear bit is a test that
// TraceSurfaceTest would leave at once: both ends lie beyond its spread in
// front of its first plane, or both beyond it behind. For one facet that is
// TraceSurfaceTest's own test of the plane (the same single-precision
// distances); a NaN anywhere leaves the bit set.
inline unsigned CandidateTests(const LeafGroup& group, const SegmentLanes& lanes) {
#if defined(__SSE2__)
  const __m128 nx = _mm_load_ps(group.x);
  const __m128 ny = _mm_load_ps(group.y);
  const __m128 nz = _mm_load_ps(group.z);
  const __m128 dist = _mm_load_ps(group.dist);
  const __m128 d1 = PlaneDistances(lanes.sx, lanes.sy, lanes.sz, nx, ny, nz, dist);
  const __m128 d2 = PlaneDistances(lanes.ex, lanes.ey, lanes.ez, nx, ny, nz, dist);
  const __m128 spread =
      _mm_add_ps(_mm_mul_ps(lanes.size, _mm_load_ps(group.spreadNormal)), _mm_load_ps(group.spreadDist));
  const __m128 minusSpread = _mm_sub_ps(_mm_setzero_ps(), spread);
  const __m128 above = _mm_and_ps(_mm_cmpgt_ps(d1, spread), _mm_cmpgt_ps(d2, spread));
  const __m128 below = _mm_and_ps(_mm_cmplt_ps(d1, minusSpread), _mm_cmplt_ps(d2, minusSpread));
  return static_cast<unsigned>(_mm_movemask_ps(_mm_or_ps(above, below))) ^ 15u;
#else
  (void)group;
  (void)lanes;
  return 15u;
#endif
}

constexpr int FOUR_BIT_COUNT[16] = {0, 1, 1, 2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4};

void AddToStatistics(const TraceWorkCounts& counts) {
  if (counts.traces == 0 || counts.generation != traceGeneration) return;
  traceStatistics.totalSurfacesTested.fetch_add(counts.surfaces, std::memory_order_relaxed);
  traceStatistics.traceCount.fetch_add(counts.traces, std::memory_order_relaxed);
  // Every count enters both extremes, so they do not depend on the order in
  // which the threads' traces arrive.
  int seen = traceStatistics.maxSurfacesTested.load(std::memory_order_relaxed);
  while (counts.maxSurfaces > seen &&
         !traceStatistics.maxSurfacesTested.compare_exchange_weak(seen, counts.maxSurfaces)) {
  }
  seen = traceStatistics.minSurfacesTested.load(std::memory_order_relaxed);
  while (counts.minSurfaces < seen &&
         !traceStatistics.minSurfacesTested.compare_exchange_weak(seen, counts.minSurfaces)) {
  }
}

void Clear(TraceWorkCounts& counts) {
  counts.traces = counts.surfaces = 0;
  counts.minSurfaces = 999999;
  counts.maxSurfaces = 0;
}

// Counts of more traces than this go to the shared counters at once.
constexpr long long PENDING_TRACES = 1 << 16;

void CountTrace(TraceWork& work, int tested) {
  TraceWorkCounts& counts = work.counts;
  if (counts.generation != traceGeneration) {
    Clear(counts);
    counts.generation = traceGeneration;
  }
  counts.traces++;
  counts.surfaces += tested;
  if (tested > counts.maxSurfaces) counts.maxSurfaces = tested;
  if (tested < counts.minSurfaces) counts.minSurfaces = tested;
  if (counts.traces >= PENDING_TRACES) {
    AddToStatistics(counts);
    Clear(counts);
  }
}

}  // namespace

void InitTrace() {
  ResetTrace();
  BuildTraceTree();
  BuildSurfaceTests();
  BuildPackedTables();
  trace.built = true;
}

void ResetTrace() {
  trace = TraceState();
  traceGeneration++;
  traceStatistics.minSurfacesTested = 999999;
  traceStatistics.maxSurfacesTested = 0;
  traceStatistics.totalSurfacesTested = 0;
  traceStatistics.traceCount = 0;
}

void PrepareTraceWork(TraceWork&) {
  if (!trace.built) Error("TraceLine: the trace structures are not built");
  scratch.openLeafs.assign(trace.openLeafCapacity, 0);
  scratch.walkStack.resize(trace.maxDepth + 1);
  scratch.testStamps.assign(trace.tests.size() + 1, 0);
  scratch.stamp = 0;
  scratch.sizedFor = traceGeneration;
}

void TraceLine(const Vec3& start, const Vec3& end, TraceResult& result, bool testAll, TraceWork& work) {
  TraceScratch& tables = scratch;
  if (tables.sizedFor != traceGeneration || !trace.built) PrepareTraceWork(work);
  result = TraceResult();
  // The end point until something is hit, so that no path leaves it unset.
  result.hit = end;
  work.start = start;
  work.end = end;
  work.result = &result;
  int openCount = 0;
  const bool solid = TraceTreeSegment(work, tables, openCount);
  if (lightSettings.nosurf || (solid && !testAll)) return;

  Vec3 delta;
  Vec3Sub(end, start, delta);
  // Only the sphere tests read these, and most traces never reach one.
  bool directionSet = false;
  if (++tables.stamp == 0) {
    std::fill(tables.testStamps.begin(), tables.testStamps.end(), 0);
    tables.stamp = 1;
  }
  const uint32_t stamp = tables.stamp;
  uint32_t* stamps = tables.testStamps.data();
  const int list = work.patchShadows ? 1 : 0;
  const LeafList* lists = trace.leafLists[list].data();
  const LeafGroup* groups = trace.leafGroups[list].data();
  const PackedTest* tests = trace.packedTests.data();
  const SegmentLanes lanes = MakeSegmentLanes(start, end);
  int tested = 0;
  // The spare mark, so that unused lanes are never counted.
  stamps[trace.tests.size()] = stamp;
  for (int k = 0; k < openCount; k++) {
    const LeafList leaf = lists[tables.openLeafs[k]];
    const LeafGroup* group = groups + leaf.firstGroup;
    const LeafGroup* const groupsEnd = group + (leaf.count + 3) / 4;
    for (; group != groupsEnd; group++) {
      // A leaf lists a test once, so the group's unmarked tests are known
      // before any is marked; most groups have none that may block, and
      // are marked and counted without a branch on each.
      const int* groupTests = group->test;
      const int test0 = groupTests[0], test1 = groupTests[1], test2 = groupTests[2], test3 = groupTests[3];
      const unsigned fresh = static_cast<unsigned>(stamps[test0] != stamp) |
                             static_cast<unsigned>(stamps[test1] != stamp) << 1 |
                             static_cast<unsigned>(stamps[test2] != stamp) << 2 |
                             static_cast<unsigned>(stamps[test3] != stamp) << 3;
      const unsigned candidates = CandidateTests(*group, lanes) & fresh;
      if (candidates == 0) {
        stamps[test0] = stamp;
        stamps[test1] = stamp;
        stamps[test2] = stamp;
        stamps[test3] = stamp;
        tested += FOUR_BIT_COUNT[fresh];
        continue;
      }
      for (int j = 0; j < 4; j++) {
        if (!(fresh & (1u << j))) continue;
        const int test = groupTests[j];
        stamps[test] = stamp;
        tested++;
        if (!(candidates & (1u << j))) continue;
        if (!directionSet) {
          work.length = Normalise(delta, work.direction);
          directionSet = true;
        }
        TraceSurfaceTest(work, tests[test]);
        if (result.opaque) break;
      }
      if (result.opaque) break;
    }
    if (result.hitFraction < 1.0f || result.opaque) {
      result.blocked = 1;
      break;
    }
  }
  Vec3AddScaled(start, result.hitFraction, delta, result.hit);
  CountTrace(work, tested);
}

int PointInSolid(const Vec3& point) {
  if (!trace.built) Error("PointInSolid: the trace structures are not built");
  // Sides still to look at after a point exactly on a plane.
  thread_local std::vector<int> pending;
  if (pending.size() < static_cast<size_t>(trace.maxDepth) + 1) pending.resize(trace.maxDepth + 1);
  size_t count = 0;
  int child = trace.hotRoot;
  for (;;) {
    if (IsChainWord(child)) {
      child = trace.chains[static_cast<uint32_t>(child) & CHAIN_INDEX_MASK].node[0];
      continue;
    }
    if (static_cast<uint32_t>(child) & TRACE_LEAF_BIT) {
      if (static_cast<uint32_t>(child) & TRACE_OPAQUE_BIT) return 1;
      if (count == 0) return 0;
      child = pending[--count];
      continue;
    }
    const HotNode& node = trace.hotNodes[HotIndex(child)];
    const float d = NodeDistance(node, HotIndex(child), point);
    if (d > 0.0f) {
      child = node.children[0];
    } else if (d < 0.0f) {
      child = node.children[1];
    } else {
      pending[count++] = node.children[1];
      child = node.children[0];
    }
  }
}

void FacetTexel(const TraceFacet& facet, const ShaderInfo& shader, const Vec3& point, int& column, int& row) {
  float coord[2];
  for (int axis = 0; axis < 2; axis++) {
    const float* m = facet.textureMatrix[axis];
    float value = point[0] * m[0] + point[1] * m[1] + point[2] * m[2] + m[3];
    value -= std::floor(value);
    // Far from the origin the matrix can overflow; and a tiny negative value
    // leaves a fraction that rounds up to 1.
    if (!(value >= 0.0f && value < 1.0f)) value = 0.0f;
    coord[axis] = value;
  }
  column = static_cast<int>(static_cast<float>(shader.imageWidth) * coord[0]);
  row = static_cast<int>(static_cast<float>(shader.imageHeight) * coord[1]);
  if (column >= shader.imageWidth) column = shader.imageWidth - 1;
  if (row >= shader.imageHeight) row = shader.imageHeight - 1;
  if (column < 0) column = 0;
  if (row < 0) row = 0;
}

TraceWorkCounts::~TraceWorkCounts() { AddToStatistics(*this); }

void TraceWorkCounts::Take(TraceWorkCounts& other) noexcept {
  if (other.traces == 0) return;
  if (generation != other.generation) {
    AddToStatistics(*this);
    Clear(*this);
    generation = other.generation;
  }
  traces += other.traces;
  surfaces += other.surfaces;
  if (other.maxSurfaces > maxSurfaces) maxSurfaces = other.maxSurfaces;
  if (other.minSurfaces < minSurfaces) minSurfaces = other.minSurfaces;
  Clear(other);
}

void FlushTraceStatistics(TraceWork& work) {
  AddToStatistics(work.counts);
  Clear(work.counts);
}

int TraceNodeCount() { return static_cast<int>(trace.nodes.size()); }
const TraceNode* TraceNodes() { return trace.nodes.data(); }
int TraceRootChild() { return trace.rootChild; }
const SurfaceTest* SurfaceTestFor(int surfaceNum) {
  if (surfaceNum < 0 || surfaceNum >= trace.surfaceCount) return nullptr;
  const int index = trace.surfaceTestIndex[surfaceNum];
  return index < 0 ? nullptr : &trace.tests[index];
}
const ShaderInfo* SurfaceShader(int surfaceNum) {
  if (surfaceNum < 0 || surfaceNum >= trace.surfaceCount) return nullptr;
  return trace.surfaceShaders[surfaceNum];
}
int TraceOpenLeafCapacity() { return trace.openLeafCapacity; }
