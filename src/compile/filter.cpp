/*
 * Finds the open tree leaves that an entity's draw surfaces reach, and writes the surfaces with
 * their vertices and indexes into the bsp lumps. FilterDrawsurfsIntoTree drives it: planar faces
 * are walked first, possibly on several threads, then one loop in surface order links references
 * to the leaves and emits each surface. The output number ties the two together: it is
 * bsp.numDrawSurfaces read just before the emit call, which then takes that slot. Patches, models
 * and flares are walked inside that loop, because their walks change the leaf lists directly.
 */
#include "compile/filter.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include "base/output.h"
#include "base/settings.h"
#include "base/threads.h"
#include "common/windings.h"
#include "compile/bigpolygon.h"
#include "compile/emission.h"
#include "compile/planes.h"
#include "compile/surfaces.h"
#include "compile/tree.h"
#include "formats/bspfile.h"
#include "formats/entities.h"
#include "formats/mesh.h"
#include "formats/shaders.h"

FilterState filterState;

void ResetFilter() { filterState = FilterState(); }

namespace {

Vec3 PositionOf(const DrawVert& v) { return Vec3(v.position[0], v.position[1], v.position[2]); }

// The new reference becomes the head of the leaf's list. Nothing here looks for duplicates: walks
// that want one reference per leaf ask LeafHolds first, while planar faces add one for each
// arrival.
void AddReference(TreeNode* leaf, int outputNumber) {
  leaf->drawSurfRefs = new DrawSurfRef{leaf->drawSurfRefs, outputNumber};
}

// References for one surface are pushed while no other surface is filtered,
// so a leaf that already holds this surface has it at the head of its list.
bool LeafHolds(const TreeNode* leaf, int outputNumber) {
  return leaf->drawSurfRefs && leaf->drawSurfRefs->outputNumber == outputNumber;
}

// The entry owns w although the pointer is raw: it is filled by release() and taken back into a
// WindingPtr when popped, so each winding is freed once.
struct PendingWinding {
  Winding* w;
  TreeNode* node;
};

// ClipWinding makes room for four more points than it is given.
bool TooBigForWindingSplit(int points) { return points + 4 >= MAX_POINTS_ON_WINDING; }

// The planar-face walk for a face with more points than a winding split
// takes (T-junction fixing adds points along edges); the same splits and order.
// Calls reach(leaf) for every open leaf it arrives at.
template <typename Reach>
void WalkBigFace(BigPolygon start, int planenum, TreeNode* head, Reach&& reach) {
  struct Pending {
    BigPolygon polygon;
    TreeNode* node;
  };
  std::vector<Pending> stack;
  stack.push_back({std::move(start), head});
  while (!stack.empty()) {
    // Moved out before pop_back, because the pushes below may reallocate the vector and would
    // leave a reference into it dangling.
    Pending item = std::move(stack.back());
    stack.pop_back();
    TreeNode* node = item.node;
    if (node->planenum == -1) {
      if (!node->opaque) reach(node);
      continue;
    }
    if (planenum == node->planenum) {
      stack.push_back({std::move(item.polygon), node->children[0]});
      continue;
    }
    // Opposite planes have numbers that differ in the lowest bit, such as 6 and 7. A face on the
    // node's own plane goes whole to the front child and one on the opposite plane whole to the
    // back child, since a split there would have to sort points that all lie on the plane.
    if (planenum == (node->planenum ^ 1)) {
      stack.push_back({std::move(item.polygon), node->children[1]});
      continue;
    }
    const Plane& plane = PlaneAt(node->planenum);
    std::optional<BigPolygon> front, back;
    ClipPolygon(item.polygon, plane.normal, plane.dist, PlaneSideEpsilon, front, back);
    // The back piece is pushed first so that the front one is popped first and its whole subtree
    // is visited before the back. WalkWinding pushes in the same order, and the two have to stay
    // in step.
    if (back) stack.push_back({std::move(*back), node->children[1]});
    if (front) stack.push_back({std::move(*front), node->children[0]});
  }
}

// Pushes a polygon down the tree and calls reach(leaf) for every open leaf it
// arrives at, in the order of arrival. A planar face (planenum set) follows
// its own plane whole down the side it faces; any other polygon (planenum -1)
// is split by every node plane.
template <typename Reach>
void WalkWinding(WindingPtr start, int planenum, TreeNode* head, Reach&& reach) {
  // Each thread has its own stack for each Reach type, so workers can walk at the same time. The
  // reach callback must not start another walk with the same type, as that would clear the stack
  // in use.
  static thread_local std::vector<PendingWinding> stack;
  stack.clear();
  stack.push_back({start.release(), head});
  const bool planar = planenum >= 0;
  while (!stack.empty()) {
    PendingWinding item = stack.back();
    stack.pop_back();
    // Ownership returns to w here, so every continue below frees the winding unless release() has
    // handed it on.
    WindingPtr w(item.w);
    TreeNode* node = item.node;
    if (node->planenum == -1) {
      if (!node->opaque) reach(node);
      continue;
    }
    if (planar && planenum == node->planenum) {
      stack.push_back({w.release(), node->children[0]});
      continue;
    }
    if (planar && planenum == (node->planenum ^ 1)) {
      stack.push_back({w.release(), node->children[1]});
      continue;
    }
    if (planar && TooBigForWindingSplit(w->numpoints)) {
      // This branch stays with BigPolygon down to its leaves. The call finishes the subtree under
      // node before the next entry is popped, so leaves arrive in the same order as if the winding
      // had been split here.
      WalkBigFace(PolygonFromWinding(*w), planenum, node, reach);
      continue;
    }
    const Plane& plane = PlaneAt(node->planenum);
    WindingPtr front, back;
    ClipWinding(w.get(), plane.normal, plane.dist, PlaneSideEpsilon, front, back);
    if (back) stack.push_back({back.release(), node->children[1]});
    if (front) stack.push_back({front.release(), node->children[0]});
  }
}

// Any polygon but a planar face references each leaf once.
int FilterPolygonIntoTree(WindingPtr start, TreeNode* head, int outputNumber) {
  int refs = 0;
  WalkWinding(std::move(start), -1, head, [&](TreeNode* leaf) {
    // A surface sends many polygons and points down with one number. Only new references are
    // counted, so a triangle whose leaves were all marked by earlier ones returns 0.
    if (LeafHolds(leaf, outputNumber)) return;
    AddReference(leaf, outputNumber);
    refs++;
  });
  return refs;
}

// The leaves a planar face reaches, in the order it reaches them; a face may
// reach a leaf more than once.
void PlanarFaceLeaves(const DrawSurface& ds, TreeNode* head, std::vector<TreeNode*>& leaves) {
  // Without a side the surface's own planeNum decides; if that is negative, WalkWinding splits the
  // face at every node plane. The leaves are appended and the vector is not cleared, as one vector
  // serves a run of surfaces.
  const int planenum = ds.side ? ds.side->planenum : ds.planeNum;
  auto reach = [&](TreeNode* leaf) { leaves.push_back(leaf); };
  if (TooBigForWindingSplit(ds.numVerts()))
    WalkBigFace(PolygonFromDrawSurface(ds), planenum, head, reach);
  else
    WalkWinding(WindingFromDrawSurface(ds), planenum, head, reach);
}

int FilterPointIntoTree(const Vec3& point, TreeNode* head, int outputNumber) {
  static thread_local std::vector<TreeNode*> stack;
  stack.clear();
  stack.push_back(head);
  int refs = 0;
  while (!stack.empty()) {
    TreeNode* node = stack.back();
    stack.pop_back();
    if (node->planenum == -1) {
      if (!node->opaque && !LeafHolds(node, outputNumber)) {
        AddReference(node, outputNumber);
        refs++;
      }
      continue;
    }
    const Plane& plane = PlaneAt(node->planenum);
    float d = Vec3Dot(point, plane.normal) - plane.dist;
    // A point within 0.1 of the plane goes down both sides, so a vertex on a leaf boundary counts
    // for the leaves on either side: d = 0.05 follows both children, d = 0.5 only the front one.
    if (d <= 0.1f) stack.push_back(node->children[1]);
    if (d >= -0.1f) stack.push_back(node->children[0]);
  }
  return refs;
}

int FilterTriangleSoupIntoTree(const DrawSurface& ds, TreeNode* head, int outputNumber) {
  int refs = 0;
  const int n = static_cast<int>(ds.indexes.size());
  const int verts = ds.numVerts();
  // Every run of three entries, not only those at multiples of three.
  for (int i = 0; i + 2 < n; i++) {
    // Six indexes give the four runs 0-2, 1-3, 2-4 and 3-5. A run with an index outside the vertex
    // array is skipped whole, and the loop carries on with the next.
    WindingPtr w = AllocWinding(3);
    bool valid = true;
    for (int k = 0; k < 3; k++) {
      int index = ds.indexes[static_cast<size_t>(i + k)];
      if (index < 0 || index >= verts) {
        valid = false;
        break;
      }
      AddPointToWinding(w.get(), PositionOf(ds.verts[static_cast<size_t>(index)]));
    }
    if (valid) refs += FilterPolygonIntoTree(std::move(w), head, outputNumber);
  }
  // The vertices go down as points too, which also covers those that no index names.
  for (const DrawVert& v : ds.verts) refs += FilterPointIntoTree(PositionOf(v), head, outputNumber);
  return refs;
}

// The patch as a mesh fine enough to find every leaf its curve passes through.
int FilterPatchIntoTree(const DrawSurface& ds, TreeNode* head, int outputNumber) {
  MeshPtr control = MeshForControlGrid(ds.patchWidth, ds.patchHeight, ds.verts.data(), ds.numVerts());
  MeshPtr mesh = SubdivideMesh(*control, 8.0f, 32.0f, nullptr);
  const int width = mesh->width;
  auto point = [&](int i, int j) { return PositionOf(mesh->verts[j * width + i]); };
  int refs = 0;
  for (int j = 0; j + 1 < mesh->height; j++) {
    for (int i = 0; i + 1 < width; i++) {
      // Each cell is cut along the diagonal from (i + 1, j) to (i, j + 1), because its four
      // corners need not lie in one plane while three points always do. A mesh of 3 by 3 points
      // sends down eight triangles and then its nine points.
      const Vec3 triangles[2][3] = {{point(i, j), point(i + 1, j), point(i, j + 1)},
                                    {point(i + 1, j), point(i + 1, j + 1), point(i, j + 1)}};
      for (const auto& triangle : triangles)
        refs += FilterPolygonIntoTree(WindingFromPoints(triangle, 3), head, outputNumber);
    }
  }
  for (int v = 0; v < width * mesh->height; v++)
    refs += FilterPointIntoTree(PositionOf(mesh->verts[v]), head, outputNumber);
  return refs;
}

// Advances the surface count, so the number used for the references must be read before this call.
// The record is zeroed, and fields that an emit function leaves alone stay 0.
BspDrawSurface& NewOutputSurface() {
  if (bsp.numDrawSurfaces >= MAX_MAP_DRAW_SURFS) Error("MAX_MAP_DRAW_SURFS");
  // The compile run allocates the whole lump once; tests may start without it.
  if (!bsp.drawSurfaces) ResetDrawSurfaces();
  BspDrawSurface& out = bsp.drawSurfaces[bsp.numDrawSurfaces++];
  std::memset(&out, 0, sizeof(out));
  return out;
}

// Must run before the surface's vertices are appended, because vertStart is the vertex count at
// this moment. The caller then has to append exactly ds.verts to match vertCount.
void FillCommonFields(const DrawSurface& ds, BspDrawSurface& out, int kind) {
  out.shaderIndex = EmitShader(ds.shaderInfo ? ds.shaderInfo->shaderName : nullptr);
  out.fogIndex = ds.fogNum;
  out.kind = kind;
  out.vertStart = bsp.numDrawVerts;
  out.vertCount = ds.numVerts();
  out.lmIndex = ds.lightmapNum;
  out.lmLeft = ds.lightmapX;
  out.lmTop = ds.lightmapY;
  out.lmWidth = PackLightmapWidth(ds.lightmapWidth, ds.sampleSize);
  out.lmHeight = ds.lightmapHeight;
  for (int i = 0; i < 3; i++) {
    out.lmOrigin[i] = ds.lightmapOrigin[i];
    for (int j = 0; j < 3; j++) out.lmVectors[i][j] = ds.lightmapVecs[i][j];
  }
}

// The address of the new vertex is taken only after IncDrawVerts, which may move the buffer. Red,
// green and blue become 255 for every surface; alpha survives only with keepAlpha, which triangle
// surfaces ask for.
void AppendVertex(const DrawVert& v, bool keepAlpha) {
  IncDrawVerts();
  DrawVert& out = bsp.drawVerts[bsp.numDrawVerts - 1];
  out = v;
  out.color[0] = out.color[1] = out.color[2] = 255;
  if (!keepAlpha) out.color[3] = 255;
}

void AppendIndex(int32_t index) {
  if (bsp.numDrawIndexes >= MAX_MAP_DRAW_INDEXES) Error("MAX_MAP_DRAW_INDEXES");
  bsp.drawIndexes[bsp.numDrawIndexes++] = index;
}

void EmitPlanarSurface(const DrawSurface& ds) {
  BspDrawSurface& out = NewOutputSurface();
  FillCommonFields(ds, out, KIND_PLANAR);
  for (const DrawVert& v : ds.verts) AppendVertex(v, false);
  // Reads the vertices back from the lump, so it has to follow the appends. A fan adds one more
  // vertex, which must land right behind them.
  EmitPlanarIndexes(out);
}

void EmitPatchSurface(const DrawSurface& ds) {
  BspDrawSurface& out = NewOutputSurface();
  FillCommonFields(ds, out, KIND_PATCH);
  out.patchColumns = ds.patchWidth;
  out.patchRows = ds.patchHeight;
  for (const DrawVert& v : ds.verts) AppendVertex(v, false);
  out.indexStart = bsp.numDrawIndexes;
  if (ds.planeNum != -1) {
    // A flat patch carries its two lightmap vectors in these six words.
    for (int32_t word : ds.planarPatchIndexes) AppendIndex(word);
  } else {
    for (int index : ds.indexes) AppendIndex(index);
  }
  out.indexCount = bsp.numDrawIndexes - out.indexStart;
}

void EmitTriangleSurface(const DrawSurface& ds) {
  BspDrawSurface& out = NewOutputSurface();
  FillCommonFields(ds, out, KIND_TRIANGLES);
  // Replaces the packed width from FillCommonFields with the plain one.
  out.lmWidth = ds.lightmapWidth;
  out.patchColumns = ds.patchWidth;
  out.patchRows = ds.patchHeight;
  for (const DrawVert& v : ds.verts) AppendVertex(v, true);
  out.indexStart = bsp.numDrawIndexes;
  for (int index : ds.indexes) AppendIndex(index);
  out.indexCount = bsp.numDrawIndexes - out.indexStart;
}

void EmitFlareSurface(const DrawSurface& ds) {
  BspDrawSurface& out = NewOutputSurface();
  out.shaderIndex = EmitShader(ds.shaderInfo ? ds.shaderInfo->shaderName : nullptr);
  out.fogIndex = ds.fogNum;
  out.kind = KIND_FLARE;
  // A flare has no vertices or indexes. Its position travels in lmOrigin, its colour in vector 0
  // and its normal in vector 2, as CreateFlareSurface stored them.
  for (int i = 0; i < 3; i++) {
    out.lmOrigin[i] = ds.lightmapOrigin[i];
    out.lmVectors[0][i] = ds.lightmapVecs[0][i];
    out.lmVectors[2][i] = ds.lightmapVecs[2][i];
  }
}

}  // namespace

DrawSurface& CreateFlareSurface(const DrawSurface& face) {
  // The pointer is used without a null test, so the caller must have checked it, as
  // FilterDrawsurfsIntoTree does along with the flare name.
  ShaderInfo* faceShader = face.shaderInfo;
  Vec3 normal = face.lightmapVecs[2];
  Vec3 centre;
  for (const DrawVert& v : face.verts) Vec3Add(centre, PositionOf(v), centre);
  if (face.numVerts() > 0) Vec3Scale(centre, 1.0f / static_cast<float>(face.numVerts()), centre);
  Vec3 colour = faceShader->color;
  ShaderInfo* flareShader = FindShaderInfo(faceShader->flare);

  DrawSurface& flare = AllocDrawSurface();  // the table never moves: face stays valid
  flare.shaderInfo = flareShader;
  // A flare has no vertices; this mark keeps FilterDrawsurfsIntoTree from skipping it as an empty
  // surface.
  flare.flare = 1;
  flare.fogNum = face.fogNum;
  flare.lightmapVecs[2] = normal;
  // Two units off the face puts the point clearly in front of its plane; within 0.1 of that plane
  // FilterPointIntoTree would send it down both sides.
  Vec3AddScaled(centre, 2.0f, normal, flare.lightmapOrigin);
  flare.lightmapVecs[0] = colour;
  return flare;
}

bool StripPolygon(int n, const Vec3* positions, std::vector<int>& corners) {
  // The largest n that passes is 343: its 341 triangles take 1023 indexes, and one corner more
  // would need 1026.
  if ((n - 2) * 3 > MAX_INDICES) Error("MAX_INDICES exceeded for surface");
  if (n < 3) return true;
  const int wanted = n - 2;
  const size_t start = corners.size();
  auto wide = [positions](int a, int b, int c) {
    Vec3 ab, ac, cross;
    Vec3Sub(positions[b], positions[a], ab);
    Vec3Sub(positions[c], positions[a], ac);
    Vec3Cross(ab, ac, cross);
    // The length of the cross product is twice the triangle's area, so triangles of less than 5
    // square units are rejected.
    return Vec3Length(cross) >= 10.0f;
  };
  for (int r = 0; r < n; r++) {
    // Drops what a failed rotation appended, but keeps the entries the caller already had in
    // corners.
    corners.resize(start);
    int made = 0;
    bool ok = true;
    for (int j = 0; ok && made < wanted; j++) {
      // The strip zigzags inwards from both ends of the corner list: a and c step down while b and
      // d step up. For n = 5 and r = 0 it gives (4, 0, 3), (3, 0, 1) and then, with j = 1, (3, 1,
      // 2). Adding n keeps the left side of % from going negative.
      const int a = (n + r - j - 1) % n, b = (j + r) % n, c = (n - 2 + r - j) % n;
      ok = wide(a, b, c);
      if (!ok) break;
      corners.insert(corners.end(), {a, b, c});
      if (++made == wanted) break;
      const int d = (j + r + 1) % n;
      ok = wide(c, b, d);
      if (!ok) break;
      corners.insert(corners.end(), {c, b, d});
      made++;
    }
    if (ok) return true;
  }
  corners.resize(start);
  return false;
}

void EmitPlanarIndexes(BspDrawSurface& out) {
  const int n = out.vertCount;
  out.indexStart = bsp.numDrawIndexes;
  out.indexCount = 0;
  // Emptied and degenerate faces have no triangles.
  if (n < 3) return;
  if ((n - 2) * 3 > MAX_INDICES) Error("MAX_INDICES exceeded for surface");
  const DrawVert* verts = bsp.drawVerts + out.vertStart;
  // Holds the largest face that passes the test above: 1024 / 3 + 2 is 343.
  Vec3 positions[MAX_INDICES / 3 + 2];
  for (int i = 0; i < n; i++) positions[i] = PositionOf(verts[i]);
  static thread_local std::vector<int> corners;
  corners.clear();
  if (StripPolygon(n, positions, corners)) {
    filterState.stripFaces++;
    const int count = static_cast<int>(corners.size());
    if (bsp.numDrawIndexes + count > MAX_MAP_DRAW_INDEXES) Error("MAX_MAP_DRAW_INDEXES");
    // Corner numbers count from the face's vertStart, not from the start of the lump.
    for (int corner : corners) bsp.drawIndexes[bsp.numDrawIndexes++] = corner;
    out.indexCount = count;
    return;
  }

  // No rotation avoids thin triangles: fan around the average vertex.
  filterState.fanFaces++;
  DrawVert centre{};
  int colourSums[4] = {};
  float position[3] = {0, 0, 0}, st[2] = {0, 0}, lm[2] = {0, 0};
  for (int i = 0; i < n; i++) {
    const DrawVert& v = verts[i];
    for (int j = 0; j < 3; j++) position[j] += v.position[j];
    for (int j = 0; j < 4; j++) colourSums[j] += v.color[j];
    for (int j = 0; j < 2; j++) {
      st[j] += v.texCoord[j];
      lm[j] += v.lightmapCoord[j];
    }
  }
  const float inverse = 1.0f / static_cast<float>(n);
  for (int j = 0; j < 3; j++) centre.position[j] = position[j] * inverse;
  for (int j = 0; j < 2; j++) {
    centre.texCoord[j] = st[j] * inverse;
    centre.lightmapCoord[j] = lm[j] * inverse;
  }
  // Integer division rounds down: 255 and 254 average to 254.
  for (int j = 0; j < 4; j++) centre.color[j] = static_cast<uint8_t>(colourSums[j] / n);
  for (int j = 0; j < 3; j++) centre.normal[j] = verts[0].normal[j];
  IncDrawVerts();  // may move the buffer: verts is not used after this
  bsp.drawVerts[bsp.numDrawVerts - 1] = centre;
  if (bsp.numDrawIndexes + 3 * n > MAX_MAP_DRAW_INDEXES) Error("MAX_MAP_DRAWINDEXES");
  for (int i = 0; i < n; i++) {
    // The centre has number n because it sits right behind the n corners, which holds only while
    // this face's vertices are the last in the lump. A square gives (4, 0, 1), (4, 1, 2), (4, 2,
    // 3) and (4, 3, 0), where the modulo closes the ring.
    bsp.drawIndexes[bsp.numDrawIndexes++] = n;
    bsp.drawIndexes[bsp.numDrawIndexes++] = i;
    bsp.drawIndexes[bsp.numDrawIndexes++] = (i + 1) % n;
  }
  out.indexCount = 3 * n;
  out.vertCount = n + 1;
}

void FilterDrawsurfsIntoTree(Entity* entity, Tree* tree) {
  PrintVerbose("----- FilterDrawsurfsIntoTree -----\n");
  filterState = FilterState();
  int emitted = 0;
  int references = 0;

  // A planar face's walk reads only the tree and the face, and is most of the
  // phase: the walks run on the worker threads, and the references are added
  // below in surface order, as a single walk would add them.
  const int first = entity->firstDrawSurface;
  const int planarEnd = NumMapDrawSurfs();
  // Has to accept the same surfaces as the last else branch of the emitting loop, which relies on
  // the leaves collected here and does not walk again.
  auto isPlanar = [](const DrawSurface& ds) {
    return !(ds.numVerts() == 0 && !ds.flare) && !ds.miscModel && !ds.patch && !ds.flare;
  };
  constexpr int SURFACES_PER_ITEM = 64;
  const int surfaceCount = planarEnd > first ? planarEnd - first : 0;
  // Rounds up: 130 surfaces make 3 items, the last with 2 surfaces.
  const int items = (surfaceCount + SURFACES_PER_ITEM - 1) / SURFACES_PER_ITEM;
  struct ItemLeaves {
    std::vector<TreeNode*> leaves;
    std::vector<int> ends;  // per surface of the item: the end of its leaves
  };
  std::vector<ItemLeaves> itemLeaves(static_cast<size_t>(items));
  auto walk = [&](int item) {
    // Each item writes only its own element of a vector sized beforehand, so the threads need no
    // lock.
    ItemLeaves& out = itemLeaves[static_cast<size_t>(item)];
    const int end = std::min(planarEnd, first + (item + 1) * SURFACES_PER_ITEM);
    for (int i = first + item * SURFACES_PER_ITEM; i < end; i++) {
      const DrawSurface& ds = MapDrawSurf(i);
      if (isPlanar(ds)) PlanarFaceLeaves(ds, tree->headNode, out.leaves);
      // Pushed for surfaces that were not walked too, as an empty range, so that ends can be
      // indexed by a surface's place in its item.
      out.ends.push_back(static_cast<int>(out.leaves.size()));
    }
  };
  if (settings.threads > 1 && items > 1) {
    RunWorkItems(items, false, walk);
  } else {
    for (int item = 0; item < items; item++) walk(item);
  }

  // The count is read again on every step: flares made here are handled too.
  for (int i = entity->firstDrawSurface; i < NumMapDrawSurfs(); i++) {
    DrawSurface& ds = MapDrawSurf(i);
    if (ds.numVerts() == 0 && !ds.flare) continue;
    // A surface that is skipped, such as a flare with flares switched off, uses up no number.
    const int outputNumber = bsp.numDrawSurfaces;
    int refs = 0;
    if (ds.miscModel) {
      refs = FilterTriangleSoupIntoTree(ds, tree->headNode, outputNumber);
      EmitTriangleSurface(ds);
    } else if (ds.patch) {
      refs = FilterPatchIntoTree(ds, tree->headNode, outputNumber);
      EmitPatchSurface(ds);
    } else if (ds.flare) {
      if (!settings.flares) continue;
      refs = FilterPointIntoTree(ds.lightmapOrigin, tree->headNode, outputNumber);
      EmitFlareSurface(ds);
    } else {
      if (i >= planarEnd) Error("FilterDrawsurfsIntoTree: a planar surface made during the phase");
      // With first = 10, surface 140 has k = 130, which is item 2 and index 2, so its leaves run
      // from ends[1] up to ends[2].
      const int k = i - first;
      const ItemLeaves& walked = itemLeaves[static_cast<size_t>(k / SURFACES_PER_ITEM)];
      const int index = k % SURFACES_PER_ITEM;
      const int begin = index == 0 ? 0 : walked.ends[static_cast<size_t>(index - 1)];
      const int end = walked.ends[static_cast<size_t>(index)];
      for (int r = begin; r < end; r++) AddReference(walked.leaves[static_cast<size_t>(r)], outputNumber);
      refs = end - begin;
      if (ds.shaderInfo && ds.shaderInfo->flare[0]) CreateFlareSurface(ds);
      EmitPlanarSurface(MapDrawSurf(i));
    }
    references += refs;
    // A surface that reaches no open leaf is written all the same, so this count can be lower than
    // the number of records added.
    if (refs > 0) emitted++;
  }
  filterState.emittedSurfaces = emitted;
  filterState.references = references;
  PrintVerbose("%5i emited drawsurfs\n", emitted);
  PrintVerbose("%5i references\n", references);
  PrintVerbose("%5i stripfaces\n", filterState.stripFaces);
  PrintVerbose("%5i fanfaces\n", filterState.fanFaces);
}
