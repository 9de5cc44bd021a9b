/*
 * Cuts the world's draw surfaces by each fog brush and gives the parts inside that fog's number.
 * FogDrawSurfs adds a fog record per brush and tries the surfaces whose boxes meet it:
 * ChopFaceByBrush clips planar faces as windings, ChopPatchByBrush splits control grids through
 * SplitMeshByPlane, and models are marked whole. The inside part takes over the slot of the
 * original surface, while outside parts are appended to the surface table, where later fog brushes
 * find them.
 */
#include "compile/fog.h"

#include <cstring>
#include <utility>
#include <vector>

#include "base/output.h"
#include "common/windings.h"
#include "compile/brushes.h"
#include "compile/planes.h"
#include "compile/patches.h"
#include "compile/surfaces.h"
#include "formats/bspfile.h"
#include "formats/entities.h"
#include "formats/shaders.h"

FogState fogState;

void ResetFog() { fogState = FogState(); }

namespace {

constexpr float FOG_EPSILON = 0.1f;
constexpr int MAX_VISIBLE_SIDE = 6;  // a surface from a later side (a bevel) does not show the fog

Vec3 PositionOf(const DrawVert& v) { return Vec3(v.position[0], v.position[1], v.position[2]); }

// The vertex where row crosses between columns s and s + 1.
DrawVert CrossingVertex(const DrawVert& a, const DrawVert& b, float da, float db) {
  DrawVert out{};
  // The distances da and db come from a pair of which exactly one is negative, so da - db is never
  // 0. With da = 6 and db = -2 the new vertex lies 6 / 8, or three quarters, of the way from a to
  // b.
  auto lerp = [&](float pa, float pb) { return pa + (pb - pa) * da / (da - db); };
  for (int k = 0; k < 3; k++) out.position[k] = lerp(a.position[k], b.position[k]);
  for (int k = 0; k < 2; k++) {
    out.texCoord[k] = lerp(a.texCoord[k], b.texCoord[k]);
    out.lightmapCoord[k] = lerp(a.lightmapCoord[k], b.lightmapCoord[k]);
  }
  Vec3 normal;
  for (int k = 0; k < 3; k++) normal[k] = lerp(a.normal[k], b.normal[k]);
  // A blend of two unit normals is shorter than 1 unless they are equal.
  Vec3Normalise(normal, normal);
  for (int k = 0; k < 3; k++) out.normal[k] = normal[k];
  return out;  // the colour bytes stay 0
}

// Done covers a finished cut and also a refused one, which leaves a and b empty. Only NoCrossing
// makes SplitMeshByPlane try the other direction.
enum class MeshSplit { Done, NoCrossing };

// One pass of SplitMeshByPlane on the mesh as it is oriented.
MeshSplit SplitMeshAlongColumn(const Mesh& mesh, const Vec3& normal, float dist, MeshPtr& a, MeshPtr& b,
                               bool& firstInFront) {
  const int width = mesh.width, height = mesh.height;
  std::vector<float> d(static_cast<size_t>(width) * static_cast<size_t>(height));
  for (size_t k = 0; k < d.size(); k++) d[k] = Vec3Dot(PositionOf(mesh.verts[k]), normal) - dist;
  auto at = [&](int i, int j) { return d[static_cast<size_t>(j) * static_cast<size_t>(width) + static_cast<size_t>(i)]; };
  auto changes = [&](int i, int j) { return (at(i, j) < 0.0f) != (at(i + 1, j) < 0.0f); };

  int s = -1;
  for (int i = 0; i + 1 < width && s < 0; i++) {
    if (changes(i, 0)) s = i;
  }
  if (s < 0) return MeshSplit::NoCrossing;
  // Every row, the first included, must cross between the same two columns only.
  for (int j = 0; j < height; j++) {
    for (int i = 0; i + 1 < width; i++) {
      if (i != s && changes(i, j)) {
        Print("multiple crossing points for patch -- can't clip\n");
        return MeshSplit::Done;
      }
    }
    if (!changes(s, j)) {
      Print("differing crossing points for patch -- can't clip\n");
      return MeshSplit::Done;
    }
  }

  // Piece a gets columns 0 to s and the crossing, piece b the crossing and the rest. Patch grids
  // have odd dimensions, so an even width is made odd by storing the crossing twice: with width 5
  // and s = 1, a has 3 columns and b has 4, raised to 5.
  int widthA = s + 2, widthB = width - s;
  const bool repeatA = widthA % 2 == 0, repeatB = widthB % 2 == 0;
  if (repeatA) widthA++;
  if (repeatB) widthB++;
  if (widthA > MAX_PATCH_SIZE || widthB > MAX_PATCH_SIZE) Error("MAX_PATCH_SIZE after split");
  a = NewMesh(widthA, height);
  b = NewMesh(widthB, height);
  for (int j = 0; j < height; j++) {
    const DrawVert* row = &mesh.verts[static_cast<size_t>(j) * static_cast<size_t>(width)];
    DrawVert* rowA = &a->verts[static_cast<size_t>(j) * static_cast<size_t>(widthA)];
    DrawVert* rowB = &b->verts[static_cast<size_t>(j) * static_cast<size_t>(widthB)];
    const DrawVert mid = CrossingVertex(row[s], row[s + 1], at(s, j), at(s + 1, j));
    int ia = 0, ib = 0;
    for (int i = 0; i <= s; i++) rowA[ia++] = row[i];
    rowA[ia++] = mid;
    if (repeatA) rowA[ia++] = mid;
    rowB[ib++] = mid;
    if (repeatB) rowB[ib++] = mid;
    for (int i = s + 1; i < width; i++) rowB[ib++] = row[i];
  }
  // The same test that found the crossing: a first point on the plane is in front.
  firstInFront = !(at(0, 0) < 0.0f);
  return MeshSplit::Done;
}

// The side of brush that made the surface, or -1 for another brush's or a copy of one.
int SideIndexOf(const DrawSurface& ds, const Brush* brush) {
  if (ds.mapBrush != brush || !ds.side) return -1;
  for (int i = 0; i < brush->numsides; i++) {
    if (&brush->sides[i] == ds.side) return i;
  }
  return -1;
}

// Compares bounding boxes only, and boxes that just touch count as meeting. The chop functions
// test faces and patches further against planes, but for models this is the whole test.
bool TouchesBrush(const DrawSurface& ds, const Brush* brush) {
  Vec3 mins, maxs;
  ResetBounds(mins, maxs);
  for (const DrawVert& v : ds.verts) ExtendBounds(PositionOf(v), mins, maxs);
  for (int k = 0; k < 3; k++) {
    if (mins[k] > brush->maxs[k] || maxs[k] < brush->mins[k]) return false;
  }
  return true;
}

}  // namespace

void SplitMeshByPlane(MeshPtr mesh, const Vec3& normal, float dist, MeshPtr& front, MeshPtr& back) {
  front.reset();
  back.reset();
  const int count = mesh->width * mesh->height;
  bool anyFront = false, anyBack = false;
  for (int k = 0; k < count; k++) {
    const float d = Vec3Dot(PositionOf(mesh->verts[k]), normal) - dist;
    if (d > FOG_EPSILON) anyFront = true;
    if (d < -FOG_EPSILON) anyBack = true;
  }
  // A mesh that lies entirely within the epsilon of the plane sets neither flag and goes to back,
  // which ChopPatchByBrush takes as inside.
  if (!anyFront) {
    back = std::move(mesh);
    return;
  }
  if (!anyBack) {
    front = std::move(mesh);
    return;
  }

  MeshPtr a, b;
  bool firstInFront = true;
  MeshSplit result = SplitMeshAlongColumn(*mesh, normal, dist, a, b, firstInFront);
  if (result == MeshSplit::NoCrossing) {
    // Rows that never cross: try the columns, turned into rows.
    MeshPtr turned = TransposeMesh(CopyMesh(*mesh));
    InvertMesh(*turned);
    result = SplitMeshAlongColumn(*turned, normal, dist, a, b, firstInFront);
    if (result == MeshSplit::NoCrossing) PrintVerbose("No crossing points in patch\n");
  }
  // No cut was made: either some row crossed in the wrong place, or no crossing was found in
  // either direction, as can happen when only inner points of the grid lie behind the plane.
  if (!a) {
    front = std::move(mesh);
    return;
  }
  front = firstInFront ? std::move(a) : std::move(b);
  back = firstInFront ? std::move(b) : std::move(a);
}

bool ChopFaceByBrush(DrawSurface& ds, const Brush* brush) {
  // Only a brush face can be cut into new faces of its side.
  if (!ds.side || !ds.mapBrush) return false;
  WindingPtr w = WindingFromDrawSurface(ds);
  std::vector<WindingPtr> outside;
  const int planenum = ds.side->planenum;
  for (int i = 0; i < brush->numsides; i++) {
    const BrushSide& side = brush->sides[i];
    if (planenum == side.planenum) return false;  // on the fog's surface: seen from outside
    // A face on this plane but facing the other way already lies on the brush's boundary, so this
    // side has nothing to cut.
    if (planenum == (side.planenum ^ 1)) continue;
    const Plane& plane = PlaneAt(side.planenum);
    WindingPtr front, back;
    ClipWinding(w.get(), plane.normal, plane.dist, FOG_EPSILON, front, back);
    // The sides face outwards, so the inside is what lies behind all of them. With nothing behind
    // this one the face is outside; the pieces collected so far are dropped and ds stays as it
    // was.
    if (!back) return false;
    if (front) {
      if (outside.size() >= static_cast<size_t>(MAX_FOG_PIECES)) Error("MAX_BRUSH_SIDES");
      outside.push_back(std::move(front));
    }
    w = std::move(back);
  }

  // The outside pieces first, then the inside one, which takes the slot of ds.
  fogState.polygonFragments += static_cast<int>(outside.size());
  const Vec3 origin(0.0f, 0.0f, 0.0f);
  for (const WindingPtr& piece : outside) {
    DrawSurface* out = DrawSurfaceForSide(ds.mapBrush, ds.side, piece.get(), origin);
    if (out) out->fogNum = ds.fogNum;  // an earlier, overlapping fog
  }
  DrawSurface* inside = DrawSurfaceForSide(ds.mapBrush, ds.side, w.get(), origin);
  if (!inside) return false;
  // The move assignment below would overwrite ds.ownedSide and release a side still in use, so
  // ownership is taken out first and put back afterwards.
  OwnedSidePtr ownedSide = std::move(ds.ownedSide);  // the side the pieces point at
  ds = std::move(*inside);
  ds.ownedSide = std::move(ownedSide);
  // Removes the slot that inside was moved out of. It has to be the last one, so no surface may be
  // allocated between making inside and this line.
  surfaceState.surfaces.pop_back();
  return true;
}

bool ChopPatchByBrush(DrawSurface& ds, const Brush* brush) {
  const int width = ds.patchWidth, height = ds.patchHeight;
  // The vertex count must match the grid for the copy below, and sides 4 and 5 must exist.
  if (width < 1 || height < 1 || ds.verts.size() != static_cast<size_t>(width) * static_cast<size_t>(height) ||
      brush->numsides < 6)
    return false;
  MeshPtr m = NewMesh(width, height);
  std::memcpy(static_cast<void*>(m->verts), ds.verts.data(), sizeof(DrawVert) * ds.verts.size());

  std::vector<MeshPtr> outside;
  for (int i = 4; i <= 5; i++) {  // the bottom and top planes
    const Plane& plane = PlaneAt(brush->sides[i].planenum);
    MeshPtr front, back;
    // The call consumes m, so the back part becomes the mesh for the next plane. Nothing in ds is
    // written until both planes have left something behind them.
    SplitMeshByPlane(std::move(m), plane.normal, plane.dist, front, back);
    if (!back) return false;
    if (front) {
      if (outside.size() >= static_cast<size_t>(MAX_FOG_PIECES)) Error("MAX_BRUSH_SIDES");
      outside.push_back(std::move(front));
    }
    m = std::move(back);
  }

  fogState.patchFragments += static_cast<int>(outside.size());
  for (MeshPtr& piece : outside) {
    DrawSurface& out = DrawSurfaceForMesh(*piece, ds.lightmapScale);
    out.shaderInfo = ds.shaderInfo;
    out.fogNum = ds.fogNum;
    out.lightmapVecs[0] = ds.lightmapVecs[0];  // the level-of-detail bounds of its group
    out.lightmapVecs[1] = ds.lightmapVecs[1];
    piece.reset();
  }
  // Both dimensions are read back, because a cut can change the width and a transposed one
  // exchanges the two.
  ds.patchWidth = m->width;
  ds.patchHeight = m->height;
  ds.verts.assign(m->verts, m->verts + static_cast<size_t>(m->width) * static_cast<size_t>(m->height));
  return true;
}

void FogDrawSurfs() {
  PrintVerbose("----- FogDrawsurfs -----\n");
  ResetFog();
  for (Brush* b = entityTable.entities[0].brushes; b; b = b->next) {
    if (!(b->contentFlags & CONTENTS_FOG)) continue;
    if (bsp.numFogs >= MAX_MAP_FOGS) Error("MAX_MAP_FOGS");
    const int fogNum = bsp.numFogs++;
    BspFog& fog = bsp.fogs[fogNum];
    std::memset(&fog, 0, sizeof(fog));
    fog.brushIndex = b->outputNumber;
    fog.sideIndex = -1;
    const ShaderInfo* fogShader = nullptr;
    for (int i = 0; i < b->numsides && !fogShader; i++) {
      const ShaderInfo* si = b->sides[i].shaderInfo;
      if (si && (si->contentsFlags & CONTENTS_FOG)) fogShader = si;
    }
    // The record keeps its number, with a side of -1, but no surface is assigned to it.
    if (!fogShader) continue;
    std::strncpy(fog.shaderName, fogShader->shaderName, sizeof(fog.shaderName));

    // Fixed before the loop, so pieces cut off by this brush are not tested against it again; the
    // next fog brush counts afresh and includes them.
    const int count = NumMapDrawSurfs();
    for (int s = 0; s < count; s++) {
      DrawSurface& ds = MapDrawSurf(s);
      if (!TouchesBrush(ds, b)) continue;
      const int sideIndex = SideIndexOf(ds, b);
      if (sideIndex >= 0 && sideIndex <= MAX_VISIBLE_SIDE) {
        if (fog.sideIndex != -1) FeedbackSelect("fog brush has multiple visible sides", 0, b->brushNum, false);
        fog.sideIndex = sideIndex;
      }
      bool fogged;
      if (ds.miscModel)
        fogged = true;
      else if (ds.patch)
        fogged = ChopPatchByBrush(ds, b);
      else
        fogged = ChopFaceByBrush(ds, b);
      if (fogged) {
        // Where fogs overlap, the later brush wins, since it overwrites the number set before.
        ds.fogNum = fogNum;
        fogState.foggedSurfaces++;
      }
    }
  }
  PrintVerbose("%5i fogs\n", bsp.numFogs);
  PrintVerbose("%5i fog polygon fragments\n", fogState.polygonFragments);
  PrintVerbose("%5i fog patch fragments\n", fogState.patchFragments);
  PrintVerbose("%5i fogged drawsurfs\n", fogState.foggedSurfaces);
}
