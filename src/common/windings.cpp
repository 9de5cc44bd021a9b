// Windings and their allocator; see windings.h for the conventions.
#include "common/windings.h"

#include <atomic>
#include <cmath>
#include <cstring>
#include <mutex>
#include <new>

#include "common/files.h"
#include "base/output.h"

#if defined(__SANITIZE_ADDRESS__)
#define WINDING_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define WINDING_ASAN 1
#endif
#endif
#if defined(WINDING_ASAN)
#include <sanitizer/asan_interface.h>
#endif

// ---- allocator ----
//
// A block is a link, the Winding header and the points, sized by a capacity
// class. Released blocks go onto a free list of the releasing thread and are
// never handed back to the heap while the program runs, so the header of a
// released winding stays readable and a second release is always detected. A thread with too many cached blocks
// moves half of them to a shared list, and a thread without any takes a batch
// from there before it asks the heap; at thread exit its cache moves there too.

namespace {

constexpr int kClassCount = 5;
constexpr int kClassCapacity[kClassCount] = {4, 8, 16, 32, MAX_POINTS_ON_WINDING - 1};
constexpr int kLocalLimit = 256;  // cached blocks per class and thread before half move on
constexpr int kRefillBatch = 64;

int ClassOf(int n) {
  if (n <= 4) return 0;
  if (n <= 8) return 1;
  if (n <= 16) return 2;
  if (n <= 32) return 3;
  return 4;
}

// Each block starts with a small prefix that links it into a free list, so a
// released winding keeps its header and its points pointer.
struct BlockPrefix {
  Winding* nextFree;
  void* unused;  // keeps the winding 16-byte aligned
};
constexpr size_t kPrefixSize = sizeof(BlockPrefix);

BlockPrefix* PrefixOf(Winding* w) { return reinterpret_cast<BlockPrefix*>(reinterpret_cast<char*>(w) - kPrefixSize); }
Vec3* PointsOf(Winding* w) { return reinterpret_cast<Vec3*>(reinterpret_cast<char*>(w) + sizeof(Winding)); }
Winding* NextFree(Winding* w) { return PrefixOf(w)->nextFree; }
void SetNextFree(Winding* w, Winding* next) { PrefixOf(w)->nextFree = next; }

// In sanitizer builds the points of cached blocks and the room beyond a
// winding's capacity are poisoned, so reads after release or past the end
// are still reported although the block stays ours.
void PoisonPoints(Winding* w, int from) {
#if defined(WINDING_ASAN)
  const int capacity = kClassCapacity[ClassOf(w->maxpoints)];
  ASAN_POISON_MEMORY_REGION(PointsOf(w) + from, sizeof(Vec3) * (capacity - from));
#else
  (void)w;
  (void)from;
#endif
}
void UnpoisonPoints(Winding* w, int count) {
#if defined(WINDING_ASAN)
  ASAN_UNPOISON_MEMORY_REGION(PointsOf(w), sizeof(Vec3) * count);
#else
  (void)w;
  (void)count;
#endif
}

struct FreeList {
  Winding* head;
  int count;
};

// The shared lists: trivially destructible, so they outlive every thread's cache.
struct SharedPool {
  std::mutex lock;
  FreeList lists[kClassCount];
};
constinit SharedPool sharedPool{};

std::atomic<long> heapBlocks{0};

// This thread's cache. Plain data so that reaching it costs no guard; the
// flusher below is armed the first time the thread caches a block.
struct LocalPool {
  FreeList lists[kClassCount];
  bool flusherArmed;
};
constinit thread_local LocalPool localPool{};

void MoveToShared(FreeList& from, int count) {
  if (count <= 0) return;
  Winding* first = from.head;
  Winding* last = first;
  for (int i = 1; i < count; i++) last = NextFree(last);
  from.head = NextFree(last);
  from.count -= count;
  const int cls = ClassOf(first->maxpoints);
  std::lock_guard<std::mutex> guard(sharedPool.lock);
  FreeList& to = sharedPool.lists[cls];
  SetNextFree(last, to.head);
  to.head = first;
  to.count += count;
}

struct LocalFlusher {
  ~LocalFlusher() {
    for (FreeList& list : localPool.lists) MoveToShared(list, list.count);
  }
};

void ArmFlusher() {
  static thread_local LocalFlusher flusher;
  (void)flusher;
  localPool.flusherArmed = true;
}

Winding* TakeFromShared(int cls) {
  std::lock_guard<std::mutex> guard(sharedPool.lock);
  FreeList& from = sharedPool.lists[cls];
  if (from.count == 0) return nullptr;
  Winding* taken = from.head;
  from.head = NextFree(taken);
  from.count--;
  // Bring a batch more into this thread's cache while the lock is held.
  FreeList& local = localPool.lists[cls];
  for (int i = 1; i < kRefillBatch && from.count > 0; i++) {
    Winding* w = from.head;
    from.head = NextFree(w);
    from.count--;
    SetNextFree(w, local.head);
    local.head = w;
    local.count++;
  }
  if (local.count > 0 && !localPool.flusherArmed) ArmFlusher();
  return taken;
}

Winding* TakeBlock(int n) {
  const int cls = ClassOf(n);
  FreeList& local = localPool.lists[cls];
  Winding* w = local.head;
  if (w) {
    local.head = NextFree(w);
    local.count--;
    return w;
  }
  w = TakeFromShared(cls);
  if (w) return w;
  char* block =
      static_cast<char*>(safe_malloc(kPrefixSize + sizeof(Winding) + sizeof(Vec3) * kClassCapacity[cls], "windings"));
  heapBlocks.fetch_add(1, std::memory_order_relaxed);
  new (block) BlockPrefix{nullptr, nullptr};
  return new (block + kPrefixSize) Winding;
}

// Checks the count before a function indexes its fixed local arrays with it.
int CheckedCount(const Winding* w, const char* operation) {
  if (w->numpoints < 0 || w->numpoints > w->maxpoints || w->maxpoints >= MAX_POINTS_ON_WINDING)
    Error("%s: bad winding of %i points", operation, w->numpoints);
  return w->numpoints;
}

}  // namespace

WindingPtr AllocWinding(int n) {
  if (n >= MAX_POINTS_ON_WINDING) Error("AllocWinding failed: MAX_POINTS_ON_WINDING exceeded");
  if (n < 0) Error("AllocWinding failed: %i points", n);
  Winding* w = TakeBlock(n);
  w->maxpoints = n;
  w->numpoints = 0;
  w->p = PointsOf(w);
  UnpoisonPoints(w, n);
  PoisonPoints(w, n);  // the room beyond the capacity
  // Plain stores: an inline block clear costs more than the clip for a few points.
  for (int i = 0; i < n; i++) w->p[i] = Vec3(0.0f, 0.0f, 0.0f);
  return WindingPtr(w);
}

void FreeWinding(Winding* w) {
  if (!w) return;
  if (w->numpoints == FreedWindingMark) Error("FreeWinding: freed a freed winding");
  w->numpoints = FreedWindingMark;
  PoisonPoints(w, 0);
  const int cls = ClassOf(w->maxpoints);
  FreeList& local = localPool.lists[cls];
  SetNextFree(w, local.head);
  local.head = w;
  local.count++;
  if (!localPool.flusherArmed) ArmFlusher();
  if (local.count > kLocalLimit) MoveToShared(local, local.count / 2);
}

long WindingHeapBlocks() { return heapBlocks.load(std::memory_order_relaxed); }

void ResetWindingPools() {
  auto release = [](FreeList& list) {
    while (list.head) {
      Winding* w = list.head;
      list.head = NextFree(w);
      UnpoisonPoints(w, kClassCapacity[ClassOf(w->maxpoints)]);
      free(PrefixOf(w));
    }
    list.count = 0;
  };
  for (FreeList& list : localPool.lists) release(list);
  std::lock_guard<std::mutex> guard(sharedPool.lock);
  for (FreeList& list : sharedPool.lists) release(list);
}

// ---- construction and output ----

void AddPointToWinding(Winding* w, const Vec3& point) {
  if (w->numpoints < 0 || w->numpoints >= w->maxpoints)
    Error("AddPointToWinding: winding of %i points is full", w->maxpoints);
  w->p[w->numpoints++] = point;
}

WindingPtr WindingFromPoints(const Vec3* points, int count) {
  WindingPtr w = AllocWinding(count);
  for (int i = 0; i < count; i++) w->p[i] = points[i];
  w->numpoints = count;
  return w;
}

void PrintWinding(const Winding* w) {
  for (int i = 0; i < w->numpoints; i++) Print("(%5.1f, %5.1f, %5.1f)\n", w->p[i][0], w->p[i][1], w->p[i][2]);
}

WindingPtr BaseWindingForPlane(const Vec3& normal, float dist) {
  float max = -131072.0f;
  int axis = -1;
  for (int i = 0; i < 3; i++) {
    const float v = std::fabs(normal[i]);
    if (v > max) {
      axis = i;
      max = v;
    }
  }
  if (axis == -1) Error("BaseWindingForPlane: no axis found");

  Vec3 up(0.0f, 0.0f, 0.0f);
  if (axis == 2)
    up[0] = 1.0f;
  else
    up[2] = 1.0f;

  const float v = Vec3Dot(up, normal);
  for (int i = 0; i < 3; i++) up[i] = up[i] - v * normal[i];
  Vec3Normalise(up, up);

  Vec3 org, right;
  Vec3Scale(normal, dist, org);
  Vec3Cross(up, normal, right);
  Vec3Scale(up, 65536.0f, up);
  Vec3Scale(right, 65536.0f, right);

  WindingPtr w = AllocWinding(4);
  Vec3Sub(org, right, w->p[0]);
  Vec3Add(w->p[0], up, w->p[0]);
  Vec3Add(org, right, w->p[1]);
  Vec3Add(w->p[1], up, w->p[1]);
  Vec3Add(org, right, w->p[2]);
  Vec3Sub(w->p[2], up, w->p[2]);
  Vec3Sub(org, right, w->p[3]);
  Vec3Sub(w->p[3], up, w->p[3]);
  w->numpoints = 4;
  return w;
}

// ---- clipping ----

namespace {

// Distances and sides of every point, with the first repeated after the last.
struct Classification {
  float dists[MAX_POINTS_ON_WINDING + 1];
  PlaneSide sides[MAX_POINTS_ON_WINDING + 1];
  int counts[3];  // indexed by Front, Back, On
};

void ClassifyPoints(const Winding* in, int n, const Vec3& normal, float dist, float epsilon, Classification& c) {
  int fronts = 0, backs = 0;
  for (int i = 0; i < n; i++) {
    const float d = Vec3Dot(in->p[i], normal) - dist;
    c.dists[i] = d;
    if (d > epsilon) {
      c.sides[i] = PlaneSide::Front;
      fronts++;
    } else if (d < -epsilon) {
      c.sides[i] = PlaneSide::Back;
      backs++;
    } else {
      c.sides[i] = PlaneSide::On;
    }
  }
  c.counts[static_cast<int>(PlaneSide::Front)] = fronts;
  c.counts[static_cast<int>(PlaneSide::Back)] = backs;
  c.counts[static_cast<int>(PlaneSide::On)] = n - fronts - backs;
  c.dists[n] = n > 0 ? c.dists[0] : 0.0f;
  c.sides[n] = n > 0 ? c.sides[0] : PlaneSide::On;
}

// The point where edge i crosses the plane; coordinates on an axial plane are snapped exactly.
void SplitPoint(const Winding* in, int n, int i, const Vec3& normal, float dist, const Classification& c,
                Vec3& mid) {
  PlaneCrossing(in->p[i], in->p[i + 1 < n ? i + 1 : 0], c.dists[i], c.dists[i + 1], normal, dist, mid);
}

// Collects a piece whose capacity was estimated; the check comes before each store.
struct PieceWriter {
  Winding* w;
  int count;
  void Append(const Vec3& point) {
    if (count >= w->maxpoints) Error("ClipWinding: points exceeded estimate");
    w->p[count++] = point;
  }
};

// Builds the front piece, and the back piece too when back is given.
void BuildPieces(const Winding* in, int n, const Vec3& normal, float dist, const Classification& c, Winding* front,
                 Winding* back) {
  PieceWriter f{front, 0};
  PieceWriter b{back, 0};
  for (int i = 0; i < n; i++) {
    const Vec3& p1 = in->p[i];
    const PlaneSide side = c.sides[i];
    if (side == PlaneSide::On) {
      f.Append(p1);
      if (back) b.Append(p1);
      continue;
    }
    if (side == PlaneSide::Front) f.Append(p1);
    if (side == PlaneSide::Back && back) b.Append(p1);
    const PlaneSide next = c.sides[i + 1];
    if (next == PlaneSide::On || next == side) continue;
    Vec3 mid;
    SplitPoint(in, n, i, normal, dist, c, mid);
    f.Append(mid);
    if (back) b.Append(mid);
  }
  front->numpoints = f.count;
  if (back) back->numpoints = b.count;
}

}  // namespace

void ClipWinding(const Winding* in, const Vec3& normal, float dist, float epsilon, WindingPtr& front,
                 WindingPtr& back) {
  const int n = CheckedCount(in, "ClipWinding");
  Classification c;
  ClassifyPoints(in, n, normal, dist, epsilon, c);

  // The outputs are set last: either may be the handle that owns in.
  WindingPtr f, b;
  if (c.counts[static_cast<int>(PlaneSide::Front)] == 0) {
    b = DuplicateWinding(in);
  } else if (c.counts[static_cast<int>(PlaneSide::Back)] == 0) {
    f = DuplicateWinding(in);
  } else {
    const int maxpts = n + 4;
    f = AllocWinding(maxpts);
    b = AllocWinding(maxpts);
    BuildPieces(in, n, normal, dist, c, f.get(), b.get());
  }
  front = std::move(f);
  back = std::move(b);
}

void ClipWindingInPlace(WindingPtr& w, const Vec3& normal, float dist, float epsilon) {
  const int n = CheckedCount(w.get(), "ClipWinding");
  Classification c;
  ClassifyPoints(w.get(), n, normal, dist, epsilon, c);
  if (c.counts[static_cast<int>(PlaneSide::Front)] == 0) {
    w.reset();
    return;
  }
  if (c.counts[static_cast<int>(PlaneSide::Back)] == 0) return;
  WindingPtr f = AllocWinding(n + 4);
  BuildPieces(w.get(), n, normal, dist, c, f.get(), nullptr);
  w = std::move(f);
}

WindingPtr ClipWindingFront(WindingPtr w, const Vec3& normal, float dist) {
  WindingPtr front, back;
  ClipWinding(w.get(), normal, dist, PlaneSideEpsilon, front, back);
  return front;
}

PlaneSide SideOfWinding(const Winding* w, const Vec3& normal, float dist) {
  bool front = false;
  bool back = false;
  for (int i = 0; i < w->numpoints; i++) {
    const float d = Vec3Dot(w->p[i], normal) - dist;
    if (d < -0.1f) {
      if (front) return PlaneSide::Cross;
      back = true;
    } else if (d > 0.1f) {
      if (back) return PlaneSide::Cross;
      front = true;
    }
  }
  if (back) return PlaneSide::Back;
  if (front) return PlaneSide::Front;
  return PlaneSide::On;
}

// ---- measures ----

float AreaOfWinding(const Winding* w) {
  float total = 0.0f;
  for (int i = 2; i < w->numpoints; i++) {
    Vec3 d1, d2, cross;
    Vec3Sub(w->p[i - 1], w->p[0], d1);
    Vec3Sub(w->p[i], w->p[0], d2);
    Vec3Cross(d1, d2, cross);
    total += 0.5f * Vec3Length(cross);
  }
  return total;
}

void BoundsOfWinding(const Winding* w, Vec3& mins, Vec3& maxs) {
  ResetBounds(mins, maxs);
  for (int i = 0; i < w->numpoints; i++) ExtendBounds(w->p[i], mins, maxs);
}

void CentreOfWinding(const Winding* w, Vec3& centre) {
  if (w->numpoints <= 0) Error("CentreOfWinding: %i points", w->numpoints);
  Vec3 sum(0.0f, 0.0f, 0.0f);
  for (int i = 0; i < w->numpoints; i++) Vec3Add(sum, w->p[i], sum);
  const float scale = 1.0f / static_cast<float>(w->numpoints);
  Vec3Scale(sum, scale, centre);
}

void PlaneOfWinding(const Winding* w, Vec3& normal, float& dist) {
  if (w->numpoints < 3) Error("PlaneOfWinding: %i points", w->numpoints);
  Vec3 v1, v2;
  Vec3Sub(w->p[2], w->p[0], v1);
  Vec3Sub(w->p[1], w->p[0], v2);
  Vec3Cross(v1, v2, normal);
  Vec3Normalise(normal, normal);
  dist = Vec3Dot(w->p[0], normal);
}

// ---- copies ----

WindingPtr DuplicateWinding(const Winding* w) {
  WindingPtr copy = AllocWinding(w->numpoints);
  for (int i = 0; i < w->numpoints; i++) copy->p[i] = w->p[i];
  copy->numpoints = w->numpoints;
  return copy;
}

WindingPtr FlipWinding(const Winding* w) {
  const int n = w->numpoints;
  WindingPtr flipped = AllocWinding(n);
  for (int i = 0; i < n; i++) flipped->p[i] = w->p[n - 1 - i];
  flipped->numpoints = n;
  return flipped;
}

// ---- hulls ----

void GrowHullByWinding(const Winding* w, WindingPtr& hull, const Vec3& normal) {
  if (!hull) {
    hull = DuplicateWinding(w);
    return;
  }

  // A hull and a winding of at most 63 points each give at most 127 points.
  constexpr int MAX_HULL_POINTS = 128;
  const int wCount = CheckedCount(w, "GrowHullByWinding");
  int count = CheckedCount(hull.get(), "GrowHullByWinding");
  Vec3 points[MAX_HULL_POINTS];
  Vec3 newPoints[MAX_HULL_POINTS];
  Vec3 edgeNormals[MAX_HULL_POINTS];
  bool visible[MAX_HULL_POINTS];
  for (int i = 0; i < count; i++) points[i] = hull->p[i];

  for (int i = 0; i < wCount; i++) {
    const Vec3& p = w->p[i];

    // Edge normals point out of the hull.
    for (int j = 0; j < count; j++) {
      const int k = (j + 1) % count;
      Vec3 dir;
      Vec3Sub(points[k], points[j], dir);
      Vec3Normalise(dir, dir);
      Vec3Cross(normal, dir, edgeNormals[j]);
    }

    bool outside = false;
    for (int j = 0; j < count; j++) {
      Vec3 dir;
      Vec3Sub(p, points[j], dir);
      const float d = Vec3Dot(dir, edgeNormals[j]);
      if (d >= 0.1f) outside = true;
      visible[j] = d >= -0.1f;
    }
    if (!outside) continue;

    int j = 0;
    for (; j < count; j++) {
      if (!visible[j] && visible[(j + 1) % count]) break;
    }
    if (j == count) continue;

    int numNew = 0;
    newPoints[numNew++] = p;
    const int k = (j + 1) % count;
    for (int m = 0; m < count; m++) {
      if (!visible[(k + m) % count] || !visible[(k + m + 1) % count]) {
        if (numNew == MAX_HULL_POINTS) Error("GrowHullByWinding: MAX_HULL_POINTS");
        newPoints[numNew++] = points[(k + m + 1) % count];
      }
    }
    count = numNew;
    for (int m = 0; m < count; m++) points[m] = newPoints[m];
  }

  hull.reset();
  hull = AllocWinding(count);
  for (int i = 0; i < count; i++) hull->p[i] = points[i];
  hull->numpoints = count;
}

// ---- validation ----

void CheckWinding(const Winding* w) {
  if (w->numpoints < 3) Error("CheckWinding: %i points", w->numpoints);
  const float area = AreaOfWinding(w);
  if (area < 1.0f) Error("CheckWinding: %f area", area);

  Vec3 facenormal;
  float facedist;
  PlaneOfWinding(w, facenormal, facedist);

  const int n = w->numpoints;
  for (int i = 0; i < n; i++) {
    const Vec3& p1 = w->p[i];
    for (int j = 0; j < 3; j++) {
      if (p1[j] > MAX_WORLD_COORD || p1[j] < -MAX_WORLD_COORD)
        Error("CheckFace: MAX_WORLD_COORD exceeded: %f", p1[j]);
    }

    const Vec3& p2 = w->p[(i + 1) % n];
    const float d = Vec3Dot(p1, facenormal) - facedist;
    if (d < -0.1f || d > 0.1f) Error("CheckWinding: point off plane");

    Vec3 dir;
    Vec3Sub(p2, p1, dir);
    if (Vec3Length(dir) < 0.1f) Error("CheckWinding: degenerate edge");

    Vec3 edgenormal;
    Vec3Cross(facenormal, dir, edgenormal);
    Vec3Normalise(edgenormal, edgenormal);
    const float edgedist = Vec3Dot(p1, edgenormal) + 0.1f;
    for (int j = 0; j < n; j++) {
      if (j == i) continue;
      if (Vec3Dot(w->p[j], edgenormal) > edgedist) Error("CheckWinding: non-convex");
    }
  }
}

void DropColinearPoints(Winding* w) {
  const int n = CheckedCount(w, "DropColinearPoints");
  Vec3 kept[MAX_POINTS_ON_WINDING];
  int numKept = 0;
  for (int i = 0; i < n; i++) {
    const int next = (i + 1) % n;
    const int prev = (i + n - 1) % n;
    Vec3 a, b;
    Vec3Sub(w->p[next], w->p[i], a);
    Vec3Normalise(a, a);
    Vec3Sub(w->p[i], w->p[prev], b);
    Vec3Normalise(b, b);
    if (Vec3Dot(a, b) < 0.999f) kept[numKept++] = w->p[i];
  }
  if (numKept == n) return;
  for (int i = 0; i < numKept; i++) w->p[i] = kept[i];
  w->numpoints = numKept;
}
