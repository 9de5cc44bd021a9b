#include "compile/surfaces.h"
#include "compile/primitives.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <vector>

#include "base/output.h"
#include "base/settings.h"
#include "base/threads.h"
#include "compile/tree.h"
#include "formats/entities.h"
#include "formats/shaders.h"

SurfaceState surfaceState;

void OwnedSideDeleter::operator()(BrushSide* side) const {
  if (!side) return;
  FreeWinding(side->winding);
  FreeWinding(side->visibleHull);
  delete side;
}

void ResetSurfaces() {
  surfaceState = SurfaceState();
  surfaceState.surfaces.reserve(MAX_MAP_DRAW_SURFS);
}

DrawSurface& AllocDrawSurface() {
  if (surfaceState.surfaces.capacity() < static_cast<size_t>(MAX_MAP_DRAW_SURFS))
    surfaceState.surfaces.reserve(MAX_MAP_DRAW_SURFS);
  if (NumMapDrawSurfs() >= MAX_MAP_DRAW_SURFS) Error("MAX_MAP_DRAW_SURFS");
  surfaceState.surfaces.emplace_back();
  return surfaceState.surfaces.back();
}

namespace {

Vec3 PositionOf(const DrawVert& v) { return Vec3(v.position[0], v.position[1], v.position[2]); }

float SnapToEighth(float value) { return std::floor(value * 8.0f + 0.5f) * 0.125f; }

// Texture coordinates from the position in the entity's own space.
void TexCoordsForVertex(const BrushSide* side, const ShaderInfo* si, const Vec3& v, const Vec3& texX,
                        const Vec3& texY, DrawVert& out) {
  if (mapState.brushFormat == BRUSH_FORMAT_NEW) {
    float x = Vec3Dot(v, texX);
    float y = Vec3Dot(v, texY);
    const float(*m)[3] = side->textureMatrix;
    out.texCoord[0] = m[0][0] * x + m[0][1] * y + m[0][2];
    out.texCoord[1] = m[1][0] * x + m[1][1] * y + m[1][2];
    return;
  }
  const float(*t)[4] = side->textureVectors;
  float s = v[0] * t[0][0] + v[1] * t[0][1] + v[2] * t[0][2] + t[0][3];
  float tt = v[0] * t[1][0] + v[1] * t[1][1] + v[2] * t[1][2] + t[1][3];
  // A shader always has an image size (64 x 64 when no image was found).
  out.texCoord[0] = s / static_cast<float>(si->imageWidth > 0 ? si->imageWidth : 64);
  out.texCoord[1] = tt / static_cast<float>(si->imageHeight > 0 ? si->imageHeight : 64);
}

bool ShaderIsSprite(const ShaderInfo* si) { return si && si->autosprite; }

}  // namespace

void TextureAxisBase(const Vec3& normal, Vec3& texX, Vec3& texY) {
  Vec3 n = normal;
  for (int i = 0; i < 3; i++) {
    if (std::fabs(n[i]) < 0.000001f) n[i] = 0.0f;
  }
  float rotY = -std::atan2(n[2], std::sqrt(n[1] * n[1] + n[0] * n[0]));
  float rotZ = std::atan2(n[1], n[0]);
  texX = Vec3(-std::sin(rotZ), std::cos(rotZ), 0.0f);
  texY = Vec3(-std::sin(rotY) * std::cos(rotZ), -std::sin(rotY) * std::sin(rotZ), -std::cos(rotY));
}

namespace {

// The vertices of a side's surface: positions snapped to an eighth, texture
// coordinates from the entity's space, kept near zero.
void SideSurfaceVerts(BrushSide* side, const Winding* w, const Vec3& origin, std::vector<DrawVert>& verts) {
  ShaderInfo* si = side->shaderInfo;
  verts.assign(static_cast<size_t>(w->numpoints), DrawVert{});
  const Plane& plane = PlaneAt(side->planenum);
  Vec3 texX, texY;
  if (mapState.brushFormat == BRUSH_FORMAT_NEW) TextureAxisBase(plane.normal, texX, texY);

  float minS = 99999.0f, minT = 99999.0f;
  for (int i = 0; i < w->numpoints; i++) {
    DrawVert& dv = verts[static_cast<size_t>(i)];
    for (int j = 0; j < 3; j++) dv.position[j] = SnapToEighth(w->p[i][j]);
    Vec3 v;
    Vec3Add(PositionOf(dv), origin, v);
    TexCoordsForVertex(side, si, v, texX, texY, dv);
    for (int j = 0; j < 3; j++) dv.normal[j] = plane.normal[j];
    minS = std::min(minS, dv.texCoord[0]);
    minT = std::min(minT, dv.texCoord[1]);
  }
  // Keeps texture coordinates near zero, where floats are precise.
  if (!si || !si->globaltexture) {
    float shiftS = std::floor(minS);
    float shiftT = std::floor(minT);
    for (DrawVert& dv : verts) {
      dv.texCoord[0] -= shiftS;
      dv.texCoord[1] -= shiftT;
    }
  }
}

DrawSurface& NewSideSurface(Brush* brush, BrushSide* side, std::vector<DrawVert>&& verts) {
  DrawSurface& ds = AllocDrawSurface();
  ds.shaderInfo = side->shaderInfo;
  ds.mapBrush = brush;
  ds.side = side;
  ds.fogNum = -1;
  ds.verts = std::move(verts);
  ds.planeNum = side->planenum;
  ds.plane = PlaneAt(side->planenum);
  return ds;
}

}  // namespace

DrawSurface* DrawSurfaceForSide(Brush* brush, BrushSide* side, const Winding* w, const Vec3& origin) {
  if (side->culled) return nullptr;
  if (w->numpoints > 64) Error("DrawSurfaceForSide: w->numpoints = %i", w->numpoints);
  std::vector<DrawVert> verts;
  SideSurfaceVerts(side, w, origin, verts);
  return &NewSideSurface(brush, side, std::move(verts));
}

WindingPtr WindingFromDrawSurface(const DrawSurface& ds) {
  int n = ds.numVerts();
  if (n >= MAX_POINTS_ON_WINDING) {
    int count = std::min(n, 256);
    std::vector<float> points(static_cast<size_t>(count) * 3);
    for (int i = 0; i < count; i++) {
      for (int j = 0; j < 3; j++) points[static_cast<size_t>(i) * 3 + j] = ds.verts[static_cast<size_t>(i)].position[j];
    }
    FeedbackWinding("WindingFromDrawSurf failed: MAX_POINTS_ON_WINDING exceeded",
                    reinterpret_cast<const float(*)[3]>(points.data()), count, true);
    Error("WindingFromDrawSurf failed: MAX_POINTS_ON_WINDING exceeded");  // not reached: an error winding ends the run
  }
  WindingPtr w = AllocWinding(n);
  for (int i = 0; i < n; i++) AddPointToWinding(w.get(), PositionOf(ds.verts[static_cast<size_t>(i)]));
  return w;
}

// ---- culling ----

namespace {

bool SideHasNoDraw(const BrushSide& side) { return (side.surfaceFlags & SURF_NODRAW) != 0; }

bool ShaderKeepsCoplanar(const ShaderInfo* si) { return si->autosprite || si->polygonoffset; }

// Whether brush buries the side, leaving out the side's culled flag: the
// verdict reads nothing a cull changes, so it can be found on any thread.
bool HidesSide(const BrushSide* side, const Brush* brush) {
  if (!side->winding || !side->shaderInfo) return false;
  if (brush->contentFlags & CONTENTS_TRANSLUCENT) return false;
  for (int i = 0; i < brush->numsides; i++) {
    if (SideHasNoDraw(brush->sides[i])) return false;
  }
  for (int i = 0; i < brush->numsides; i++) {
    const Plane& plane = PlaneAt(brush->sides[i].planenum);
    PlaneSide where = SideOfWinding(side->winding, plane.normal, plane.dist);
    if (where == PlaneSide::Front || where == PlaneSide::Cross) return false;
  }
  return !ShaderKeepsCoplanar(side->shaderInfo);
}

bool PointsWithinTenth(const Vec3& a, const Vec3& b) {
  for (int i = 0; i < 3; i++) {
    if (std::fabs(a[i] - b[i]) > 0.1f) return false;
  }
  return true;
}

// Whether the two sides' windings are the same polygon on one plane, with
// shaders that let one of them go; the culled flags are left to the caller.
bool SidesCoincide(const BrushSide* s1, const BrushSide* s2) {
  if (!s1->winding || !s2->winding || !s1->shaderInfo || !s2->shaderInfo) return false;
  const Winding* w1 = s1->winding;
  const Winding* w2 = s2->winding;
  int n = w1->numpoints;
  if (n != w2->numpoints || n == 0) return false;
  if ((s1->planenum & ~1) != (s2->planenum & ~1)) return false;
  if (ShaderKeepsCoplanar(s1->shaderInfo) || ShaderKeepsCoplanar(s2->shaderInfo)) return false;

  int k = 0;
  while (k < n && !Vec3NearlyEqual(w1->p[0], w2->p[k])) k++;
  if (k == n) return false;
  int direction = 0;
  if (n > 1 && PointsWithinTenth(w1->p[1], w2->p[(k + 1) % n])) {
    direction = 1;
  } else if (n > 1 && PointsWithinTenth(w1->p[1], w2->p[(k + n - 1) % n])) {
    direction = -1;
  }
  if (direction == 0) return false;
  for (int i = 0; i < n; i++) {
    int j = ((k + direction * i) % n + n) % n;
    if (!PointsWithinTenth(w1->p[i], w2->p[j])) return false;
  }
  return true;
}

void CullHiddenSide(BrushSide* side) {
  if (side->culled) return;
  side->culled = 1;
  surfaceState.hiddenFacesCulled++;
}

void CullCoincidentSides(BrushSide* s1, BrushSide* s2) {
  if (s1->culled && s2->culled) return;
  if (!s1->culled && !(s2->contentFlags & CONTENTS_TRANSLUCENT) && !SideHasNoDraw(*s2)) {
    s1->culled = 1;
    surfaceState.coincidentFacesCulled++;
  } else if (!s1->culled && !(s2->contentFlags & CONTENTS_TRANSLUCENT) && !SideHasNoDraw(*s1)) {
    s2->culled = 1;
    surfaceState.coincidentFacesCulled++;
  }
}

// What a pair of brushes may cull, in the order the culls are tried: the
// sides of the first buried by the second, the sides of the second buried by
// the first, then the coincident side pairs.
struct CullVerdict {
  enum Kind : uint8_t { HiddenFirst, HiddenSecond, Coincident } kind;
  int pair;
  int side1, side2;
};

void JudgeBrushPair(int pair, const Brush* b1, const Brush* b2, std::vector<CullVerdict>& out) {
  for (int i = 0; i < b1->numsides; i++) {
    if (HidesSide(&b1->sides[i], b2)) out.push_back({CullVerdict::HiddenFirst, pair, i, -1});
  }
  for (int i = 0; i < b2->numsides; i++) {
    if (HidesSide(&b2->sides[i], b1)) out.push_back({CullVerdict::HiddenSecond, pair, i, -1});
  }
  for (int i = 0; i < b1->numsides; i++) {
    for (int j = 0; j < b2->numsides; j++) {
      if (SidesCoincide(&b1->sides[i], &b2->sides[j])) out.push_back({CullVerdict::Coincident, pair, i, j});
    }
  }
}

bool BoundsTouch(const Brush* a, const Brush* b) {
  for (int i = 0; i < 3; i++) {
    if (a->mins[i] > b->maxs[i] || a->maxs[i] < b->mins[i]) return false;
  }
  return true;
}

bool ShareSource(const Brush* a, const Brush* b) { return a->sourceBrush && a->sourceBrush == b->sourceBrush; }

}  // namespace

std::vector<std::pair<int, int>> CandidateCullPairs(const std::vector<Brush*>& brushes) {
  // A sweep along x finds the pairs whose boxes touch; they are then taken in
  // list order, as an all-pairs loop would.
  std::vector<int> order(brushes.size());
  for (size_t i = 0; i < order.size(); i++) order[i] = static_cast<int>(i);
  std::stable_sort(order.begin(), order.end(),
                   [&](int a, int b) { return brushes[size_t(a)]->mins[0] < brushes[size_t(b)]->mins[0]; });
  std::vector<std::pair<int, int>> pairs;
  for (size_t oi = 0; oi < order.size(); oi++) {
    const Brush* a = brushes[size_t(order[oi])];
    for (size_t oj = oi + 1; oj < order.size(); oj++) {
      const Brush* b = brushes[size_t(order[oj])];
      if (b->mins[0] > a->maxs[0]) break;
      if (!BoundsTouch(a, b)) continue;
      int i = order[oi], j = order[oj];
      pairs.emplace_back(std::min(i, j), std::max(i, j));
    }
  }
  std::sort(pairs.begin(), pairs.end());
  return pairs;
}

void CullSides(Entity* entity) {
  PrintVerbose("----- CullSides -----\n");
  surfaceState.hiddenFacesCulled = 0;
  surfaceState.coincidentFacesCulled = 0;
  std::vector<Brush*> brushes;
  for (Brush* b = entity->brushes; b; b = b->next) {
    // Bounds of a brush without sides are meaningless; it takes part in no pair.
    if (b->numsides > 0) brushes.push_back(b);
  }
  // The geometry of every pair is judged on the worker threads; the culls
  // are then made in pair order, where the culled flags decide, as one loop
  // over the pairs would make them.
  const std::vector<std::pair<int, int>> pairs = CandidateCullPairs(brushes);
  constexpr int PAIRS_PER_ITEM = 64;
  const int pairCount = static_cast<int>(pairs.size());
  const int items = (pairCount + PAIRS_PER_ITEM - 1) / PAIRS_PER_ITEM;
  std::vector<std::vector<CullVerdict>> verdicts(static_cast<size_t>(items));
  auto judge = [&](int item) {
    const int end = std::min(pairCount, (item + 1) * PAIRS_PER_ITEM);
    for (int k = item * PAIRS_PER_ITEM; k < end; k++) {
      const Brush* b1 = brushes[size_t(pairs[size_t(k)].first)];
      const Brush* b2 = brushes[size_t(pairs[size_t(k)].second)];
      if (!ShareSource(b1, b2)) JudgeBrushPair(k, b1, b2, verdicts[static_cast<size_t>(item)]);
    }
  };
  if (settings.threads > 1 && items > 1) {
    RunWorkItems(items, false, judge);
  } else {
    for (int item = 0; item < items; item++) judge(item);
  }
  for (const std::vector<CullVerdict>& list : verdicts) {
    for (const CullVerdict& v : list) {
      Brush* b1 = brushes[size_t(pairs[size_t(v.pair)].first)];
      Brush* b2 = brushes[size_t(pairs[size_t(v.pair)].second)];
      switch (v.kind) {
        case CullVerdict::HiddenFirst:
          CullHiddenSide(&b1->sides[v.side1]);
          break;
        case CullVerdict::HiddenSecond:
          CullHiddenSide(&b2->sides[v.side1]);
          break;
        case CullVerdict::Coincident:
          CullCoincidentSides(&b1->sides[v.side1], &b2->sides[v.side2]);
          break;
      }
    }
  }
  PrintVerbose("%5i hidden faces culled\n", surfaceState.hiddenFacesCulled);
  PrintVerbose("%5i coincident faces culled\n", surfaceState.coincidentFacesCulled);
}

// ---- clipping into the tree ----

namespace {

void ClipSideIntoTree(Winding* start, BrushSide* side, TreeNode* head) {
  struct Pending {
    Winding* w;
    TreeNode* node;
  };
  static thread_local std::vector<Pending> stack;
  stack.clear();
  stack.push_back({start, head});
  const Vec3& sideNormal = PlaneAt(side->planenum).normal;
  while (!stack.empty()) {
    Pending item = stack.back();
    stack.pop_back();
    WindingPtr w(item.w);
    TreeNode* node = item.node;
    if (node->planenum == -1) {
      if (!node->opaque) {
        WindingPtr hull(side->visibleHull);
        GrowHullByWinding(w.get(), hull, sideNormal);
        side->visibleHull = hull.release();
      }
      continue;
    }
    if (side->planenum == node->planenum) {
      stack.push_back({w.release(), node->children[0]});
      continue;
    }
    if (side->planenum == (node->planenum ^ 1)) {
      stack.push_back({w.release(), node->children[1]});
      continue;
    }
    const Plane& plane = PlaneAt(node->planenum);
    WindingPtr front, back;
    ClipWinding(w.get(), plane.normal, plane.dist, PlaneSideEpsilon, front, back);
    // Front first: the hull grows in the same order as a walk of the tree.
    if (back) stack.push_back({back.release(), node->children[1]});
    if (front) stack.push_back({front.release(), node->children[0]});
  }
}

}  // namespace

void ClipSidesIntoTree(Entity* entity, Tree* tree) {
  CullSides(entity);
  PrintVerbose("----- ClipSidesIntoTree -----\n");
  struct SideOf {
    Brush* brush;
    BrushSide* side;
  };
  std::vector<SideOf> sides;
  for (Brush* b = entity->brushes; b; b = b->next) {
    for (int i = 0; i < b->numsides; i++) {
      BrushSide* side = &b->sides[i];
      if (!side->winding) continue;
      FreeWinding(side->visibleHull);
      side->visibleHull = nullptr;
      sides.push_back({b, side});
    }
  }
  // Each side's hull depends on the tree alone, and its surface's vertices on
  // the hull, so both are made on the worker threads; the surfaces are then
  // made in list order.
  const Vec3 origin(entity->origin[0], entity->origin[1], entity->origin[2]);
  auto polygonOf = [](const BrushSide* side) -> const Winding* {
    const ShaderInfo* si = side->shaderInfo;
    if (!side->visibleHull || !si || (si->surfaceFlags & SURF_NODRAW)) return nullptr;
    return si->autosprite ? side->winding : side->visibleHull;
  };
  constexpr int SIDES_PER_ITEM = 64;
  const int sideCount = static_cast<int>(sides.size());
  const int items = (sideCount + SIDES_PER_ITEM - 1) / SIDES_PER_ITEM;
  std::vector<std::vector<DrawVert>> verts(sides.size());
  std::vector<char> made(sides.size(), 0);
  auto clip = [&](int item) {
    int end = std::min(sideCount, (item + 1) * SIDES_PER_ITEM);
    for (int k = item * SIDES_PER_ITEM; k < end; k++) {
      BrushSide* side = sides[static_cast<size_t>(k)].side;
      ClipSideIntoTree(DuplicateWinding(side->winding).release(), side, tree->headNode);
      // A polygon over the limit is left to the ordered loop, which stops there.
      const Winding* polygon = polygonOf(side);
      if (polygon && !side->culled && polygon->numpoints <= 64) {
        SideSurfaceVerts(side, polygon, origin, verts[static_cast<size_t>(k)]);
        made[static_cast<size_t>(k)] = 1;
      }
    }
  };
  if (settings.threads > 1 && items > 1) {
    RunWorkItems(items, false, clip);
  } else {
    for (int item = 0; item < items; item++) clip(item);
  }

  for (size_t k = 0; k < sides.size(); k++) {
    Brush* b = sides[k].brush;
    BrushSide* side = sides[k].side;
    const Winding* polygon = polygonOf(side);
    if (!polygon) continue;
    ShaderInfo* si = side->shaderInfo;
    if (made[k])
      NewSideSurface(b, side, std::move(verts[k]));
    else
      DrawSurfaceForSide(b, side, polygon, origin);

    if (si->contentsFlags & CONTENTS_FOG) {
      // The back of a fog face, seen from inside the fog. The surface owns
      // the flipped side, since later phases read a surface's side.
      OwnedSidePtr flipped(new BrushSide(*side));
      flipped->planenum = side->planenum ^ 1;
      flipped->winding = nullptr;
      flipped->visibleHull = FlipWinding(polygon).release();
      DrawSurface* back = DrawSurfaceForSide(b, flipped.get(), flipped->visibleHull, origin);
      if (back) back->ownedSide = std::move(flipped);
    }
  }
}

// ---- subdivision ----

namespace {

int TruncatedInt(float value) {
  if (!(value > -2147483520.0f)) return INT_MIN;
  if (!(value < 2147483520.0f)) return INT_MAX;
  return static_cast<int>(value);
}

void SubdivideDrawSurf(const DrawSurface& source, WindingPtr start, float size, const Vec3& origin) {
  if (!start) return;
  struct Pending {
    Winding* w;
    int axis;  // first axis still to test
  };
  std::vector<Pending> stack;
  stack.push_back({start.release(), 0});
  // Read through the index: new surfaces are appended while we work.
  const int sourceIndex = IndexOfDrawSurf(&source);
  while (!stack.empty()) {
    Pending item = stack.back();
    stack.pop_back();
    WindingPtr w(item.w);
    if (w->numpoints < 3) Error("SubdivideDrawSurf: Bad w->numpoints");
    bool split = false;
    for (int axis = item.axis; axis < 3 && !split; axis++) {
      Vec3 mins, maxs;
      BoundsOfWinding(w.get(), mins, maxs);
      int lo = TruncatedInt(std::floor(mins[axis] / size) * size);
      int hi = TruncatedInt(std::ceil(maxs[axis] / size) * size);
      if (static_cast<long long>(hi) - lo <= static_cast<long long>(size)) continue;
      Vec3 normal;
      normal[axis] = -1.0f;
      float dist = -(static_cast<float>(lo) + size);
      WindingPtr front, back;
      ClipWinding(w.get(), normal, dist, PlaneSideEpsilon, front, back);
      if (front && back) {
        // The lower piece (in front of the reversed axis) is subdivided first.
        stack.push_back({back.release(), 0});
        stack.push_back({front.release(), 0});
        split = true;
      } else {
        // A single part moves on to the next axis; testing this one again would never end.
        w = front ? std::move(front) : std::move(back);
      }
    }
    if (split) continue;
    const DrawSurface& src = MapDrawSurf(sourceIndex);
    int fogNum = src.fogNum;
    DrawSurface* ds = DrawSurfaceForSide(src.mapBrush, src.side, w.get(), origin);
    if (ds) ds->fogNum = fogNum;
  }
}

}  // namespace

void SubdivideDrawSurfs(Entity* entity, Tree*) {
  PrintVerbose("----- SubdivideDrawSurfs -----\n");
  Vec3 origin(entity->origin[0], entity->origin[1], entity->origin[2]);
  const int end = NumMapDrawSurfs();
  for (int i = entity->firstDrawSurface; i < end; i++) {
    DrawSurface& ds = MapDrawSurf(i);
    if (!ds.side || !ds.side->shaderInfo) continue;
    const ShaderInfo* si = ds.side->shaderInfo;
    if (ShaderIsSprite(ds.shaderInfo) || ShaderIsSprite(si)) continue;
    if (si->tesssize == 0.0f) continue;
    if (!(si->tesssize >= 1.0f)) {
      auto& warned = surfaceState.tessSizeWarned;
      if (std::find(warned.begin(), warned.end(), si) != warned.end()) continue;
      warned.push_back(si);
      Print("WARNING: shader %s has a tesssize of %g, below 1: its faces are not subdivided\n", si->shaderName,
            static_cast<double>(si->tesssize));
      continue;
    }
    WindingPtr polygon = WindingFromDrawSurface(ds);
    ds.verts.clear();
    SubdivideDrawSurf(ds, std::move(polygon), si->tesssize, origin);
  }
}

void MergeSides(Entity*, Tree*) {
  PrintVerbose("----- MergeSides -----\n");
  PrintVerbose("%5i siderefs\n", 0);
}
