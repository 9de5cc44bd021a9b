/*
 * Builds the face polygons of convex brushes from their planes, cuts brushes by planes and sorts
 * the pieces into the leaves of a tree. CreateBrushWindings has to run before any splitting, since
 * the split measures and cuts windings and drops sides that have none. Filtering works on copies:
 * each copy is split node by node until its fragments reach leaves, and the leaves' lists then
 * hold those fragments while the entity keeps its own brushes. Splitting may run on worker
 * threads, but linking into leaves and printing happen afterwards on the calling thread, so the
 * result does not depend on the thread count.
 */
#include "compile/brushes.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/files.h"
#include "compile/planes.h"
#include "compile/tree.h"
#include "formats/entities.h"
#include "formats/shaders.h"
#include "base/output.h"
#include "base/settings.h"
#include "base/threads.h"

namespace {

// Smallest distance between neighbouring winding points, and the edge length
// a winding needs three of to be more than a sliver.
constexpr float kDegenerateEpsilon = 0.1f;
constexpr float kEdgeLength = 0.2f;

// Sides that were clipped away have no winding, so copying a side has to accept null.
WindingPtr DuplicateOrNull(const Winding* w) { return w ? DuplicateWinding(w) : WindingPtr(); }

// While brushes are split on the worker threads, each keeps its split
// messages here, and they are printed in brush order afterwards.
thread_local std::vector<const char*>* deferredSplitMessages = nullptr;

// The deferred list keeps only the pointer, so text must outlive the split, as a string literal
// does.
void SplitMessage(const char* text) {
  if (deferredSplitMessages) {
    deferredSplitMessages->push_back(text);
  } else {
    PrintVerbose("%s", text);
  }
}

}  // namespace

// The brush and its side array share one block, so a single free releases both. Zeroing makes
// every winding pointer null; numsides starts at 0 and the caller raises it, up to maxSides.
Brush* AllocBrush(int sideCount) {
  if (sideCount < 0) Error("AllocBrush: bad side count %i", sideCount);
  size_t size = sizeof(Brush) + static_cast<size_t>(sideCount) * sizeof(BrushSide);
  Brush* brush = static_cast<Brush*>(safe_malloc(size, "brushes"));
  memset(static_cast<void*>(brush), 0, size);
  brush->maxSides = sideCount;
  brush->sides = reinterpret_cast<BrushSide*>(brush + 1);
  return brush;
}

// Only the first numsides sides are searched for windings, so numsides must cover every side that
// owns one.
void FreeBrush(Brush* brush) {
  if (!brush) return;
  for (int i = 0; i < brush->numsides; i++) {
    FreeWinding(brush->sides[i].winding);
    FreeWinding(brush->sides[i].visibleHull);
  }
  free(brush);
}

void FreeBrushList(Brush* first) {
  while (first) {
    Brush* next = first->next;
    FreeBrush(first);
    first = next;
  }
}

int CountBrushList(Brush* first) {
  int count = 0;
  for (; first; first = first->next) count++;
  return count;
}

// The copy has room for exactly numsides sides, whatever the source's capacity. Its next still
// points at the source's successor until the caller relinks it.
Brush* CopyBrush(const Brush* brush) {
  Brush* copy = AllocBrush(brush->numsides);
  // The struct assignment below overwrites these two fields with the source's, so they are saved
  // here and put back after it.
  BrushSide* sides = copy->sides;
  int maxSides = copy->maxSides;
  *copy = *brush;
  copy->sides = sides;
  copy->maxSides = maxSides;
  for (int i = 0; i < brush->numsides; i++) {
    copy->sides[i] = brush->sides[i];
    // Each copy owns its polygons, so both kinds are duplicated.
    copy->sides[i].winding = DuplicateOrNull(brush->sides[i].winding).release();
    copy->sides[i].visibleHull = DuplicateOrNull(brush->sides[i].visibleHull).release();
  }
  return copy;
}

// Recomputes the box from the windings. Returns false when the box leaves the world limits or has
// no extent on some axis, which includes a brush without any windings.
bool BoundBrush(Brush* brush) {
  ResetBounds(brush->mins, brush->maxs);
  for (int i = 0; i < brush->numsides; i++) {
    const Winding* w = brush->sides[i].winding;
    if (!w) continue;
    for (int j = 0; j < w->numpoints; j++) ExtendBounds(w->p[j], brush->mins, brush->maxs);
  }
  for (int i = 0; i < 3; i++) {
    if (brush->mins[i] < -MAX_WORLD_COORD || brush->maxs[i] > MAX_WORLD_COORD || brush->maxs[i] <= brush->mins[i])
      return false;
  }
  return true;
}

// Prefers a coordinate that is already whole, a before b, then the one nearer to a whole number,
// and snaps the result if it is within 0.01 of one. For 2.995 and 3.04 it picks 2.995 and returns
// 3.
float WeldCoordinate(float a, float b) {
  float ra = floorf(a + 0.5f);
  float rb = floorf(b + 0.5f);
  float out;
  if (ra == a)
    out = a;
  else if (rb == b)
    out = b;
  else if (fabsf(ra - a) < fabsf(rb - b))
    out = a;
  else
    out = b;
  float r = floorf(out + 0.5f);
  if (fabsf(out - r) < 0.01f) out = r;
  return out;
}

// Each axis is chosen on its own, so the result may mix coordinates of a and b.
void WeldPoint(const Vec3& a, const Vec3& b, Vec3& out) {
  Vec3 result;
  for (int i = 0; i < 3; i++) result[i] = WeldCoordinate(a[i], b[i]);
  out = result;
}

// Welds neighbouring points that nearly coincide, in place. False means that something was welded
// or that fewer than three points remain, so a winding that was repaired and is still usable also
// returns false.
bool FixWinding(Winding* w) {
  if (!w) return false;
  bool valid = true;
  for (int i = 0; i < w->numpoints; i++) {
    // Only a winding of more than three points is welded; fewer are just invalid.
    if (w->numpoints <= 3) break;
    int j = (i + 1) % w->numpoints;
    Vec3 delta;
    Vec3Sub(w->p[i], w->p[j], delta);
    if (Vec3Length(delta) < kDegenerateEpsilon) {
      valid = false;
      WeldPoint(w->p[i], w->p[j], w->p[i]);
      // Drop the point after i; when that is point 0 the welded last point goes instead.
      for (int k = i + 2; k < w->numpoints; k++) w->p[k - 1] = w->p[k];
      // With 5 points and i = 1, points 3 and 4 have moved to slots 2 and 3. The lower count takes
      // effect at once in the loop bound and in the wrap of j.
      w->numpoints--;
    }
  }
  if (w->numpoints < 3) valid = false;
  return valid;
}

// Each side starts as a huge square on its plane and is cut down by the other sides. Side planes
// face out of the brush, and planenum ^ 1 is the same plane reversed, so clipping by the reversed
// plane keeps the part inside.
bool CreateBrushWindings(Brush* brush) {
  for (int i = 0; i < brush->numsides; i++) {
    BrushSide* side = &brush->sides[i];
    FreeWinding(side->winding);
    side->winding = nullptr;
    const Plane& plane = PlaneAt(side->planenum);
    WindingPtr w = BaseWindingForPlane(plane.normal, plane.dist);
    for (int j = 0; j < brush->numsides && w; j++) {
      if (i == j) continue;
      const BrushSide& other = brush->sides[j];
      // Reversing the opposite plane gives this side's own plane. The winding lies on it, counts
      // as having nothing in front, and would be lost.
      if (other.planenum == (side->planenum ^ 1)) continue;
      // Bevel sides do not trim the other faces.
      if (other.bevel) continue;
      const Plane& clip = PlaneAt(other.planenum ^ 1);
      ClipWindingInPlace(w, clip.normal, clip.dist, 0.0f);
      FixWinding(w.get());
    }
    // Null when the other sides cut the face away completely; readers of the winding must test for
    // that.
    side->winding = w.release();
  }
  return BoundBrush(brush);
}

// True unless three edges are longer than 0.2. A strip 10 by 0.1 has only two such edges, so it is
// tiny despite its length.
bool WindingIsTiny(const Winding* w) {
  int edges = 0;
  for (int i = 0; i < w->numpoints; i++) {
    int j = (i == w->numpoints - 1) ? 0 : i + 1;
    Vec3 delta;
    Vec3Sub(w->p[j], w->p[i], delta);
    if (Vec3Length(delta) > kEdgeLength) {
      if (++edges == 3) return false;
    }
  }
  return true;
}

// A point exactly on the limit counts, so an uncut base winding on an axial plane is huge.
bool WindingIsHuge(const Winding* w) {
  for (int i = 0; i < w->numpoints; i++) {
    for (int j = 0; j < 3; j++) {
      if (w->p[i][j] <= -MAX_WORLD_COORD || w->p[i][j] >= MAX_WORLD_COORD) return true;
    }
  }
  return false;
}

// Sums pyramids that join one corner to every face, each a third of height times area. For a cube
// of side 2, the three faces through the corner add 0 and the other three add 2 * 4 each, so the
// volume is 24 / 3 = 8.
float BrushVolume(const Brush* brush) {
  if (!brush) return 0.0f;
  int i = 0;
  while (i < brush->numsides && !brush->sides[i].winding) i++;
  if (i == brush->numsides) return 0.0f;
  Vec3 corner = brush->sides[i].winding->p[0];
  float volume = 0.0f;
  for (; i < brush->numsides; i++) {
    const Winding* w = brush->sides[i].winding;
    if (!w) continue;
    const Plane& plane = PlaneAt(brush->sides[i].planenum);
    float d = -(Vec3Dot(corner, plane.normal) - plane.dist);
    float area = AreaOfWinding(w);
    volume += d * area;
  }
  return volume / 3.0f;
}

// The single farthest point decides, not the volume: a brush reaching 3 in front and 5 behind is
// Back. With no point off the plane the answer is Front.
int BrushMostlyOnPlaneSide(const Brush* brush, int planenum) {
  const Plane& plane = PlaneAt(planenum);
  float best = 0.0f;
  int side = static_cast<int>(PlaneSide::Front);
  for (int i = 0; i < brush->numsides; i++) {
    const Winding* w = brush->sides[i].winding;
    if (!w) continue;
    for (int j = 0; j < w->numpoints; j++) {
      float d = Vec3Dot(w->p[j], plane.normal) - plane.dist;
      if (d > best) {
        best = d;
        side = static_cast<int>(PlaneSide::Front);
      }
      if (-d > best) {
        best = -d;
        side = static_cast<int>(PlaneSide::Back);
      }
    }
  }
  return side;
}

// Leaves brush untouched and gives the caller new brushes to free. Either output may be null, and
// both are when neither part is worth keeping.
void SplitBrush(const Brush* brush, int planenum, Brush** front, Brush** back) {
  *front = nullptr;
  *back = nullptr;
  const Plane plane = PlaneAt(planenum);

  // Farthest reach on each side. The front is tested first, so a brush within 0.1 of the plane
  // both ways, or one without windings, goes to the back.
  float dFront = 0.0f;
  float dBack = 0.0f;
  for (int i = 0; i < brush->numsides; i++) {
    const Winding* w = brush->sides[i].winding;
    if (!w) continue;
    for (int j = 0; j < w->numpoints; j++) {
      float d = Vec3Dot(w->p[j], plane.normal) - plane.dist;
      if (d > 0.0f && d > dFront) dFront = d;
      if (d < 0.0f && d < dBack) dBack = d;
    }
  }
  // Near misses go whole to one side rather than leave slivers.
  if (dFront < 0.1f) {
    *back = CopyBrush(brush);
    return;
  }
  if (dBack > -0.1f) {
    *front = CopyBrush(brush);
    return;
  }

  // The cut face: a square on the splitting plane trimmed by every side, bevels included. If
  // nothing or only a sliver is left, the plane merely grazes the brush, which then goes whole to
  // the side it reaches farthest into.
  WindingPtr mid = BaseWindingForPlane(plane.normal, plane.dist);
  for (int i = 0; i < brush->numsides && mid; i++) {
    const Plane& clip = PlaneAt(brush->sides[i].planenum ^ 1);
    ClipWindingInPlace(mid, clip.normal, clip.dist, 0.0f);
  }
  if (!mid || WindingIsTiny(mid.get())) {
    if (BrushMostlyOnPlaneSide(brush, planenum) == static_cast<int>(PlaneSide::Front))
      *front = CopyBrush(brush);
    else
      *back = CopyBrush(brush);
    return;
  }
  if (WindingIsHuge(mid.get())) SplitMessage("WARNING: huge winding\n");

  Brush* parts[2];
  for (int k = 0; k < 2; k++) {
    // One side more than the source, for the cap that closes the cut.
    parts[k] = AllocBrush(brush->numsides + 1);
    BrushSide* sides = parts[k]->sides;
    int maxSides = parts[k]->maxSides;
    *parts[k] = *brush;
    parts[k]->sides = sides;
    parts[k]->maxSides = maxSides;
    // The assignment brought the source's count along; from here it counts the sides each part
    // really receives.
    parts[k]->numsides = 0;
    parts[k]->next = nullptr;
    parts[k]->sourceBrush = brush->sourceBrush;
  }

  for (int i = 0; i < brush->numsides; i++) {
    const BrushSide& side = brush->sides[i];
    if (!side.winding) continue;
    WindingPtr pieces[2];
    // Index 0 is the front part and 1 the back, here and below. A face lying on the plane goes to
    // the back part only.
    ClipWinding(side.winding, plane.normal, plane.dist, 0.0f, pieces[0], pieces[1]);
    for (int k = 0; k < 2; k++) {
      if (!pieces[k]) continue;
      BrushSide* copy = &parts[k]->sides[parts[k]->numsides++];
      *copy = side;
      // The struct copy shares the source's pointers, so both are replaced by polygons the part
      // owns. The visible hull is duplicated uncut.
      copy->winding = pieces[k].release();
      copy->visibleHull = DuplicateOrNull(side.visibleHull).release();
    }
  }

  for (int k = 0; k < 2; k++) {
    // The result is ignored because it also rejects flat boxes; only the world limits matter here.
    BoundBrush(parts[k]);
    bool bogus = false;
    for (int j = 0; j < 3; j++) {
      if (parts[k]->mins[j] < -MAX_WORLD_COORD || parts[k]->maxs[j] > MAX_WORLD_COORD) {
        SplitMessage("Bogus brush after clip\n");
        bogus = true;
        break;
      }
    }
    // Three sides and the cap still to come make four, the fewest planes that can enclose a
    // volume.
    if (bogus || parts[k]->numsides < 3) {
      FreeBrush(parts[k]);
      parts[k] = nullptr;
    }
  }

  if (!parts[0] || !parts[1]) {
    if (!parts[0] && !parts[1])
      SplitMessage("split removed brush\n");
    else
      SplitMessage("split not on both sides\n");
    // When just one part survives, its trimmed version is discarded and that side gets a copy of
    // the whole brush.
    if (parts[0]) {
      FreeBrush(parts[0]);
      *front = CopyBrush(brush);
    }
    if (parts[1]) {
      FreeBrush(parts[1]);
      *back = CopyBrush(brush);
    }
    return;
  }

  for (int k = 0; k < 2; k++) {
    BrushSide* cap = &parts[k]->sides[parts[k]->numsides++];
    memset(static_cast<void*>(cap), 0, sizeof(*cap));
    // The cap must face out of its part: the front part lies before the plane, so its cap uses the
    // reversed plane.
    cap->planenum = (k == 0) ? (planenum ^ 1) : planenum;
  }
  // Each part frees its own windings, so one cap gets a duplicate and the other takes mid itself.
  parts[0]->sides[parts[0]->numsides - 1].winding = DuplicateWinding(mid.get()).release();
  parts[1]->sides[parts[1]->numsides - 1].winding = mid.release();

  for (int k = 0; k < 2; k++) {
    // A part under one cubic unit is dropped and its output becomes null, even if the other part
    // is kept.
    if (BrushVolume(parts[k]) < 1.0f) {
      FreeBrush(parts[k]);
      parts[k] = nullptr;
    }
  }
  *front = parts[0];
  *back = parts[1];
}

namespace {

// A fragment waiting to be linked; until LinkFragment runs, no leaf list holds it.
struct Placement {
  TreeNode* leaf;
  Brush* fragment;
};

// Splits the brush down the tree (consuming it) and lists its fragments with
// their leaves in the order a walk, front child first, reaches them.
void SplitBrushIntoLeaves(Brush* brush, TreeNode* node, std::vector<Placement>& out) {
  if (!brush) return;
  struct Pending {
    Brush* brush;
    TreeNode* node;
  };
  // An explicit stack, so deep trees cannot overflow the call stack; kept
  // between calls so filtering does not allocate per brush.
  static thread_local std::vector<Pending> stack;
  stack.clear();
  stack.push_back({brush, node});
  while (!stack.empty()) {
    Pending item = stack.back();
    stack.pop_back();
    // SplitBrush may return null for a side, and those entries are pushed too.
    if (!item.brush) continue;
    TreeNode* at = item.node;
    // A planenum of -1 marks a leaf.
    if (at->planenum == -1) {
      out.push_back({at, item.brush});
      continue;
    }
    Brush* front;
    Brush* back;
    SplitBrush(item.brush, at->planenum, &front, &back);
    FreeBrush(item.brush);
    // The back goes on first so that the front is popped first.
    stack.push_back({back, at->children[1]});
    stack.push_back({front, at->children[0]});
  }
}

// Adds the fragment at the head of the leaf's list, replacing the next it copied from its source.
// Detail fragments never change the leaf's flags. Opaque wins over areaportal in either order: it
// clears the flag, and a later areaportal leaves it clear.
void LinkFragment(const Placement& placement) {
  TreeNode* at = placement.leaf;
  Brush* fragment = placement.fragment;
  fragment->next = at->brushes;
  at->brushes = fragment;
  if (fragment->detail) return;
  if (fragment->opaque) {
    at->opaque = 1;
    at->areaportal = 0;
  } else if (fragment->contentFlags & CONTENTS_AREAPORTAL) {
    if (!at->opaque) at->areaportal = 1;
  }
}

}  // namespace

// Consumes brush and returns how many fragments reached leaves, 0 for null.
int FilterBrushIntoTree(Brush* brush, TreeNode* node) {
  std::vector<Placement> placements;
  SplitBrushIntoLeaves(brush, node, placements);
  for (const Placement& placement : placements) LinkFragment(placement);
  return static_cast<int>(placements.size());
}

namespace {

void FilterBrushesIntoTree(Entity* entity, Tree* tree, bool detail) {
  std::vector<Brush*> brushes;
  for (Brush* b = entity->brushes; b; b = b->next) {
    if ((b->detail != 0) == detail) brushes.push_back(b);
  }
  // Splitting a brush reads only the tree, so the brushes are split on the
  // worker threads; the fragments are linked into their leaves, and the
  // messages printed, in list order, as a single walk would.
  const int count = static_cast<int>(brushes.size());
  // One slot per brush: workers write to separate elements and need no lock, and the index
  // preserves list order.
  std::vector<std::vector<Placement>> placements(brushes.size());
  std::vector<std::vector<const char*>> messages(brushes.size());
  constexpr int BRUSHES_PER_ITEM = 16;
  // Rounds up: 33 brushes make 3 items, the last with a single brush.
  const int items = (count + BRUSHES_PER_ITEM - 1) / BRUSHES_PER_ITEM;
  auto split = [&](int item) {
    int end = std::min(count, (item + 1) * BRUSHES_PER_ITEM);
    for (int i = item * BRUSHES_PER_ITEM; i < end; i++) {
      // The pointer is per thread, so it has to be set inside the work item, on the thread that
      // does the splitting.
      deferredSplitMessages = &messages[static_cast<size_t>(i)];
      SplitBrushIntoLeaves(CopyBrush(brushes[static_cast<size_t>(i)]), tree->headNode,
                           placements[static_cast<size_t>(i)]);
      deferredSplitMessages = nullptr;
    }
  };
  if (settings.threads > 1 && items > 1) {
    RunWorkItems(items, false, split);
  } else {
    for (int item = 0; item < items; item++) split(item);
  }

  int references = 0;
  for (int i = 0; i < count; i++) {
    for (const char* message : messages[static_cast<size_t>(i)]) PrintVerbose("%s", message);
    const std::vector<Placement>& fragments = placements[static_cast<size_t>(i)];
    for (const Placement& placement : fragments) LinkFragment(placement);
    references += static_cast<int>(fragments.size());
    // Marks the entity's own brush, not the fragments, which were copied before this point. A
    // brush with no surviving fragment stays as it was.
    if (!fragments.empty()) {
      Brush* b = brushes[static_cast<size_t>(i)];
      for (int k = 0; k < b->numsides; k++) {
        if (b->sides[k].winding) b->sides[k].visible = 1;
      }
    }
  }
  PrintVerbose(detail ? "%5i detail brushes\n" : "%5i structural brushes\n", count);
  PrintVerbose("%5i cluster references\n", references);
}

// Base winding corners stay far inside the int range for any plane the map
// can make; the clamp only keeps the conversion defined.
int TruncateToInt(float value) {
  // Written as negated tests so that NaN, which fails every comparison, lands here and gives
  // INT_MIN instead of reaching the cast.
  if (!(value > -2147483520.0f)) return INT_MIN;
  if (!(value < 2147483520.0f)) return INT_MAX;
  return static_cast<int>(value);
}

}  // namespace

void FilterStructuralBrushesIntoTree(Entity* entity, Tree* tree) {
  PrintVerbose("----- FilterStructuralBrushesIntoTree -----\n");
  FilterBrushesIntoTree(entity, tree, false);
}

void FilterDetailBrushesIntoTree(Entity* entity, Tree* tree) {
  PrintVerbose("----- FilterDetailBrushesIntoTree -----\n");
  FilterBrushesIntoTree(entity, tree, true);
}

// Writes each side as three corners of its plane's base winding, so the sides need no windings of
// their own. Coordinates are cut toward zero: an axial plane at 12.7 is written through 12.
void WriteBrushMap(const std::string& path, Brush* first) {
  Print("Writing %s\n", path.c_str());
  FILE* f = fopen(path.c_str(), "wb");
  if (!f) Error("Can't write %s\b", path.c_str());
  fprintf(f, "{\n\"classname\" \"worldspawn\"\n");
  for (Brush* b = first; b; b = b->next) {
    fprintf(f, "{\n");
    for (int i = 0; i < b->numsides; i++) {
      const Plane& plane = PlaneAt(b->sides[i].planenum);
      WindingPtr w = BaseWindingForPlane(plane.normal, plane.dist);
      for (int j = 0; j < 3; j++) {
        fprintf(f, "( %i %i %i ) ", TruncateToInt(w->p[j][0]), TruncateToInt(w->p[j][1]), TruncateToInt(w->p[j][2]));
      }
      fprintf(f, "notexture 0 0 0 1 1\n");
    }
    fprintf(f, "}\n");
  }
  fprintf(f, "}\n");
  // Output is buffered, so a full disk may only show up when the file is closed.
  if (fclose(f) != 0) Error("Can't write %s\b", path.c_str());
}
