#include "compile/tjunctions.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <utility>

#include "base/output.h"
#include "compile/brushes.h"
#include "compile/surfaces.h"
#include "formats/entities.h"
#include "formats/shaders.h"

TJunctionState tjunctionState;

void ResetTJunctions() {
  const bool linearSearch = tjunctionState.linearSearch;
  tjunctionState = TJunctionState();
  tjunctionState.linearSearch = linearSearch;
}

size_t LineBuckets::Slot(uint64_t key) const {
  // Fibonacci hashing spreads the packed cell numbers over the top bits.
  const size_t mask = keys_.size() - 1;
  size_t slot = static_cast<size_t>((key * 0x9E3779B97F4A7C15ull) >> 32) & mask;
  while (lists_[slot] != -1 && keys_[slot] != key) slot = (slot + 1) & mask;
  return slot;
}

const std::vector<int>* LineBuckets::Find(uint64_t key) const {
  if (keys_.empty()) return nullptr;
  const size_t slot = Slot(key);
  return lists_[slot] == -1 ? nullptr : &lines_[static_cast<size_t>(lists_[slot])];
}

void LineBuckets::Grow(size_t slots) {
  std::vector<uint64_t> oldKeys = std::move(keys_);
  std::vector<int> oldLists = std::move(lists_);
  keys_.assign(slots, 0);
  lists_.assign(slots, -1);
  for (size_t i = 0; i < oldKeys.size(); i++) {
    if (oldLists[i] == -1) continue;
    const size_t slot = Slot(oldKeys[i]);
    keys_[slot] = oldKeys[i];
    lists_[slot] = oldLists[i];
  }
}

void LineBuckets::Reserve(size_t keys) {
  size_t slots = 16;
  while (slots < 2 * keys) slots *= 2;
  if (slots > keys_.size()) Grow(slots);
  lines_.reserve(keys);
}

std::vector<int>& LineBuckets::At(uint64_t key) {
  // At most half full, so probes stay short and an empty slot always exists.
  if (2 * (lines_.size() + 1) > keys_.size()) Grow(keys_.empty() ? 16 : 2 * keys_.size());
  const size_t slot = Slot(key);
  if (lists_[slot] == -1) {
    keys_[slot] = key;
    lists_[slot] = static_cast<int>(lines_.size());
    lines_.emplace_back();
  }
  return lines_[static_cast<size_t>(lists_[slot])];
}

TJunctionTables TakeTJunctionTables() {
  TJunctionTables tables;
  tables.lines = std::move(tjunctionState.lines);
  tables.originalEdges = std::move(tjunctionState.originalEdges);
  tables.index = std::move(tjunctionState.index);
  tjunctionState.lines.clear();
  tjunctionState.originalEdges.clear();
  tjunctionState.index = EdgeLineIndex();
  return tables;
}

namespace {

constexpr float LINE_EPSILON = 0.25f;   // a point this close to both planes lies on the line
constexpr float POINT_EPSILON = 0.25f;  // points this close along a line are one
constexpr float EDGE_EPSILON = 0.1f;    // shorter edges are degenerate; nearer points are on an end

Vec3 PositionOf(const DrawVert& v) { return Vec3(v.position[0], v.position[1], v.position[2]); }

bool IsFinite(const Vec3& v) { return std::isfinite(v[0]) && std::isfinite(v[1]) && std::isfinite(v[2]); }

bool PlaneHolds(const PlaneEquation& plane, const Vec3& p) {
  const float d = Vec3Dot(p, plane.normal) - plane.dist;
  return std::fabs(d) <= LINE_EPSILON;  // false for a non-finite distance
}

bool LineHolds(const EdgeLine& line, const Vec3& a, const Vec3& b) {
  return PlaneHolds(line.plane1, a) && PlaneHolds(line.plane2, a) && PlaneHolds(line.plane1, b) &&
         PlaneHolds(line.plane2, b);
}

// ---- the line index ----

constexpr int64_t MAX_KEY_CELL = int64_t(1) << 30;
constexpr float MAX_AXIAL_OFFSET = 536870912.0f;  // 2^29: farther axial lines are searched in full
constexpr int GRID_TAG = 3;                       // bucket keys 0..2 are the axis of an axial line
constexpr int MAX_GRID_CELLS = 64;                // per axis
constexpr float MIN_CELL_SIZE = 16.0f;

// A cell number of 31 bits once offset, so keys of different cells never meet.
int64_t KeyCell(float value) {
  const float f = std::floor(value);
  if (!(f > -static_cast<float>(MAX_KEY_CELL))) return -MAX_KEY_CELL;
  if (!(f < static_cast<float>(MAX_KEY_CELL))) return MAX_KEY_CELL - 1;
  return static_cast<int64_t>(f);
}

uint64_t BucketKey(int tag, int64_t u, int64_t v) {
  return (static_cast<uint64_t>(tag) << 62) | (static_cast<uint64_t>(u + MAX_KEY_CELL) << 31) |
         static_cast<uint64_t>(v + MAX_KEY_CELL);
}

// The axis of a normal that is exactly +-1 along it and 0 elsewhere, or -1.
int ExactAxis(const Vec3& n, float& sign) {
  int axis = -1;
  for (int i = 0; i < 3; i++) {
    if (n[i] == 0.0f) continue;
    if (axis != -1 || std::fabs(n[i]) != 1.0f) return -1;
    axis = i;
    sign = n[i];
  }
  return axis;
}

void AddToBucket(uint64_t key, int lineNum) { tjunctionState.index.buckets.At(key).push_back(lineNum); }

// With a normal of sign * axis, a point p is held when |p[axis] - sign * dist|
// rounds to at most 0.25, so the line's bucket is keyed by the floors of those
// offsets and a point looks in the cells within 0.5 of it.
bool PlaceAxialLine(const EdgeLine& line, int lineNum) {
  float sign1 = 0.0f, sign2 = 0.0f;
  const int axis1 = ExactAxis(line.plane1.normal, sign1);
  const int axis2 = ExactAxis(line.plane2.normal, sign2);
  if (axis1 < 0 || axis2 < 0 || axis1 == axis2) return false;
  float offset1 = sign1 * line.plane1.dist;
  float offset2 = sign2 * line.plane2.dist;
  if (!(std::fabs(offset1) < MAX_AXIAL_OFFSET) || !(std::fabs(offset2) < MAX_AXIAL_OFFSET)) return false;
  if (axis1 > axis2) std::swap(offset1, offset2);
  AddToBucket(BucketKey(3 - axis1 - axis2, KeyCell(offset1), KeyCell(offset2)), lineNum);
  return true;
}

int GridCell(float value, int axis) {
  const EdgeLineIndex& index = tjunctionState.index;
  const float f = std::floor((value - index.gridMins[axis]) / index.cellSize);
  if (!(f >= 0.0f)) return 0;
  if (!(f < static_cast<float>(index.cells[axis]))) return index.cells[axis] - 1;
  return static_cast<int>(f);
}

// The range of grid cells that [lo, hi] overlaps on an axis; false when none.
bool GridRange(float lo, float hi, int axis, int& first, int& last) {
  const EdgeLineIndex& index = tjunctionState.index;
  const float gridMax = index.gridMins[axis] + index.cellSize * static_cast<float>(index.cells[axis]);
  if (!(hi >= index.gridMins[axis]) || !(lo <= gridMax)) return false;
  first = GridCell(lo, axis);
  last = GridCell(hi, axis);
  return true;
}

uint64_t GridKey(int x, int y, int z) { return BucketKey(GRID_TAG, x, static_cast<int64_t>(y) * 256 + z); }

// Enters the line in every cell that a point within the tube of it may fall
// in: slab by slab along the line's main axis, the line's extent across the
// slab widened by the tube (a point off the line by r may sit r(1 + 1/|dir|)
// from the line's point at the same coordinate, and 1/|dir| is at most sqrt 3).
bool PlaceGridLine(const EdgeLine& line, int lineNum) {
  const EdgeLineIndex& index = tjunctionState.index;
  if (!index.hasGrid || !IsFinite(line.origin) || !IsFinite(line.dir)) return false;
  int major = 0;
  for (int i = 1; i < 3; i++) {
    if (std::fabs(line.dir[i]) > std::fabs(line.dir[major])) major = i;
  }
  if (!(std::fabs(line.dir[major]) > 0.5f)) return false;
  const int u = (major + 1) % 3, v = (major + 2) % 3;
  const float margin = 3.0f * index.tube;
  for (int s = 0; s < index.cells[major]; s++) {
    const float x0 = index.gridMins[major] + index.cellSize * static_cast<float>(s);
    const float x1 = x0 + index.cellSize;
    const float t0 = (x0 - line.origin[major]) / line.dir[major];
    const float t1 = (x1 - line.origin[major]) / line.dir[major];
    int first[2], last[2];
    bool inside = true;
    const int across[2] = {u, v};
    for (int k = 0; k < 2 && inside; k++) {
      const int axis = across[k];
      const float q0 = line.origin[axis] + line.dir[axis] * t0;
      const float q1 = line.origin[axis] + line.dir[axis] * t1;
      inside = GridRange(std::min(q0, q1) - margin, std::max(q0, q1) + margin, axis, first[k], last[k]);
    }
    if (!inside) continue;
    for (int a = first[0]; a <= last[0]; a++) {
      for (int b = first[1]; b <= last[1]; b++) {
        int cell[3];
        cell[major] = s;
        cell[u] = a;
        cell[v] = b;
        AddToBucket(GridKey(cell[0], cell[1], cell[2]), lineNum);
      }
    }
  }
  return true;
}

void PlaceLine(int lineNum) {
  const EdgeLine& line = tjunctionState.lines[static_cast<size_t>(lineNum)];
  EdgeLineIndex& index = tjunctionState.index;
  if (PlaceAxialLine(line, lineNum)) return;
  index.generalLines.push_back(lineNum);
  if (!PlaceGridLine(line, lineNum)) index.unplaced.push_back(lineNum);
}

// Lowers best to the first line of the list, below best, that holds both points.
void SearchList(const std::vector<int>& list, const Vec3& a, const Vec3& b, int& best) {
  for (int lineNum : list) {
    if (lineNum >= best) return;
    if (LineHolds(tjunctionState.lines[static_cast<size_t>(lineNum)], a, b)) {
      best = lineNum;
      return;
    }
  }
}

void SearchBucket(uint64_t key, const Vec3& a, const Vec3& b, int& best) {
  if (const std::vector<int>* list = tjunctionState.index.buckets.Find(key)) SearchList(*list, a, b, best);
}

bool InsideGrid(const Vec3& p) {
  const EdgeLineIndex& index = tjunctionState.index;
  for (int i = 0; i < 3; i++) {
    const float gridMax = index.gridMins[i] + index.cellSize * static_cast<float>(index.cells[i]);
    if (!(p[i] >= index.gridMins[i]) || !(p[i] <= gridMax)) return false;
  }
  return true;
}

// ---- surfaces ----

bool SkipsJunctions(const DrawSurface& ds) {
  if (ds.miscModel) return true;
  const ShaderInfo* si = ds.shaderInfo;
  return si && (si->autosprite || si->notjunc);
}

// A control point on the straight line through its two neighbours.
bool MiddleIsOnLine(const DrawVert& first, const DrawVert& middle, const DrawVert& last) {
  Vec3 dir;
  Vec3Sub(PositionOf(last), PositionOf(first), dir);
  if (Vec3Normalise(dir, dir) == 0.0f) return false;
  Vec3 offset;
  Vec3Sub(PositionOf(middle), PositionOf(first), offset);
  const float along = Vec3Dot(offset, dir);
  Vec3 across;
  Vec3AddScaled(offset, -along, dir, across);
  return Vec3Length(across) <= EDGE_EPSILON;
}

// The straight spans of a patch's border put their end points on edge lines.
void AddPatchEdges(DrawSurface& ds) {
  const int width = ds.patchWidth, height = ds.patchHeight;
  if (width < 1 || height < 1 || static_cast<size_t>(width) * static_cast<size_t>(height) > ds.verts.size()) return;
  DrawVert* v = ds.verts.data();
  auto span = [&](int first, int step) {
    if (MiddleIsOnLine(v[first], v[first + step], v[first + 2 * step])) AddEdge(&v[first], &v[first + 2 * step], false);
  };
  for (int i = 0; i < width - 2; i += 2) {
    span(i, 1);
    span((height - 1) * width + i, 1);
  }
  for (int j = 0; j < height - 2; j += 2) {
    span(j * width, width);
    span(j * width + width - 1, width);
  }
}

bool TakesPartInJunctions(const DrawSurface& ds) { return ds.patch || !SkipsJunctions(ds); }

// The line number a vertex carries for the edge that starts at it, or -1.
int StoredLineNum(const DrawVert& v) {
  const float f = v.lightmapCoord[0];
  if (!(f >= 0.0f) || !(f < static_cast<float>(tjunctionState.lines.size())) || f != std::floor(f)) return -1;
  return static_cast<int>(f);
}

// False, appending nothing, once the list holds MAX_SURFACE_VERTS.
bool AppendVertex(TJunctionState::Scratch& scratch, const DrawVert& v, int edge) {
  if (scratch.verts.size() >= static_cast<size_t>(MAX_SURFACE_VERTS)) return false;
  scratch.verts.push_back(v);
  scratch.edges.push_back(edge);
  return true;
}

bool AppendEdgePoint(TJunctionState::Scratch& scratch, const EdgePoint& point, const DrawVert& v1, const DrawVert& v2,
                     float start, float end, int edge) {
  DrawVert added{};
  for (int k = 0; k < 3; k++) added.position[k] = point.xyz[k];
  for (int k = 0; k < 3; k++) added.normal[k] = v1.normal[k];
  const float frac = (point.intercept - start) / (end - start);
  for (int k = 0; k < 2; k++) added.texCoord[k] = v1.texCoord[k] + frac * (v2.texCoord[k] - v1.texCoord[k]);
  return AppendVertex(scratch, added, edge);
}

// One surface with too many junctions keeps its cracks; the level still compiles.
void WarnTooManyJunctionVerts(const DrawSurface& ds) {
  tjunctionState.unfixedSurfaces++;
  const DrawVert& v = ds.verts[0];
  Print("WARNING: surface %s at (%g %g %g) would get more than %i vertices from T-junctions; its T-junctions are "
        "left unfixed\n",
        ds.shaderInfo ? ds.shaderInfo->shaderName : "(no shader)", v.position[0], v.position[1], v.position[2],
        MAX_SURFACE_VERTS);
}

float InterceptOf(const EdgeLine& line, const Vec3& point) {
  Vec3 offset;
  Vec3Sub(point, line.origin, offset);
  return Vec3Dot(offset, line.dir);
}

}  // namespace

void SetEdgeLineBounds(const Vec3& mins, const Vec3& maxs) {
  EdgeLineIndex& index = tjunctionState.index;
  index.hasGrid = false;
  if (!tjunctionState.lines.empty() || !IsFinite(mins) || !IsFinite(maxs)) return;
  float extent = 0.0f, farthest = 0.0f;
  for (int i = 0; i < 3; i++) {
    if (!(mins[i] <= maxs[i])) return;
    extent = std::max(extent, maxs[i] - mins[i] + 2.0f);
    farthest = std::max(farthest, std::max(std::fabs(mins[i]), std::fabs(maxs[i])));
  }
  if (!std::isfinite(extent)) return;
  index.cellSize = std::max(MIN_CELL_SIZE, extent / static_cast<float>(MAX_GRID_CELLS));
  for (int i = 0; i < 3; i++) {
    index.gridMins[i] = mins[i] - 1.0f;
    const float count = std::ceil((maxs[i] - mins[i] + 2.0f) / index.cellSize);
    index.cells[i] = std::clamp(static_cast<int>(std::min(count, 1024.0f)), 1, MAX_GRID_CELLS + 1);
  }
  // A point held by a line lies within 0.25 sqrt 2 of it; the rest covers the
  // rounding of plane distances and of the line's direction far from its origin.
  index.tube = 1.0f + 1e-5f * (farthest + extent);
  index.hasGrid = true;
}

int FindEdgeLine(const Vec3& a, const Vec3& b) {
  const std::vector<EdgeLine>& lines = tjunctionState.lines;
  if (tjunctionState.linearSearch) {
    for (size_t i = 0; i < lines.size(); i++) {
      if (LineHolds(lines[i], a, b)) return static_cast<int>(i);
    }
    return -1;
  }
  if (!IsFinite(a) || !IsFinite(b)) return -1;  // no plane holds a point that is not finite
  int best = INT_MAX;
  for (int axis = 0; axis < 3; axis++) {
    const int u = axis == 0 ? 1 : 0;
    const int v = axis == 2 ? 1 : 2;
    const int64_t firstU = std::max(KeyCell(a[u] - 0.5f), KeyCell(b[u] - 0.5f));
    const int64_t lastU = std::min(KeyCell(a[u] + 0.5f), KeyCell(b[u] + 0.5f));
    const int64_t firstV = std::max(KeyCell(a[v] - 0.5f), KeyCell(b[v] - 0.5f));
    const int64_t lastV = std::min(KeyCell(a[v] + 0.5f), KeyCell(b[v] + 0.5f));
    for (int64_t cu = firstU; cu <= lastU; cu++) {
      for (int64_t cv = firstV; cv <= lastV; cv++) SearchBucket(BucketKey(axis, cu, cv), a, b, best);
    }
  }
  const EdgeLineIndex& index = tjunctionState.index;
  if (index.hasGrid && InsideGrid(a)) {
    SearchBucket(GridKey(GridCell(a[0], 0), GridCell(a[1], 1), GridCell(a[2], 2)), a, b, best);
    SearchList(index.unplaced, a, b, best);
  } else {
    SearchList(index.generalLines, a, b, best);
  }
  return best == INT_MAX ? -1 : best;
}

void InsertPointOnEdge(const Vec3& point, EdgeLine& line) {
  const float intercept = InterceptOf(line, point);
  if (!std::isfinite(intercept)) return;
  std::vector<EdgePoint>& chain = line.chain;
  // The first point above the new one; only it and the one before can be within reach.
  size_t lo = 0, hi = chain.size();
  while (lo < hi) {
    const size_t mid = lo + (hi - lo) / 2;
    if (chain[mid].intercept > intercept)
      hi = mid;
    else
      lo = mid + 1;
  }
  auto near = [&](size_t i) {
    const float d = intercept - chain[i].intercept;
    return d > -POINT_EPSILON && d < POINT_EPSILON;
  };
  if (lo > 0 && near(lo - 1)) return;
  if (lo < chain.size() && near(lo)) return;
  chain.insert(chain.begin() + static_cast<std::ptrdiff_t>(lo), EdgePoint{intercept, point});
}

int AddEdge(DrawVert* a, DrawVert* b, bool allowNonAxial) {
  TJunctionState& state = tjunctionState;
  const Vec3 pa = PositionOf(*a);
  const Vec3 pb = PositionOf(*b);
  Vec3 dir;
  Vec3Sub(pb, pa, dir);
  const float length = Vec3Normalise(dir, dir);
  if (!(length >= EDGE_EPSILON) || !std::isfinite(length)) {
    state.degenerateEdges++;
    return -1;
  }
  if (!allowNonAxial && std::fabs(dir[0] + dir[1] + dir[2]) != 1.0f) {
    if (state.originalEdges.size() >= static_cast<size_t>(MAX_ORIGINAL_EDGES)) Error("MAX_ORIGINAL_EDGES");
    state.originalEdges.push_back(OriginalEdge{length, a, b});
    return -1;
  }

  const int found = FindEdgeLine(pa, pb);
  if (found >= 0) {
    EdgeLine& line = state.lines[static_cast<size_t>(found)];
    InsertPointOnEdge(pa, line);
    InsertPointOnEdge(pb, line);
    return found;
  }

  if (state.lines.size() >= static_cast<size_t>(state.lineLimit))
    Error("MAX_EDGE_LINES: more than %d edge lines", state.lineLimit);
  EdgeLine& line = state.lines.emplace_back();
  line.origin = pa;
  line.dir = dir;
  BuildTangentAxes(dir, line.plane1.normal, line.plane2.normal);
  line.plane1.dist = Vec3Dot(pa, line.plane1.normal);
  line.plane2.dist = Vec3Dot(pa, line.plane2.normal);
  InsertPointOnEdge(pa, line);
  InsertPointOnEdge(pb, line);
  const int lineNum = static_cast<int>(state.lines.size()) - 1;
  if (!state.linearSearch) PlaceLine(lineNum);
  return lineNum;
}

void FixSurfaceJunctions(DrawSurface& ds) {
  const int n = ds.numVerts();
  if (n < 3) return;  // nothing to order: the emptied source of a subdivision
  TJunctionState& state = tjunctionState;
  TJunctionState::Scratch& scratch = state.scratch;
  scratch.verts.clear();
  scratch.edges.clear();

  for (int i = 0; i < n; i++) {
    const DrawVert& v1 = ds.verts[static_cast<size_t>(i)];
    const DrawVert& v2 = ds.verts[static_cast<size_t>((i + 1) % n)];
    bool room = AppendVertex(scratch, v1, i);
    const int lineNum = room ? StoredLineNum(v1) : -1;
    if (lineNum >= 0) {
      const EdgeLine& line = state.lines[static_cast<size_t>(lineNum)];
      const std::vector<EdgePoint>& chain = line.chain;
      const float start = InterceptOf(line, PositionOf(v1));
      const float end = InterceptOf(line, PositionOf(v2));
      if (start < end) {
        // Skip the sorted prefix that is not beyond start, then take points until end.
        auto it = std::partition_point(chain.begin(), chain.end(),
                                       [&](const EdgePoint& e) { return e.intercept <= start + EDGE_EPSILON; });
        for (; room && it != chain.end() && it->intercept < end - EDGE_EPSILON; ++it)
          room = AppendEdgePoint(scratch, *it, v1, v2, start, end, i);
      } else {
        auto it = std::partition_point(chain.rbegin(), chain.rend(),
                                       [&](const EdgePoint& e) { return e.intercept >= start - EDGE_EPSILON; });
        for (; room && it != chain.rend() && it->intercept > end + EDGE_EPSILON; ++it)
          room = AppendEdgePoint(scratch, *it, v1, v2, start, end, i);
      }
    }
    if (!room) {
      WarnTooManyJunctionVerts(ds);
      return;
    }
  }

  const int count = static_cast<int>(scratch.verts.size());
  state.vertsAdded += count - n;
  state.totalVerts += count;

  // A fan from a vertex that starts a new edge and follows a corner has no
  // triangle whose three points lie on one edge.
  int first = -1;
  for (int p = 0; p < count; p++) {
    const int next = (p + 1) % count;
    const int prev = (p + count - 1) % count;
    const int prev2 = (p + count - 2) % count;
    if (scratch.edges[static_cast<size_t>(next)] != scratch.edges[static_cast<size_t>(p)] &&
        scratch.edges[static_cast<size_t>(prev)] != scratch.edges[static_cast<size_t>(prev2)]) {
      first = p;
      break;
    }
  }
  if (first == 0)
    state.naturallyOrdered++;
  else if (first > 0)
    state.rotatedOrders++;
  else
    state.cantOrder++;
  if (first < 0) first = 0;

  ds.verts.resize(static_cast<size_t>(count));
  for (int k = 0; k < count; k++) ds.verts[static_cast<size_t>(k)] = scratch.verts[static_cast<size_t>((first + k) % count)];
}

bool FixBrokenSurface(DrawSurface& ds) {
  std::vector<DrawVert>& verts = ds.verts;
  if (verts.size() < 3) return false;
  bool intact = true;
  for (size_t i = 0; i < verts.size() && verts.size() > 3; i++) {
    const size_t j = (i + 1) % verts.size();
    DrawVert& v1 = verts[i];
    const DrawVert& v2 = verts[j];
    Vec3 delta;
    Vec3Sub(PositionOf(v1), PositionOf(v2), delta);
    if (!(Vec3Length(delta) < EDGE_EPSILON)) continue;
    PrintVerbose("WARNING: Degenerate T-junction edge found, fixing...\n");
    Vec3 welded;
    WeldPoint(PositionOf(v1), PositionOf(v2), welded);
    Vec3 normal(v1.normal[0] + v2.normal[0], v1.normal[1] + v2.normal[1], v1.normal[2] + v2.normal[2]);
    Vec3Normalise(normal, normal);
    for (int k = 0; k < 3; k++) {
      v1.position[k] = welded[k];
      v1.normal[k] = normal[k];
    }
    for (int k = 0; k < 2; k++) v1.texCoord[k] = (v1.texCoord[k] + v2.texCoord[k]) * 0.5f;
    // The vertex after i goes; when that is vertex 0 the last one goes instead.
    if (j == 0)
      verts.pop_back();
    else
      verts.erase(verts.begin() + static_cast<std::ptrdiff_t>(j));
    intact = false;
  }
  if (verts.size() < 3) return false;
  return intact;
}

void FixTJunctions(Entity* entity) {
  PrintVerbose("----- FixTJunctions -----\n");
  ResetTJunctions();
  TJunctionState& state = tjunctionState;
  const int first = entity->firstDrawSurface;
  const int last = NumMapDrawSurfs();

  Vec3 mins, maxs;
  ResetBounds(mins, maxs);
  bool any = false;
  size_t edges = 0;
  for (int s = first; s < last; s++) {
    const DrawSurface& ds = MapDrawSurf(s);
    if (!TakesPartInJunctions(ds)) continue;
    edges += ds.verts.size();
    for (const DrawVert& v : ds.verts) {
      const Vec3 p = PositionOf(v);
      if (!IsFinite(p)) continue;
      ExtendBounds(p, mins, maxs);
      any = true;
    }
  }
  if (any) SetEdgeLineBounds(mins, maxs);
  // Levels share about one line among five edges; room for that saves most
  // of the table's regrowth and rehashing.
  const size_t expected = std::min(edges / 4, static_cast<size_t>(state.lineLimit));
  state.lines.reserve(expected);
  state.index.buckets.Reserve(expected);

  for (int s = first; s < last; s++) {
    DrawSurface& ds = MapDrawSurf(s);
    if (ds.patch) {
      AddPatchEdges(ds);
      continue;
    }
    if (SkipsJunctions(ds)) continue;
    const int n = ds.numVerts();
    for (int i = 0; i < n; i++) {
      DrawVert& v = ds.verts[static_cast<size_t>(i)];
      v.lightmapCoord[0] = static_cast<float>(AddEdge(&v, &ds.verts[static_cast<size_t>((i + 1) % n)], false));
    }
  }

  state.axialEdgeLines = static_cast<int>(state.lines.size());
  std::stable_sort(state.originalEdges.begin(), state.originalEdges.end(),
                   [](const OriginalEdge& x, const OriginalEdge& y) { return x.length < y.length; });
  for (const OriginalEdge& edge : state.originalEdges)
    edge.a->lightmapCoord[0] = static_cast<float>(AddEdge(edge.a, edge.b, true));
  state.nonAxialEdgeLines = static_cast<int>(state.lines.size()) - state.axialEdgeLines;

  PrintVerbose("%6i axial edge lines\n", state.axialEdgeLines);
  PrintVerbose("%6i non-axial edge lines\n", state.nonAxialEdgeLines);
  PrintVerbose("%6i degenerate edges\n", state.degenerateEdges);

  for (int s = first; s < last; s++) {
    DrawSurface& ds = MapDrawSurf(s);
    if (ds.patch || SkipsJunctions(ds) || ds.numVerts() < 3) continue;
    FixSurfaceJunctions(ds);
    if (!FixBrokenSurface(ds)) state.brokenSurfaces++;
  }

  PrintVerbose("%6i verts added for tjunctions\n", state.vertsAdded);
  PrintVerbose("%6i total verts\n", state.totalVerts);
  PrintVerbose("%6i naturally ordered\n", state.naturallyOrdered);
  PrintVerbose("%6i rotated orders\n", state.rotatedOrders);
  PrintVerbose("%6i can't order\n", state.cantOrder);
  PrintVerbose("%6i broken (degenerate) edges removed\n", state.brokenSurfaces);
}
