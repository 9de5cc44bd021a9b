/*
 * Reads curved patches from the map and turns them into draw surfaces. ParsePatch checks the
 * control grid and links a patch to the current entity. Later PatchMapDrawSurfs sorts an entity's
 * patches into groups of bordering neighbours, gives each patch a surface with normals, and stores
 * the group's bounds there. GroupPatches narrows the pairs with a sweep over bounding boxes, then
 * compares points, using a hash of cells when there are many. Patches found to be flat are marked
 * so that the lightmap layout treats them as planes.
 */
#include "compile/patches.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <numeric>
#include <string>

#include "common/files.h"
#include "common/mathlib.h"
#include "compile/primitives.h"
#include "compile/surfaces.h"
#include "formats/entities.h"
#include "formats/shaders.h"
#include "formats/tokenizer.h"
#include "base/output.h"
#include "base/settings.h"

namespace {

[[noreturn]] void RefusePatchNumber(const std::string& what) {
  FeedbackSelect(what.c_str(), mapState.currentEntity, mapState.currentPrimitive, true);
  Error("%s", what.c_str());  // not reached: an error select ends the run
}

Vec3 PositionOf(const DrawVert& v) { return Vec3(v.position[0], v.position[1], v.position[2]); }

// True when every control point lies on one line through point 0 (or on point 0).
bool PatchIsDegenerate(const Mesh& mesh) {
  // Finds the first point distinct from point 0 and uses the direction between them as reference.
  // Points (0,0,0), (8,0,0), (-4,0,0) are degenerate, since the third merely gives the opposite
  // direction; adding (0,8,0) makes the patch valid.
  int count = mesh.width * mesh.height;
  Vec3 origin = PositionOf(mesh.verts[0]);
  int first = 1;
  while (first < count && Vec3NearlyEqual(PositionOf(mesh.verts[first]), origin)) first++;
  // All points coincide, so there is no direction to compare.
  if (first == count) return true;

  Vec3 direction;
  Vec3Sub(origin, PositionOf(mesh.verts[first]), direction);
  Vec3Normalise(direction, direction);
  Vec3 opposite = direction;
  Vec3Negate(opposite);
  for (int k = first + 1; k < count; k++) {
    Vec3 point = PositionOf(mesh.verts[k]);
    // A point on the origin has no direction and says nothing about the line.
    if (Vec3NearlyEqual(point, origin)) continue;
    Vec3 d;
    Vec3Sub(origin, point, d);
    Vec3Normalise(d, d);
    if (!Vec3NearlyEqual(d, direction) && !Vec3NearlyEqual(d, opposite)) return false;
  }
  return true;
}

bool IsFinitePoint(const float* p) { return std::isfinite(p[0]) && std::isfinite(p[1]) && std::isfinite(p[2]); }

// The bordering test; a non-finite coordinate never borders anything.
bool PointsBorder(const float* a, const float* b) {
  return fabsf(a[0] - b[0]) < 1.0f && fabsf(a[1] - b[1]) < 1.0f && fabsf(a[2] - b[2]) < 1.0f;
}

// Float subtraction is monotonic, so two boxes that fail this hold no
// bordering points.
bool BoundsMayBorder(const Bounds& a, const Bounds& b) {
  for (int k = 0; k < 3; k++) {
    // Rejects a gap of 1 or more on any axis: boxes ending at 10 and starting at 10.5 pass,
    // starting at 11 they fail.
    if (!(b.mins[k] - a.maxs[k] < 1.0f) || !(a.mins[k] - b.maxs[k] < 1.0f)) return false;
  }
  return true;
}

bool PointMayBorder(const float* p, const Bounds& b) {
  for (int k = 0; k < 3; k++) {
    if (!(p[k] - b.maxs[k] < 1.0f) || !(b.mins[k] - p[k] < 1.0f)) return false;
  }
  return true;
}

// Points less than 1 apart on every axis lie in the same or neighbouring
// 1-unit cells; far-out values share the end cells, which only costs tests.
int CellOf(float value) {
  float f = std::floor(value);
  // The bounds keep the cast within int and leave room for the -1 and +1 steps to neighbouring
  // cells. A NaN fails the comparison and takes the low end.
  if (!(f > -1073741824.0f)) return -1073741824;
  if (f > 1073741824.0f) return 1073741824;
  return static_cast<int>(f);
}

// Compares the points of two patches that lie within 1 unit of the other's
// box: only those can border. Many are compared through a hash of 1-unit
// cells; the tables are kept between calls.
class BorderTest {
 public:
  // Collects b's points near a's box and a's points near b's box, then looks for one bordering
  // pair. An empty set on either side settles the answer at once.
  bool PatchesBorder(const Mesh& a, const Bounds& boundsOfA, const Mesh& b, const Bounds& boundsOfB) {
    Gather(b, boundsOfA, near_);
    if (near_.empty()) return false;
    Gather(a, boundsOfB, probes_);
    if (probes_.empty()) return false;
    // Up to 64 pairs are compared directly, which avoids building the table for small sets.
    if (near_.size() * probes_.size() <= 64) {
      for (const float* p : probes_) {
        for (const float* q : near_) {
          if (PointsBorder(p, q)) return true;
        }
      }
      return false;
    }
    BuildCells();
    for (const float* p : probes_) {
      int cx = CellOf(p[0]), cy = CellOf(p[1]), cz = CellOf(p[2]);
      // All 27 surrounding cells are needed: 0.9 and 1.1 are 0.2 apart but lie in cells 0 and 1.
      for (int dz = -1; dz <= 1; dz++) {
        for (int dy = -1; dy <= 1; dy++) {
          for (int dx = -1; dx <= 1; dx++) {
            for (int e = FindCell(cx + dx, cy + dy, cz + dz); e >= 0; e = entries_[e].next) {
              // Sharing or adjoining a cell is not enough, as such points can be almost 2 apart,
              // so the exact test decides.
              if (PointsBorder(p, near_[entries_[e].point])) return true;
            }
          }
        }
      }
    }
    return false;
  }

 private:
  struct Entry {
    int x, y, z;
    int point;  // in near_
    int next;   // the next entry of the same cell, or -1
  };

  static void Gather(const Mesh& m, const Bounds& other, std::vector<const float*>& out) {
    // The stored pointers lead into the meshes of the current call, so the previous call's must
    // go.
    out.clear();
    for (int v = 0; v < m.width * m.height; v++) {
      const float* p = m.verts[v].position;
      if (IsFinitePoint(p) && PointMayBorder(p, other)) out.push_back(p);
    }
  }

  static uint32_t CellHash(int x, int y, int z) {
    // Unsigned arithmetic lets negative cells and large products wrap without undefined behaviour.
    // Different cells may share a hash; the table compares x, y and z to tell them apart.
    uint32_t h = static_cast<uint32_t>(x) * 73856093u ^ static_cast<uint32_t>(y) * 19349663u ^
                 static_cast<uint32_t>(z) * 83492791u;
    return h ^ (h >> 15);
  }

  // Open addressing over the cells; each slot holds the first entry of its cell.
  void BuildCells() {
    // A power of two lets mask_ replace a modulo, and at least twice as many slots as points
    // leaves empty ones to stop each search. For 33 points the size goes 16, 32, 64, 128.
    size_t size = 16;
    while (size < 2 * near_.size()) size *= 2;
    slots_.assign(size, -1);
    mask_ = size - 1;
    entries_.clear();
    for (size_t i = 0; i < near_.size(); i++) {
      const float* q = near_[i];
      int x = CellOf(q[0]), y = CellOf(q[1]), z = CellOf(q[2]);
      size_t slot = CellHash(x, y, z) & mask_;
      while (slots_[slot] >= 0) {
        const Entry& head = entries_[slots_[slot]];
        if (head.x == x && head.y == y && head.z == z) break;
        slot = (slot + 1) & mask_;
      }
      // The new entry goes in front of its cell's chain; an empty slot supplies the -1 that ends
      // it.
      int next = slots_[slot];
      entries_.push_back(Entry{x, y, z, static_cast<int>(i), next});
      slots_[slot] = static_cast<int>(entries_.size()) - 1;
    }
  }

  int FindCell(int x, int y, int z) const {
    // Follows the same probe sequence as BuildCells and stops at the first empty slot, which
    // proves the cell has no points.
    for (size_t slot = CellHash(x, y, z) & mask_; slots_[slot] >= 0; slot = (slot + 1) & mask_) {
      const Entry& head = entries_[slots_[slot]];
      if (head.x == x && head.y == y && head.z == z) return slots_[slot];
    }
    return -1;
  }

  std::vector<const float*> near_;
  std::vector<const float*> probes_;
  std::vector<int> slots_;
  std::vector<Entry> entries_;
  size_t mask_ = 0;
};

// Finds the root of a union-find set. Each step links a node to its grandparent, so the chain gets
// shorter for later lookups.
int FindGroup(std::vector<int>& parent, int i) {
  while (parent[i] != i) {
    parent[i] = parent[parent[i]];
    i = parent[i];
  }
  return i;
}

Vec3 NormalOf(const DrawVert& v) { return Vec3(v.normal[0], v.normal[1], v.normal[2]); }

}  // namespace

// Joins patches that border directly or through others, and returns each patch's group number with
// the bounds of each group. If patches 0 and 2 border and 1 stands apart, groupOf is 0, 1, 0. Each
// mesh must have at least one point, as the first is read unconditionally.
PatchGroups GroupPatches(const std::vector<const Mesh*>& meshes) {
  const int count = static_cast<int>(meshes.size());
  // Bounds of all points for the group bounds; of the finite ones for the tests.
  std::vector<Bounds> pointBounds(count);
  std::vector<Bounds> testBounds(count);
  std::vector<int> testable;
  for (int i = 0; i < count; i++) {
    const Mesh& m = *meshes[i];
    Vec3 first = PositionOf(m.verts[0]);
    pointBounds[i] = Bounds{first, first};
    bool anyFinite = false;
    for (int v = 0; v < m.width * m.height; v++) {
      Vec3 p = PositionOf(m.verts[v]);
      ExtendBounds(p, pointBounds[i]);
      if (!IsFinitePoint(m.verts[v].position)) continue;
      // The first finite point seeds the box, so an earlier non-finite one cannot spoil it.
      if (!anyFinite) testBounds[i] = Bounds{p, p};
      anyFinite = true;
      ExtendBounds(p, testBounds[i]);
    }
    // A patch without finite points stays out of the sweep and ends up in a group of its own. It
    // also keeps the sort keys below free of NaN.
    if (anyFinite) testable.push_back(i);
  }

  // Sweep along x over the boxes; only pairs whose boxes come within 1 unit
  // on every axis have their points compared.
  std::stable_sort(testable.begin(), testable.end(),
                   [&](int a, int b) { return testBounds[a].mins[0] < testBounds[b].mins[0]; });
  std::vector<int> parent(count);
  std::iota(parent.begin(), parent.end(), 0);
  BorderTest test;
  for (size_t s = 0; s < testable.size(); s++) {
    int a = testable[s];
    for (size_t t = s + 1; t < testable.size(); t++) {
      int b = testable[t];
      // The list is sorted by lowest x, so once one box starts too far to the right, all later
      // ones do too.
      if (!(testBounds[b].mins[0] - testBounds[a].maxs[0] < 1.0f)) break;
      if (!BoundsMayBorder(testBounds[a], testBounds[b])) continue;
      int ga = FindGroup(parent, a);
      int gb = FindGroup(parent, b);
      // Already joined through other patches, so the costly point comparison can be skipped.
      if (ga == gb) continue;
      // The smaller index becomes the root, so a group's root is its first patch in input order.
      if (test.PatchesBorder(*meshes[a], testBounds[a], *meshes[b], testBounds[b]))
        parent[std::max(ga, gb)] = std::min(ga, gb);
    }
  }

  PatchGroups groups;
  groups.groupOf.assign(count, -1);
  std::vector<int> groupOfRoot(count, -1);
  for (int i = 0; i < count; i++) {
    int root = FindGroup(parent, i);
    // Groups are numbered as their first members appear, which keeps the numbering independent of
    // the sweep order.
    if (groupOfRoot[root] < 0) {
      groupOfRoot[root] = static_cast<int>(groups.bounds.size());
      groups.bounds.push_back(pointBounds[i]);
    }
    int g = groupOfRoot[root];
    groups.groupOf[i] = g;
    ExtendBounds(pointBounds[i].mins, groups.bounds[g]);
    ExtendBounds(pointBounds[i].maxs, groups.bounds[g]);
  }
  return groups;
}

// Writes normals into the mesh, copies its points into a new draw surface and tests whether it is
// flat. The shader and the group bounds are left for the caller to fill in.
DrawSurface& DrawSurfaceForMesh(Mesh& mesh, float lightmapScale) {
  const int count = mesh.width * mesh.height;
  // The work is done on a copy because PutMeshOnCurve moves the points, while the mesh must keep
  // its original control points.
  MeshPtr curve = CopyMesh(mesh);
  MakeMeshNormals(*curve);
  for (int i = 0; i < count; i++) memcpy(mesh.verts[i].normal, curve->verts[i].normal, sizeof mesh.verts[i].normal);
  // Normals of the grid itself, except where the curve through it bends them far.
  PutMeshOnCurve(*curve);
  MakeMeshNormals(*curve);
  for (int i = 0; i < count; i++) {
    for (int k = 0; k < 3; k++) {
      // One component differing by more than 0.5 replaces the whole normal: (0, 0, 1) against
      // (0.6, 0, 0.8) differs by 0.6 in x, so the curve's normal is taken.
      if (fabsf(curve->verts[i].normal[k] - mesh.verts[i].normal[k]) > 0.5f) {
        memcpy(mesh.verts[i].normal, curve->verts[i].normal, sizeof mesh.verts[i].normal);
        break;
      }
    }
  }
  curve.reset();

  DrawSurface& ds = AllocDrawSurface();
  ds.lightmapScale = lightmapScale;
  ds.patch = 1;
  ds.patchWidth = mesh.width;
  ds.patchHeight = mesh.height;
  ds.verts.assign(mesh.verts, mesh.verts + count);
  ds.fogNum = -1;
  ds.lightmapNum = -1;
  ds.planeNum = -1;

  // A grid without a first normal cannot be laid out along one.
  Vec3 normal = NormalOf(mesh.verts[0]);
  float dist = Vec3Dot(PositionOf(mesh.verts[0]), normal);
  bool flat = Vec3Length(normal) > 0.0f;
  for (int i = 1; i < count && flat; i++) {
    // Each point is measured against the first one's normal and plane rather than its neighbour's,
    // so small deviations cannot add up across the grid.
    flat = Vec3NearlyEqual(NormalOf(mesh.verts[i]), normal) &&
           fabsf(Vec3Dot(PositionOf(mesh.verts[i]), normal) - dist) <= 0.001f;
  }
  if (flat && !settings.nopatchfix) {
    // AllocateLightmaps reads -2 as a flat patch and lays it out from the plane stored here; other
    // patches keep -1.
    ds.planeNum = -2;
    ds.plane.normal = normal;
    ds.plane.dist = dist;
    ds.plane.type = static_cast<int>(AxialPlaneType(normal));
    ds.plane.hashNext = -1;
  }
  return ds;
}

void PatchMapDrawSurfs(Entity* entity) {
  PrintVerbose("----- PatchMapDrawSurfs -----\n");
  std::vector<Patch*> patches;
  std::vector<const Mesh*> meshes;
  for (Patch* p = entity->patches; p; p = p->next) {
    patches.push_back(p);
    meshes.push_back(&p->mesh);
  }
  if (patches.empty()) return;

  // Grouping needs all patches at once, so it is finished before the first surface is made.
  PatchGroups groups = GroupPatches(meshes);
  for (size_t i = 0; i < patches.size(); i++) {
    Patch* patch = patches[i];
    patch->grouped = 1;
    DrawSurface& ds = DrawSurfaceForMesh(patch->mesh, patch->lightmapScale);
    ds.shaderInfo = patch->shaderInfo;
    const Bounds& bounds = groups.bounds[groups.groupOf[i]];
    // For patches these two slots hold the corners of the group's box, not texel vectors, so every
    // member of a group carries the same bounds.
    ds.lightmapVecs[0] = bounds.mins;
    ds.lightmapVecs[1] = bounds.maxs;
  }
  PrintVerbose("%5i patches\n", static_cast<int>(patches.size()));
  PrintVerbose("%5i patch LOD groups\n", static_cast<int>(groups.bounds.size()));
}

void FreePatch(Patch* patch) {
  if (!patch) return;
  free(patch->mesh.verts);
  free(patch);
}

void FreePatchList(Patch* first) {
  while (first) {
    // Read before FreePatch releases the node that holds it.
    Patch* next = first->next;
    FreePatch(first);
    first = next;
  }
}

// Reads one patchDef2 body and links the patch to the current entity. A patch that is switched off
// or degenerate is dropped, but its text is consumed first so that parsing resumes at the next
// primitive.
void ParsePatch() {
  MatchToken("{");
  NextToken(true);
  std::string textureName = tokenizer.token;
  if (mapState.numMapBrushSides >= MAX_MAP_BRUSHSIDES) Error("MAX_MAP_BRUSHSIDES");
  // A patch counts as one side towards the shared limit.
  mapState.numMapBrushSides++;

  float info[5];
  ReadRealList(5, info);
  // The curve code reads the point after every odd one, so sizes are odd and at least 3.
  for (int i = 0; i < 2; i++) {
    // The range is tested as floats, before the conversion to int; the negated form also refuses
    // NaN. The remaining three values are not used.
    if (!(info[i] >= 0.0f && info[i] <= static_cast<float>(MAX_PATCH_SIZE))) Error("ParsePatch: bad size");
  }
  int width = static_cast<int>(info[0]);
  int height = static_cast<int>(info[1]);
  if (width < 3 || height < 3 || width % 2 == 0 || height % 2 == 0) Error("ParsePatch: bad size");

  Mesh mesh;
  mesh.width = width;
  mesh.height = height;
  size_t bytes = sizeof(DrawVert) * static_cast<size_t>(width) * static_cast<size_t>(height);
  mesh.verts = static_cast<DrawVert*>(safe_malloc(bytes, "patch control points"));
  memset(static_cast<void*>(mesh.verts), 0, bytes);
  // Released if a later read of this patch ends the run in a test.
  struct MeshGuard {
    // Held by reference, so the destructor sees the null set once the patch takes ownership, and
    // free(nullptr) does nothing.
    DrawVert*& verts;
    ~MeshGuard() { free(verts); }
  } guard{mesh.verts};

  // Control points are listed column by column.
  MatchToken("(");
  for (int i = 0; i < width; i++) {
    MatchToken("(");
    for (int j = 0; j < height; j++) {
      float values[5];
      ReadRealList(5, values);
      for (int k = 0; k < 5; k++) {
        if (!std::isfinite(values[k])) RefusePatchNumber("non-finite number in the map");
      }
      for (int k = 0; k < 3; k++) {
        if (fabsf(values[k]) > MAX_MAP_POINT_COORD)
          RefusePatchNumber(FormatString("point coordinate %.0f beyond +-1048576", values[k]));
      }
      // Storage is row by row although the text runs by columns: at width 3, column 1, row 2 goes
      // to index 2 * 3 + 1 = 7.
      DrawVert& v = mesh.verts[j * width + i];
      v.position[0] = values[0];
      v.position[1] = values[1];
      v.position[2] = values[2];
      v.texCoord[0] = values[3];
      v.texCoord[1] = values[4];
    }
    MatchToken(")");
  }
  MatchToken(")");

  NextToken(true);
  if (mapState.brushFormat != BRUSH_FORMAT_OLD && strcmp(tokenizer.token, "}") != 0) {
    // Unless the map is known to use old brushes, a key pair may follow the points. It is parsed
    // to get past it and then discarded.
    FreeEntityPairs(ParseEpar());
  } else {
    PushBackToken();
  }
  // One brace closes the patchDef2 body and the other the primitive.
  MatchToken("}");
  MatchToken("}");

  if (settings.nocurves) return;

  if (PatchIsDegenerate(mesh)) {
    FeedbackSelect("degenerate patch", mapState.currentEntity, mapState.currentPrimitive, false);
    return;
  }

  Patch* patch = static_cast<Patch*>(safe_malloc(sizeof(Patch), "patches"));
  memset(static_cast<void*>(patch), 0, sizeof(Patch));
  // Copies the pointer, not the points; clearing mesh.verts next keeps the guard from freeing the
  // patch's data.
  patch->mesh = mesh;
  mesh.verts = nullptr;  // now owned by the patch
  patch->shaderInfo = FindShaderInfo(FormatString("textures/%s", textureName.c_str()).c_str());
  Entity* entity = &entityTable.entities[mapState.currentEntity];
  // Linked at the front, so an entity's patches run from last to first in map order.
  patch->next = entity->patches;
  entity->patches = patch;
}
