#include "vis/flow.h"

#include <algorithm>
#include <bit>
#include <chrono>
#include <condition_variable>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

#include "base/output.h"
#include "base/settings.h"
#include "base/threads.h"

namespace {

enum PointSide { SIDE_FRONT = 0, SIDE_BACK = 1, SIDE_ON = 2 };

// A polygon the flow reads: a side's own points or a scratch winding's.
struct WindingRef {
  const Vec3* p = nullptr;  // null: no winding
  int numpoints = 0;
};

WindingRef RefOf(const SideShape& shape) { return {vis.shapePoints.data() + shape.firstPoint, shape.numPoints}; }

struct ScratchWinding {
  int numpoints = 0;
  Vec3 p[MAX_SCRATCH_POINTS];
};

// One level of the flow: what a recursive step would keep in its frame.
struct FlowLevel {
  uint64_t* mightsee = nullptr;  // words outside [lo, hi) are zero and not stored
  int lo = 0;
  int hi = 0;
  const SideShape* portal = nullptr;
  WindingRef source;
  WindingRef pass;
  ScratchWinding scratch[3];
  bool scratchFree[3] = {true, true, true};
  PlaneEquation portalPlane;
  PlaneEquation backPlane;
  PlaneEquation seperators[2][MAX_SEPERATORS];
  int seperatorCount[2] = {0, 0};
  // The step's walk over the sides of the cluster it entered.
  int cluster = 0;
  int next = 0;
  const VisPortal* entered = nullptr;
  int passage = 0;
};

// A polygon of up to 64 points for clipping in place.
struct FixedWinding {
  int numpoints = 0;
  Vec3 p[MAX_VIS_POINTS];
};

constexpr int LEVELS_PER_CHUNK = 32;

struct LevelChunk {
  FlowLevel levels[LEVELS_PER_CHUNK];
  std::unique_ptr<uint64_t[]> rows;
};

// The levels of one flow, in chunks that never move, so a level may point at
// the windings of the levels above it and a parked flow may go on on another
// thread.
struct LevelStack {
  int generation = -1;
  int words = -1;
  std::vector<std::unique_ptr<LevelChunk>> chunks;

  // Drops levels made for older tables.
  void Fit() {
    if (generation == vis.generation && words == vis.portalWords) return;
    chunks.clear();
    generation = vis.generation;
    words = vis.portalWords;
  }

  FlowLevel& Level(int depth) {
    const size_t chunk = static_cast<size_t>(depth / LEVELS_PER_CHUNK);
    while (chunks.size() <= chunk) {
      auto added = std::make_unique<LevelChunk>();
      const size_t rowWords = static_cast<size_t>(words > 0 ? words : 1);
      added->rows = std::make_unique<uint64_t[]>(rowWords * LEVELS_PER_CHUNK);
      for (int i = 0; i < LEVELS_PER_CHUNK; i++) added->levels[i].mightsee = added->rows.get() + rowWords * i;
      chunks.push_back(std::move(added));
    }
    return chunks[chunk]->levels[depth % LEVELS_PER_CHUNK];
  }
};

// Per-thread scratch of the flow and the flood, kept between work items and
// remade when the tables change.
struct FlowScratch {
  int generation = -1;
  int words = -1;
  LevelStack levels;
  std::vector<std::pair<int, int>> floodStack;  // cluster, next side of its list
  std::vector<uint64_t> rejected;               // sides found not in front
  std::vector<int> walked;                      // the flood that last walked each cluster
  int flood = 0;
  FixedWinding clipIn, clipOut;                 // the passages' clipping
  std::vector<uint64_t> passageRow;             // one passage while it is built
  std::vector<uint64_t> passageBuild;           // a side's passage words while they are built
  std::vector<PassageRow> passageRows;          // and its passages
  uint64_t* passageFree = nullptr;              // the unused end of this thread's passage block
  int64_t passageFreeWords = 0;
  int passageEpoch = -1;                        // of vis.passageBlocks when the block was taken

  FlowLevel& Level(int depth) { return levels.Level(depth); }
};

FlowScratch& ThreadScratch() {
  thread_local FlowScratch scratch;
  if (scratch.generation != vis.generation || scratch.words != vis.portalWords) {
    scratch.levels.Fit();
    scratch.generation = vis.generation;
    scratch.words = vis.portalWords;
    scratch.rejected.assign(static_cast<size_t>(vis.portalWords), 0);
    scratch.walked.assign(static_cast<size_t>(vis.portalclusters), 0);
    scratch.passageRow.assign(static_cast<size_t>(vis.portalWords), 0);
    scratch.flood = 0;
    scratch.passageFree = nullptr;
    scratch.passageFreeWords = 0;
  }
  return scratch;
}

void ReleasePassageBlocks() {
  std::vector<std::unique_ptr<WordBlock>>().swap(vis.passageBlocks);
  vis.passageEpoch++;
}

// Room for words 64-bit words in this thread's passage block, a new block
// when the block is full.
uint64_t* PassageSpace(FlowScratch& scratch, int64_t words) {
  constexpr int64_t blockWords = int64_t(1) << 19;
  if (scratch.passageEpoch != vis.passageEpoch || words > scratch.passageFreeWords) {
    const int64_t size = std::max(words, blockWords);
    // Mapped as huge pages: the flow reads the passages of every side it
    // enters, scattered over the whole table.
    auto block = std::make_unique<WordBlock>();
    block->Allocate(size, "passage words");
    scratch.passageFree = block->words;
    scratch.passageFreeWords = size;
    scratch.passageEpoch = vis.passageEpoch;
    std::lock_guard<std::mutex> hold(vis.passageLock);
    vis.passageBlocks.push_back(std::move(block));
  }
  uint64_t* space = scratch.passageFree;
  scratch.passageFree += words;
  scratch.passageFreeWords -= words;
  return space;
}

VisPortal& SortedSide(int i) { return vis.portals[vis.sortedPortals[static_cast<size_t>(i)]]; }

void MarkDone(VisPortal& p) {
  p.status.store(STATUS_DONE, std::memory_order_release);
  p.status.notify_all();
}

void AddWaitTime(std::chrono::steady_clock::time_point start) {
  const auto waited = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start);
  vis.waitNanoseconds.fetch_add(waited.count(), std::memory_order_relaxed);
}

void WaitUntilDone(const VisPortal& q) {
  int state = q.status.load(std::memory_order_acquire);
  if (state == STATUS_DONE) return;
  const auto start = std::chrono::steady_clock::now();
  do {
    q.status.wait(state, std::memory_order_acquire);
  } while ((state = q.status.load(std::memory_order_acquire)) != STATUS_DONE);
  AddWaitTime(start);
}

// The row the flow of the side at basePosition reads for q: q's finished
// cansee when q runs earlier, else q's mightsee, whatever q's state. Null
// while that cansee is unfinished.
const uint64_t* ReadyTestRow(const VisPortal& q, int basePosition) {
  if (vis.sortedPosition[static_cast<size_t>(SideIndex(q))] < basePosition)
    return q.status.load(std::memory_order_acquire) == STATUS_DONE ? q.cansee : nullptr;
  return q.mightsee;
}

// As ReadyTestRow, waiting for an unfinished cansee.
const uint64_t* TestRow(const VisPortal& q, int basePosition) {
  if (vis.sortedPosition[static_cast<size_t>(SideIndex(q))] < basePosition) {
    WaitUntilDone(q);
    return q.cansee;
  }
  return q.mightsee;
}

bool LevelBit(const FlowLevel& level, int k) {
  const int w = k >> 6;
  return w >= level.lo && w < level.hi && ((level.mightsee[w] >> (k & 63)) & 1u);
}

// level.mightsee = from & test (& passage when given) over from's words;
// returns the bits of the result that are not yet in seen.
uint64_t CombineRows(FlowLevel& level, const FlowLevel& from, const uint64_t* test, const VisPortal* entered,
                     const PassageRow* passage, const uint64_t* seen) {
  int lo = from.lo, hi = from.hi;
  const uint64_t* passageWords = nullptr;
  if (passage) {
    // Outside its words the passage row is zero, and so is the result.
    lo = std::max(lo, passage->lo);
    hi = std::min(hi, passage->hi);
    passageWords = entered->passageWords + passage->offset - passage->lo;
  }
  uint64_t more = 0;
  int first = -1, last = -1;
  for (int w = lo; w < hi; w++) {
    uint64_t m = from.mightsee[w] & test[w];
    if (passage) m &= passageWords[w];
    level.mightsee[w] = m;
    more |= m & ~seen[w];
    if (m) {
      if (first < 0) first = w;
      last = w;
    }
  }
  if (vis.plainLoops) {
    // Every word is written, so the full range stays valid.
    for (int w = from.lo; w < lo; w++) level.mightsee[w] = 0;
    for (int w = std::max(lo, hi); w < from.hi; w++) level.mightsee[w] = 0;
    level.lo = from.lo;
    level.hi = from.hi;
  } else if (first < 0) {
    level.lo = level.hi = 0;
  } else {
    level.lo = first;
    level.hi = last + 1;
  }
  return more;
}

// The head level: the base side with its whole mightsee row.
FlowLevel& SetUpHead(LevelStack& scratch, const VisPortal& base) {
  FlowLevel& head = scratch.Level(0);
  const SideShape& shape = vis.shapes[static_cast<size_t>(SideIndex(base))];
  head.portal = &shape;
  head.source = RefOf(shape);
  head.pass = WindingRef();
  head.portalPlane = shape.plane;
  int lo = 0, hi = vis.portalWords;
  if (!vis.plainLoops) {
    while (lo < hi && !base.mightsee[lo]) lo++;
    while (hi > lo && !base.mightsee[hi - 1]) hi--;
  }
  std::memcpy(head.mightsee + lo, base.mightsee + lo, static_cast<size_t>(hi - lo) * sizeof(uint64_t));
  head.lo = lo;
  head.hi = hi;
  return head;
}

ScratchWinding* AllocStackWinding(FlowLevel& level) {
  for (int i = 0; i < 3; i++)
    if (level.scratchFree[i]) {
      level.scratchFree[i] = false;
      return &level.scratch[i];
    }
  Error("AllocStackWinding: failed");
}

// Only this level's scratch windings are released; others pass through.
void FreeStackWinding(const WindingRef& w, FlowLevel& level) {
  for (int i = 0; i < 3; i++)
    if (w.p == level.scratch[i].p) {
      if (level.scratchFree[i]) Error("FreeStackWinding: allready free");
      level.scratchFree[i] = true;
      return;
    }
}

// The point where the edge from a to b crosses the plane; axial planes keep
// their coordinate exactly.
Vec3 EdgeCrossing(const Vec3& a, const Vec3& b, float da, float db, const PlaneEquation& plane) {
  const float t = da / (da - db);
  Vec3 mid;
  for (int axis = 0; axis < 3; axis++) {
    if (plane.normal[axis] == 1.0f)
      mid[axis] = plane.dist;
    else if (plane.normal[axis] == -1.0f)
      mid[axis] = -plane.dist;
    else
      mid[axis] = a[axis] + t * (b[axis] - a[axis]);
  }
  return mid;
}

// Distances and sides of every point, the first repeated at the end.
struct PointSides {
  float dists[MAX_VIS_POINTS + 1];
  int sides[MAX_VIS_POINTS + 1];
  int counts[3] = {0, 0, 0};

  PointSides(const Vec3* points, int n, const PlaneEquation& plane) {
    int front = 0, back = 0;
    for (int i = 0; i < n; i++) {
      const float d = PlaneDistance(points[i], plane);
      dists[i] = d;
      const int side = d > PlaneSideEpsilon ? SIDE_FRONT : d < -PlaneSideEpsilon ? SIDE_BACK : SIDE_ON;
      sides[i] = side;
      front += side == SIDE_FRONT;
      back += side == SIDE_BACK;
    }
    counts[SIDE_FRONT] = front;
    counts[SIDE_BACK] = back;
    counts[SIDE_ON] = n - front - back;
    dists[n] = dists[0];
    sides[n] = sides[0];
  }
};

// Clips into out (at most 12 points); false when the result would not fit.
bool ClipPoints(const Vec3* in, int n, const PointSides& s, const PlaneEquation& plane, Vec3* out, int& count) {
  count = 0;
  for (int i = 0; i < n; i++) {
    if (count == MAX_SCRATCH_POINTS) return false;
    const Vec3& p1 = in[i];
    if (s.sides[i] == SIDE_ON) {
      out[count++] = p1;
      continue;
    }
    if (s.sides[i] == SIDE_FRONT) out[count++] = p1;
    if (s.sides[i + 1] == SIDE_ON || s.sides[i + 1] == s.sides[i]) continue;
    if (count == MAX_SCRATCH_POINTS) return false;
    out[count++] = EdgeCrossing(p1, in[(i + 1) % n], s.dists[i], s.dists[i + 1], plane);
  }
  return true;
}

// The part of in in front of plane, in a scratch winding of level; in itself
// when nothing lies behind or the part would need more than 12 points.
WindingRef ChopScratch(const WindingRef& in, FlowLevel& level, const PlaneEquation& plane) {
  const PointSides s(in.p, in.numpoints, plane);
  if (!s.counts[SIDE_BACK]) return in;
  if (!s.counts[SIDE_FRONT]) {
    FreeStackWinding(in, level);
    return WindingRef();
  }
  ScratchWinding* made = AllocStackWinding(level);
  if (!ClipPoints(in.p, in.numpoints, s, plane, made->p, made->numpoints)) {
    FreeStackWinding(WindingRef{made->p, 0}, level);
    return in;
  }
  FreeStackWinding(in, level);
  return WindingRef{made->p, made->numpoints};
}

// The plane through the edge source[i] -> source[i + 1] and a point of pass
// that has all of source behind it and pass in front, negated when flip is
// set; false when no point of pass gives one.
bool FindSeperator(const WindingRef& source, int i, const WindingRef& pass, bool flip, PlaneEquation& plane) {
  const int l = (i + 1) % source.numpoints;
  Vec3 e1;
  Vec3Sub(source.p[l], source.p[i], e1);
  for (int j = 0; j < pass.numpoints; j++) {
    Vec3 e2, normal;
    Vec3Sub(pass.p[j], source.p[i], e2);
    Vec3Cross(e1, e2, normal);
    const float lengthSquared = Vec3Dot(normal, normal);
    if (lengthSquared < 0.1f) continue;
    Vec3Scale(normal, 1.0f / std::sqrt(lengthSquared), normal);
    float dist = Vec3Dot(pass.p[j], normal);

    // Which side of the plane source lies on.
    int decided = 0;  // 1 keep, -1 negate
    for (int k = 0; k < source.numpoints && !decided; k++) {
      if (k == i || k == l) continue;
      const float d = Vec3Dot(source.p[k], normal) - dist;
      if (d < -PlaneSideEpsilon)
        decided = 1;
      else if (d > PlaneSideEpsilon)
        decided = -1;
    }
    if (!decided) continue;
    if (decided < 0) {
      Vec3Negate(normal);
      dist = -dist;
    }

    // It separates only with all of pass on its front.
    bool behind = false, inFront = false;
    for (int k = 0; k < pass.numpoints && !behind; k++) {
      if (k == j) continue;
      const float d = Vec3Dot(pass.p[k], normal) - dist;
      if (d < -PlaneSideEpsilon)
        behind = true;
      else if (d > PlaneSideEpsilon)
        inFront = true;
    }
    if (behind || !inFront) continue;

    if (flip) {
      Vec3Negate(normal);
      dist = -dist;
    }
    plane.normal = normal;
    plane.dist = dist;
    return true;
  }
  return false;
}

// Stores the planes that separate source from pass in the level's list and
// clips target by them.
WindingRef SeparatorClip(const WindingRef& source, const WindingRef& pass, WindingRef target, int list,
                         FlowLevel& level) {
  for (int i = 0; i < source.numpoints; i++) {
    PlaneEquation plane;
    if (!FindSeperator(source, i, pass, list == 1, plane)) continue;
    if (level.seperatorCount[list] >= MAX_SEPERATORS) Error("MAX_SEPERATORS");
    level.seperators[list][level.seperatorCount[list]++] = plane;
    const float d = PlaneDistance(level.portal->origin, plane);
    if (d < -level.portal->radius) return WindingRef();
    if (d > level.portal->radius) continue;
    target = ChopScratch(target, level, plane);
    if (!target.p) return WindingRef();
  }
  return target;
}

// Clips the level's pass by seperator list `list`, found afresh unless an
// earlier side of the cluster already filled it; false when nothing is left.
bool ClipBySeperators(FlowLevel& level, const FlowLevel& prev, int list) {
  if (level.seperatorCount[list] > 0) {
    for (int k = 0; k < level.seperatorCount[list]; k++) {
      level.pass = ChopScratch(level.pass, level, level.seperators[list][k]);
      if (!level.pass.p) return false;
    }
    return true;
  }
  level.pass = list == 0 ? SeparatorClip(prev.source, prev.pass, level.pass, 0, level)
                         : SeparatorClip(prev.pass, prev.source, level.pass, 1, level);
  return level.pass.p != nullptr;
}

enum FlowKind { FLOW_FULL, FLOW_PASSAGE };

// One side's full or passage flow, kept between steps so that a flow that
// meets an unfinished row it must read can be parked and go on later, on any
// thread, exactly where it stopped.
struct FlowTask {
  LevelStack stack;
  VisPortal* base = nullptr;
  int rank = 0;  // the base side's place in vis.sortedPortals
  FlowKind kind = FLOW_PASSAGE;
  int depth = 0;  // 0 until the flow starts
  int64_t chains = 0;
  int waitingFor = -1;  // the side whose cansee the parked flow needs, -1 for none
};

bool TaskReady(const FlowTask& task) {
  return task.waitingFor < 0 || vis.portals[task.waitingFor].status.load(std::memory_order_acquire) == STATUS_DONE;
}

void StartTask(FlowTask& task, VisPortal& base, int rank, FlowKind kind) {
  task.stack.Fit();
  task.base = &base;
  task.rank = rank;
  task.kind = kind;
  task.depth = 0;
  task.chains = 0;
  task.waitingFor = -1;
}

// The full flow (FlowLeaf) or the passage flow (PassageFlowStep) of the
// task's side, with the levels on the heap: each level walks the sides of the
// cluster it entered, in list order, and descends into a side as a recursive
// step would. Returns false, with waitingFor set, when the flow must read a
// cansee row that is not finished yet; called again, it goes on from there.
bool StepFlow(FlowTask& task) {
  LevelStack& scratch = task.stack;
  VisPortal& base = *task.base;
  const FlowKind kind = task.kind;
  uint64_t* seen = base.cansee;
  int64_t chains = task.chains;

  auto enter = [&](int depth, const VisPortal& entered) {
    FlowLevel& level = scratch.Level(depth);
    level.cluster = entered.leaf;
    level.next = 0;
    level.entered = &entered;
    level.passage = 0;
    level.seperatorCount[0] = level.seperatorCount[1] = 0;
    if (kind == FLOW_FULL) chains++;
  };
  int depth = task.depth;
  if (depth == 0) {
    SetUpHead(scratch, base);
    enter(1, base);
    depth = 1;
  }
  const FlowLevel& head = scratch.Level(0);
  const SideShape& baseShape = *head.portal;
  int steps = 0;
  while (depth > 0) {
    if (vis.yieldSteps && steps++ == vis.yieldSteps) {
      task.depth = depth;
      task.chains = chains;
      task.waitingFor = -1;
      return false;
    }
    FlowLevel& level = scratch.Level(depth);
    const FlowLevel& prev = scratch.Level(depth - 1);
    const std::vector<int>& list = vis.leafs[static_cast<size_t>(level.cluster)].portals;
    if (level.next >= static_cast<int>(list.size())) {
      depth--;
      continue;
    }
    const int qi = list[static_cast<size_t>(level.next++)];
    const SideShape& q = vis.shapes[static_cast<size_t>(qi)];
    if (q.removed) continue;
    const PassageRow* passage = nullptr;
    if (kind == FLOW_PASSAGE) passage = &level.entered->passages[static_cast<size_t>(level.passage++)];
    if (!LevelBit(prev, qi)) continue;

    const uint64_t* test = ReadyTestRow(vis.portals[qi], task.rank);
    if (!test) {
      // Back to just before q, so the flow takes q up again when it goes on.
      level.next--;
      if (passage) level.passage--;
      task.depth = depth;
      task.chains = chains;
      task.waitingFor = qi;
      return false;
    }
    const uint64_t more = CombineRows(level, prev, test, level.entered, passage, seen);
    if (!more && RowBit(seen, qi)) continue;

    level.portalPlane = q.plane;
    level.backPlane.normal = Vec3(-q.plane.normal[0], -q.plane.normal[1], -q.plane.normal[2]);
    level.backPlane.dist = -q.plane.dist;
    level.portal = &q;
    level.scratchFree[0] = level.scratchFree[1] = level.scratchFree[2] = true;

    // q against the base side's plane: only its part in front can be seen.
    float d = PlaneDistance(q.origin, head.portalPlane);
    if (d < -q.radius) continue;
    if (d > q.radius) {
      level.pass = RefOf(q);
    } else {
      level.pass = ChopScratch(RefOf(q), level, head.portalPlane);
      if (!level.pass.p) continue;
    }
    // The base side against q's plane: only its part behind q sees through q.
    d = PlaneDistance(baseShape.origin, q.plane);
    if (d > baseShape.radius) continue;
    if (d < -baseShape.radius) {
      level.source = prev.source;
    } else {
      level.source = ChopScratch(prev.source, level, level.backPlane);
      if (!level.source.p) continue;
    }
    if (prev.pass.p) {
      if (!ClipBySeperators(level, prev, 0)) continue;
      if (!ClipBySeperators(level, prev, 1)) continue;
    }
    SetRowBit(seen, qi);
    enter(depth + 1, vis.portals[qi]);
    depth++;
  }
  task.depth = 0;
  task.chains = chains;
  task.waitingFor = -1;
  base.chains = chains;
  return true;
}

// A whole flow on this thread, waiting where a row is not finished.
void RunFlow(VisPortal& base, int basePosition, FlowKind kind) {
  thread_local FlowTask task;
  StartTask(task, base, basePosition, kind);
  while (!StepFlow(task))
    if (task.waitingFor >= 0) WaitUntilDone(vis.portals[task.waitingFor]);
}

// PassageOnlyStep from base: rows combined with the passages, no windings.
void RunPassageOnly(VisPortal& base, int basePosition) {
  FlowScratch& scratch = ThreadScratch();
  uint64_t* seen = base.cansee;
  SetUpHead(scratch.levels, base);

  auto enter = [&](int depth, const VisPortal& entered) {
    FlowLevel& level = scratch.Level(depth);
    level.cluster = entered.leaf;
    level.next = 0;
    level.entered = &entered;
    level.passage = 0;
  };
  enter(1, base);
  int depth = 1;
  while (depth > 0) {
    FlowLevel& level = scratch.Level(depth);
    const FlowLevel& prev = scratch.Level(depth - 1);
    const std::vector<int>& list = vis.leafs[static_cast<size_t>(level.cluster)].portals;
    if (level.next >= static_cast<int>(list.size())) {
      depth--;
      continue;
    }
    const int qi = list[static_cast<size_t>(level.next++)];
    if (vis.shapes[static_cast<size_t>(qi)].removed) continue;
    const PassageRow* passage = &level.entered->passages[static_cast<size_t>(level.passage++)];
    if (!LevelBit(prev, qi)) continue;
    SetRowBit(seen, qi);
    const uint64_t* test = TestRow(vis.portals[qi], basePosition);
    if (CombineRows(level, prev, test, level.entered, passage, seen)) {
      enter(depth + 1, vis.portals[qi]);
      depth++;
    }
  }
}

// The front test on the packed shapes.
bool ShapeInFront(const SideShape& p, const SideShape& t) {
  const WindingRef tPoints = RefOf(t);
  bool tInFront = false;
  for (int i = 0; i < tPoints.numpoints; i++)
    if (PlaneDistance(tPoints.p[i], p.plane) > PlaneSideEpsilon) {
      tInFront = true;
      break;
    }
  if (!tInFront) return false;
  const WindingRef pPoints = RefOf(p);
  for (int i = 0; i < pPoints.numpoints; i++)
    if (PlaneDistance(pPoints.p[i], t.plane) < -PlaneSideEpsilon) return true;
  return false;
}

// The flood from the cluster p leads into through sides in front of p, with
// an explicit stack in the order of the recursive walk.
void FloodMightsee(VisPortal& p, int k, FlowScratch& scratch) {
  const SideShape& shape = vis.shapes[static_cast<size_t>(k)];
  auto& stack = scratch.floodStack;
  stack.clear();
  stack.emplace_back(shape.leaf, 0);
  const int flood = ++scratch.flood;
  while (!stack.empty()) {
    const int cluster = stack.back().first;
    const std::vector<int>& list = vis.leafs[static_cast<size_t>(cluster)].portals;
    if (stack.back().second == 0 && !vis.plainLoops) {
      // The first walk of a cluster sets or rejects each of its sides for
      // good, so walking it again would change nothing.
      int& walked = scratch.walked[static_cast<size_t>(cluster)];
      if (walked == flood) {
        stack.pop_back();
        continue;
      }
      walked = flood;
    }
    if (stack.back().second >= static_cast<int>(list.size())) {
      stack.pop_back();
      continue;
    }
    const int ti = list[static_cast<size_t>(stack.back().second++)];
    const SideShape& t = vis.shapes[static_cast<size_t>(ti)];
    if (t.removed) continue;
    if (vis.plainLoops) {
      if (!RowBit(p.front, ti) || RowBit(p.mightsee, ti)) continue;
    } else {
      // The front test is made only for the sides the flood reaches, and a
      // failed one is remembered for the rest of this side's flood.
      if (RowBit(p.mightsee, ti) || RowBit(scratch.rejected.data(), ti)) continue;
      if (ti == k || !ShapeInFront(shape, t)) {
        SetRowBit(scratch.rejected.data(), ti);
        continue;
      }
    }
    SetRowBit(p.mightsee, ti);
    stack.emplace_back(t.leaf, 0);
  }
}

// ChopScratch into out without scratch windings: in when nothing is behind or
// the part would need more than 12 points, null when nothing is in front.
const FixedWinding* ChopFixed(const FixedWinding& in, FixedWinding& out, const PlaneEquation& plane) {
  const PointSides s(in.p, in.numpoints, plane);
  if (!s.counts[SIDE_BACK]) return &in;
  if (!s.counts[SIDE_FRONT]) return nullptr;
  if (!ClipPoints(in.p, in.numpoints, s, plane, out.p, out.numpoints)) return &in;
  return &out;
}

// Up to max planes through edges of source that separate it from pass.
int CollectSeparators(const WindingRef& source, const WindingRef& pass, bool flip, PlaneEquation* planes,
                      int max) {
  int count = 0;
  for (int i = 0; i < source.numpoints; i++) {
    PlaneEquation plane;
    if (!FindSeperator(source, i, pass, flip, plane)) continue;
    if (count >= max) Error("max seperators");
    planes[count++] = plane;
  }
  return count;
}

// Whether side k can be seen past every plane: its sphere and points first,
// then its polygon clipped by each in turn.
bool SeenPastPlanes(const SideShape& k, const PlaneEquation* planes, int count, FixedWinding& in, FixedWinding& out) {
  const WindingRef points = RefOf(k);
  for (int n = 0; n < count; n++) {
    if (PlaneDistance(k.origin, planes[n]) < PlaneSideEpsilon - k.radius) return false;
    bool inFront = false;
    for (int i = 0; i < points.numpoints; i++)
      if (PlaneDistance(points.p[i], planes[n]) > PlaneSideEpsilon) {
        inFront = true;
        break;
      }
    if (!inFront) return false;
  }
  in.numpoints = points.numpoints;
  std::copy(points.p, points.p + points.numpoints, in.p);
  for (int n = 0; n < count; n++) {
    const FixedWinding* result = ChopFixed(in, out, planes[n]);
    if (!result) return false;
    if (result == &out) {
      in.numpoints = out.numpoints;
      std::copy(out.p, out.p + out.numpoints, in.p);
    }
  }
  return true;
}

// Packs side k's geometry after merging, its points at the shape's firstPoint.
void PackSideShape(int k) {
  const VisPortal& p = vis.portals[k];
  SideShape& shape = vis.shapes[static_cast<size_t>(k)];
  shape.plane = p.plane;
  shape.origin = p.origin;
  shape.radius = p.radius;
  shape.leaf = p.leaf;
  shape.removed = p.removed;
  shape.numPoints = static_cast<int>(p.winding.size());
  std::copy(p.winding.begin(), p.winding.end(), vis.shapePoints.begin() + shape.firstPoint);
}

// Where the flow's threads spent the phase: working, waiting for the rows of
// earlier sides, or idle at the end with no item left to take.
void ReportFlowUsage() {
  const PhaseUsage& usage = LastPhaseUsage();
  const double threadSeconds = usage.wallSeconds * static_cast<double>(usage.activeSeconds.size());
  const double active = BusyShare(usage);
  double waiting = threadSeconds > 0.0 ? static_cast<double>(vis.waitNanoseconds.load()) * 1e-9 / threadSeconds : 0.0;
  if (waiting > active) waiting = active;
  PrintVerbose("%7.2f s flow on %i threads: %5.1f%% working, %5.1f%% waiting for earlier sides, %5.1f%% idle\n",
               usage.wallSeconds, static_cast<int>(usage.activeSeconds.size()), 100.0 * (active - waiting),
               100.0 * waiting, 100.0 * (1.0 - active));
}

// The order in which the flow's threads take the sides. A side may be taken
// ahead of its rank, which changes no row: the rows it reads are still fixed
// by rank. Skipping ahead avoids waiting for the sides still running before
// it; a side is never taken while a side ranked below it that it might read
// is still untaken, so every wait is for a side some thread is running.
class FlowSchedule {
 public:
  FlowSchedule(int count, bool usesReach)
      : taken_(static_cast<size_t>(count), 0), count_(count), usesReach_(usesReach), parkLimit_(2 * settings.threads) {}

  int Take() {
    std::lock_guard<std::mutex> hold(lock_);
    return TakeLocked();
  }

  void Finish(int rank) {
    std::lock_guard<std::mutex> hold(lock_);
    running_.erase(std::find(running_.begin(), running_.end(), rank));
  }

  // The flow this thread goes on with: the lowest-ranked parked flow whose
  // missing row is now finished, else a new side while few flows are parked,
  // else it waits until a flow finishes.
  FlowTask* NextTask(FlowKind kind) {
    std::unique_lock<std::mutex> hold(lock_);
    for (;;) {
      size_t best = parked_.size();
      for (size_t j = 0; j < parked_.size(); j++)
        if (TaskReady(*parked_[j]) && (best == parked_.size() || parked_[j]->rank < parked_[best]->rank))
          best = j;
      if (best < parked_.size()) {
        FlowTask* task = parked_[best];
        parked_[best] = parked_.back();
        parked_.pop_back();
        if (idle_) changed_.notify_one();  // room for one more new side
        return task;
      }
      if (lowest_ < count_ && static_cast<int>(parked_.size()) < parkLimit_) {
        const int rank = TakeLocked();
        if (spare_.empty()) {
          tasks_.push_back(std::make_unique<FlowTask>());
          spare_.push_back(tasks_.back().get());
        }
        FlowTask* task = spare_.back();
        spare_.pop_back();
        StartTask(*task, SortedSide(rank), rank, kind);
        return task;
      }
      idle_++;
      const auto start = std::chrono::steady_clock::now();
      changed_.wait(hold);
      AddWaitTime(start);
      idle_--;
    }
  }

  void Park(FlowTask* task) {
    std::lock_guard<std::mutex> hold(lock_);
    parked_.push_back(task);
  }

  // After the task's side is marked done.
  void Complete(FlowTask* task) {
    std::lock_guard<std::mutex> hold(lock_);
    running_.erase(std::find(running_.begin(), running_.end(), task->rank));
    spare_.push_back(task);
    if (idle_) changed_.notify_all();
  }

 private:
  int TakeLocked() {
    int chosen = -1;
    passed_.clear();
    const int end = std::min(count_, lowest_ + kScanLimit);
    for (int r = lowest_; r < end && static_cast<int>(passed_.size()) < kLookAhead; r++) {
      if (taken_[static_cast<size_t>(r)]) continue;
      if (MayStart(r)) {
        chosen = r;
        break;
      }
      passed_.push_back(vis.sortedPortals[static_cast<size_t>(r)]);
    }
    // The lowest untaken side reads no untaken side, only running ones.
    if (chosen < 0) chosen = lowest_;
    taken_[static_cast<size_t>(chosen)] = 1;
    running_.push_back(chosen);
    while (lowest_ < count_ && taken_[static_cast<size_t>(lowest_)]) lowest_++;
    return chosen;
  }

  // At most this many untaken sides are passed over, and the scan ends this
  // far past the lowest untaken side, so taking stays cheap under the lock.
  static constexpr int kLookAhead = 64;
  static constexpr int kScanLimit = 1024;

  // No side passed over, and no running side ranked below, among the sides
  // r may read: its reach when the passages hold one, else its mightsee.
  bool MayStart(int r) const {
    const VisPortal& p = SortedSide(r);
    auto mayRead = [this, &p](int k) {
      if (!usesReach_) return RowBit(p.mightsee, k);
      const int w = k >> 6;
      return w >= p.reach.lo && w < p.reach.hi &&
             ((p.passageWords[static_cast<size_t>(p.reach.offset + w - p.reach.lo)] >> (k & 63)) & 1) != 0;
    };
    for (int side : passed_)
      if (mayRead(side)) return false;
    for (int other : running_)
      if (other < r && mayRead(vis.sortedPortals[static_cast<size_t>(other)])) return false;
    return true;
  }

  std::mutex lock_;
  std::vector<char> taken_;  // by rank
  std::vector<int> running_;
  std::vector<int> passed_;
  int lowest_ = 0;
  int count_ = 0;
  bool usesReach_ = false;
  // Parked flows: taken sides whose flow stopped at an unfinished row. A
  // parked or running side still counts as running for MayStart, and the
  // lowest-ranked unfinished taken side never parks, so some flow always
  // goes on. Few are kept, as each holds its levels.
  std::vector<FlowTask*> parked_;
  std::vector<std::unique_ptr<FlowTask>> tasks_;
  std::vector<FlowTask*> spare_;
  std::condition_variable changed_;
  int idle_ = 0;
  int parkLimit_ = 0;
};

// Runs one of the flows over every side on the threads, in the schedule's order.
void RunFlowItems(void (*flow)(int), bool usesReach) {
  FlowSchedule schedule(vis.numSides, usesReach);
  RunWorkItems(vis.numSides, true, [&schedule, flow](int) {
    const int rank = schedule.Take();
    flow(rank);
    schedule.Finish(rank);
  });
}

// The full or passage flow over every side on the threads. A flow that meets
// an unfinished row is parked and its thread goes on with another, so threads
// wait only when no flow can go on. Each item ends with one side done, so
// every side is done when the items are.
void RunParkingFlowItems(FlowKind kind) {
  FlowSchedule schedule(vis.numSides, kind == FLOW_PASSAGE);
  RunWorkItems(vis.numSides, true, [&schedule, kind](int) {
    FlowTask* task = schedule.NextTask(kind);
    for (;;) {
      VisPortal& p = *task->base;
      if (p.removed) break;
      if (task->depth == 0) p.status.store(STATUS_WORKING, std::memory_order_relaxed);
      if (StepFlow(*task)) break;
      schedule.Park(task);
      task = schedule.NextTask(kind);
    }
    MarkDone(*task->base);
    schedule.Complete(task);
  });
}

}  // namespace

bool PortalInFront(const VisPortal& p, const VisPortal& t) {
  bool tInFront = false;
  for (const Vec3& point : t.winding)
    if (PlaneDistance(point, p.plane) > PlaneSideEpsilon) {
      tInFront = true;
      break;
    }
  if (!tInFront) return false;
  for (const Vec3& point : p.winding)
    if (PlaneDistance(point, t.plane) < -PlaneSideEpsilon) return true;
  return false;
}

bool PassageBit(const VisPortal& p, int n, int k) {
  const PassageRow& row = p.passages[static_cast<size_t>(n)];
  const int w = k >> 6;
  return w >= row.lo && w < row.hi && ((p.passageWords[static_cast<size_t>(row.offset + w - row.lo)] >> (k & 63)) & 1);
}

void AllocateFlowRows() {
  ReleasePassageBlocks();
  const int64_t words = vis.portalWords;
  const int64_t rows = vis.numSides;
  vis.mightseeRows.Allocate(rows * words, "mightsee rows");
  if (vis.plainLoops) vis.frontRows.Allocate(rows * words, "front rows");
  if (!vis.fastvis) vis.canseeRows.Allocate(rows * words, "cansee rows");
  // Each side's points go to a place fixed beforehand, so the sides are
  // packed on the threads.
  vis.shapes.assign(static_cast<size_t>(vis.numSides), SideShape());
  int points = 0;
  for (int k = 0; k < vis.numSides; k++) {
    vis.shapes[static_cast<size_t>(k)].firstPoint = points;
    points += static_cast<int>(vis.portals[k].winding.size());
  }
  vis.shapePoints.resize(static_cast<size_t>(points));
  RunWorkItems(vis.numSides, false, [words](int k) {
    VisPortal& p = vis.portals[k];
    PackSideShape(k);
    p.mightsee = vis.mightseeRows.words + k * words;
    p.front = vis.plainLoops ? vis.frontRows.words + k * words : nullptr;
    p.cansee = vis.fastvis ? p.mightsee : vis.canseeRows.words + k * words;
    p.status.store(STATUS_NOT_STARTED, std::memory_order_relaxed);
    p.mightseeCount = 0;
    p.passages = nullptr;
    p.passageWords = nullptr;
    p.numPassages = 0;
    p.chains = 0;
  });
}

void FrontAndFlood(int k) {
  VisPortal& p = vis.portals[k];
  if (p.removed) return;
  p.numPassages = 0;
  for (int t : vis.leafs[static_cast<size_t>(p.leaf)].portals)
    if (!vis.portals[t].removed) p.numPassages++;
  FlowScratch& scratch = ThreadScratch();
  if (vis.plainLoops) {
    for (int t = 0; t < vis.numSides; t++)
      if (t != k && !vis.portals[t].removed &&
          ShapeInFront(vis.shapes[static_cast<size_t>(k)], vis.shapes[static_cast<size_t>(t)]))
        SetRowBit(p.front, t);
  } else {
    std::fill(scratch.rejected.begin(), scratch.rejected.end(), 0);
  }
  FloodMightsee(p, k, scratch);
  p.mightseeCount = CountRowBits(p.mightsee, vis.portalWords);
}

void SortPortals() {
  const size_t sides = static_cast<size_t>(vis.numSides);
  vis.sortedPortals.resize(sides);
  if (vis.nosort) {
    for (int k = 0; k < vis.numSides; k++) vis.sortedPortals[static_cast<size_t>(k)] = k;
  } else {
    // A counting sort: stable, as the order of equal counts is the side
    // order, and a count is at most the bits of a row.
    std::vector<int> start(static_cast<size_t>(vis.portalWords) * 64 + 2, 0);
    for (int k = 0; k < vis.numSides; k++) start[static_cast<size_t>(vis.portals[k].mightseeCount) + 1]++;
    for (size_t c = 1; c < start.size(); c++) start[c] += start[c - 1];
    for (int k = 0; k < vis.numSides; k++)
      vis.sortedPortals[static_cast<size_t>(start[static_cast<size_t>(vis.portals[k].mightseeCount)]++)] = k;
  }
  vis.sortedPosition.resize(sides);
  for (int i = 0; i < vis.numSides; i++) vis.sortedPosition[static_cast<size_t>(vis.sortedPortals[static_cast<size_t>(i)])] = i;
}

void EstimatePassageMemory() {
  int64_t passages = 0;
  int active = 0;
  // The flood items counted each side's passages.
  for (int k = 0; k < vis.numSides; k++) {
    const VisPortal& p = vis.portals[k];
    if (p.removed) continue;
    active++;
    passages += p.numPassages;
  }
  // At most: the passages as whole rows (they keep only their nonzero words)
  // and the rows every side holds through the flow.
  const int64_t rowsPerSide = vis.plainLoops ? 3 : 2;
  const int64_t bytes = passages * (8 + int64_t(vis.portalBytes)) + int64_t(vis.numSides) * rowsPerSide * vis.portalBytes;
  Print("%7lld average number of passages per leaf\n", static_cast<long long>(active ? passages / active : 0));
  Print("%7lld MB required passage memory\n", static_cast<long long>(bytes >> 20));
}

void BuildPassages(int i) {
  VisPortal& p = SortedSide(i);
  if (p.removed) {
    MarkDone(p);
    return;
  }
  FlowScratch& scratch = ThreadScratch();
  const int words = vis.portalWords;
  uint64_t* row = scratch.passageRow.data();
  PlaneEquation planes[MAX_PASSAGE_SEPERATORS];
  // Built in the thread's scratch and copied once into the thread's block,
  // so that a side's passages take no allocation of their own.
  std::vector<uint64_t>& built = scratch.passageBuild;
  std::vector<PassageRow>& passages = scratch.passageRows;
  built.clear();
  passages.clear();
  const SideShape& shape = vis.shapes[static_cast<size_t>(SideIndex(p))];
  for (int ti : vis.leafs[static_cast<size_t>(p.leaf)].portals) {
    const VisPortal& t = vis.portals[ti];
    if (t.removed) continue;
    const SideShape& tShape = vis.shapes[static_cast<size_t>(ti)];
    int count = CollectSeparators(RefOf(shape), RefOf(tShape), false, planes, MAX_PASSAGE_SEPERATORS);
    count += CollectSeparators(RefOf(tShape), RefOf(shape), true, planes + count, MAX_PASSAGE_SEPERATORS - count);
    int first = words, last = -1;
    for (int w = 0; w < words; w++) {
      uint64_t both = t.mightsee[w] & p.mightsee[w];
      if (vis.plainLoops) both = ~uint64_t(0);
      while (both) {
        const int bit = std::countr_zero(both);
        both &= both - 1;
        const int k = w * 64 + bit;
        if (k >= vis.numSides) break;
        if (vis.plainLoops && !(RowBit(t.mightsee, k) && RowBit(p.mightsee, k))) continue;
        const SideShape& side = vis.shapes[static_cast<size_t>(k)];
        if (side.removed) continue;
        if (!SeenPastPlanes(side, planes, count, scratch.clipIn, scratch.clipOut)) continue;
        SetRowBit(row, k);
        first = std::min(first, w);
        last = w;
      }
    }
    // Only the words from the first set bit to the last are kept.
    PassageRow passage;
    passage.offset = static_cast<int64_t>(built.size());
    passage.lo = vis.plainLoops ? 0 : last < 0 ? 0 : first;
    passage.hi = vis.plainLoops ? words : last + 1;
    built.insert(built.end(), row + passage.lo, row + passage.hi);
    passages.push_back(passage);
    std::fill(row + passage.lo, row + passage.hi, 0);
  }
  // The reach: every passage's words, and the sides of the cluster entered.
  for (const PassageRow& passage : passages)
    for (int w = passage.lo; w < passage.hi; w++) row[w] |= built[static_cast<size_t>(passage.offset + w - passage.lo)];
  for (int ti : vis.leafs[static_cast<size_t>(p.leaf)].portals)
    if (RowBit(p.mightsee, ti)) SetRowBit(row, ti);
  int first = 0, last = words;
  while (first < last && !row[first]) first++;
  while (last > first && !row[last - 1]) last--;
  p.reach.offset = static_cast<int64_t>(built.size());
  p.reach.lo = first;
  p.reach.hi = last;
  built.insert(built.end(), row + first, row + last);
  std::fill(row + first, row + last, 0);
  static_assert(sizeof(PassageRow) == 2 * sizeof(uint64_t) && alignof(PassageRow) <= alignof(uint64_t));
  const int64_t rowWords = 2 * static_cast<int64_t>(passages.size());
  uint64_t* stored = PassageSpace(scratch, rowWords + static_cast<int64_t>(built.size()));
  PassageRow* rows = reinterpret_cast<PassageRow*>(stored);
  for (size_t n = 0; n < passages.size(); n++) new (rows + n) PassageRow(passages[n]);
  std::copy(built.begin(), built.end(), stored + rowWords);
  p.passages = rows;
  p.passageWords = stored + rowWords;
}

void FullFlow(int i) {
  VisPortal& p = SortedSide(i);
  if (p.removed) {
    MarkDone(p);
    return;
  }
  p.status.store(STATUS_WORKING, std::memory_order_relaxed);
  RunFlow(p, i, FLOW_FULL);
  MarkDone(p);
}

void PassageOnlyFlow(int i) {
  VisPortal& p = SortedSide(i);
  if (!p.removed) {
    p.status.store(STATUS_WORKING, std::memory_order_relaxed);
    RunPassageOnly(p, i);
  }
  MarkDone(p);
}

void PassageFlow(int i) {
  VisPortal& p = SortedSide(i);
  if (!p.removed) {
    p.status.store(STATUS_WORKING, std::memory_order_relaxed);
    RunFlow(p, i, FLOW_PASSAGE);
  }
  MarkDone(p);
}

void RunPortalFlow() {
  AllocateFlowRows();
  RunWorkItems(vis.numSides, true, FrontAndFlood);
  vis.frontRows.Release();
  SortPortals();
  if (vis.fastvis) {
    for (int k = 0; k < vis.numSides; k++) MarkDone(vis.portals[k]);
  } else if (vis.nopassage) {
    RunParkingFlowItems(FLOW_FULL);
    ReportFlowUsage();
    // One line per side in the order of the items, so the log is the same at any thread count.
    for (int i = 0; i < vis.numSides; i++) {
      const VisPortal& p = SortedSide(i);
      if (p.removed) continue;
      PrintVerbose("portal:%4i  mightsee:%4i  cansee:%4i (%lld chains)\n", SideIndex(p), p.mightseeCount,
                   CountRowBits(p.cansee, vis.portalWords), static_cast<long long>(p.chains));
    }
  } else {
    EstimatePassageMemory();
    // The sides that might see most take longest: start them first, so none
    // runs alone at the end of the phase. Each item writes only its own side.
    RunWorkItems(vis.numSides, true, [](int i) { BuildPassages(vis.numSides - 1 - i); });
    if (vis.passageonly)
      RunFlowItems(PassageOnlyFlow, true);
    else
      RunParkingFlowItems(FLOW_PASSAGE);
    ReportFlowUsage();
    for (int k = 0; k < vis.numSides; k++) {
      vis.portals[k].passages = nullptr;
      vis.portals[k].passageWords = nullptr;
    }
    ReleasePassageBlocks();
  }
}
