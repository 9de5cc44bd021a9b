/*
 * Tessellates curved patches: a grid of control points is split finer, moved onto the curve,
 * thinned of needless lines and given normals. Operations that add or drop lines copy the mesh
 * into a ScratchGrid, work on its columns, swap the strides to treat its rows alike, and copy the
 * result into a fresh mesh; those that only move or shade vertices edit the mesh in place.
 * SubdivideMesh leaves control points, so PutMeshOnCurve belongs after it and before
 * RemoveLinearMeshColumnsRows, whose result may have an even size. One MeshOrigins table can
 * follow the whole chain: SubdivideMesh resets it, the later steps read and rewrite it.
 */
#include "formats/mesh.h"

#include <cstdlib>
#include <cstring>
#include <utility>

#include "base/output.h"
#include "common/files.h"

namespace {

Vec3 PositionOf(const DrawVert& v) { return Vec3(v.position[0], v.position[1], v.position[2]); }
Vec3 NormalOf(const DrawVert& v) { return Vec3(v.normal[0], v.normal[1], v.normal[2]); }
void SetNormal(DrawVert& v, const Vec3& n) {
  v.normal[0] = n[0];
  v.normal[1] = n[1];
  v.normal[2] = n[2];
}

float Distance(const DrawVert& a, const DrawVert& b) {
  Vec3 d;
  Vec3Sub(PositionOf(a), PositionOf(b), d);
  return Vec3Length(d);
}

bool SizeInRange(int size, int limit) { return size >= 1 && size <= limit; }

void CheckMesh(const char* operation, const Mesh& mesh) {
  if (!SizeInRange(mesh.width, MAX_EXPANDED_AXIS) || !SizeInRange(mesh.height, MAX_EXPANDED_AXIS) || !mesh.verts)
    Error("%s: bad mesh size %i x %i", operation, mesh.width, mesh.height);
}

// An odd size lets spans of three points share their end points: 5 columns make the spans 0-1-2
// and 2-3-4. The limit is 127 because 128 is even.
bool IsControlGridSize(int size) { return size >= 3 && size <= MAX_CONTROL_GRID_AXIS && size % 2 == 1; }

// The curve code reads the point after every odd one.
void CheckControlGrid(const char* operation, const Mesh& mesh) {
  if (!IsControlGridSize(mesh.width) || !IsControlGridSize(mesh.height) || !mesh.verts)
    Error("%s: bad control grid size %i x %i", operation, mesh.width, mesh.height);
}

// Does not check the sizes, so callers must have bounded them, and leaves the vertices for the
// caller to fill.
MeshPtr AllocMesh(int width, int height) {
  MeshPtr mesh(static_cast<Mesh*>(safe_malloc(sizeof(Mesh), "meshes")));
  mesh->width = width;
  mesh->height = height;
  mesh->verts =
      static_cast<DrawVert*>(safe_malloc(sizeof(DrawVert) * static_cast<size_t>(width) * height, "mesh vertexes"));
  return mesh;
}

// The grid that the resizing operations work in, MAX_EXPANDED_AXIS on a side.
// Each call has its own; its vertices are left uninitialised until written.
// Transposing swaps the strides, so each resizing step is written once, for
// columns, and runs on rows after a transpose.
struct ScratchGrid {
  int width = 0;
  int height = 0;
  int columnStride = 1;
  int rowStride = MAX_EXPANDED_AXIS;
  // 128 x 128 = 16384 vertices on the heap, released when the grid goes out of scope.
  std::unique_ptr<DrawVert[]> verts{new DrawVert[MAX_EXPANDED_AXIS * MAX_EXPANDED_AXIS]};
  // Column 2, row 3 is element 2 + 3 * 128 = 386; after a transpose the same vertex is At(3, 2), 3
  // * 128 + 2 = 386. There is no bounds check, so both indexes must stay below MAX_EXPANDED_AXIS.
  DrawVert& At(int i, int j) { return verts[i * columnStride + j * rowStride]; }
};

// Moves no vertices: swapping sizes and strides changes only how At finds them. A second call
// restores the first layout.
void TransposeGrid(ScratchGrid& grid) {
  std::swap(grid.width, grid.height);
  std::swap(grid.columnStride, grid.rowStride);
}

void LoadGrid(ScratchGrid& grid, const Mesh& mesh) {
  grid.width = mesh.width;
  grid.height = mesh.height;
  for (int j = 0; j < mesh.height; j++)
    for (int i = 0; i < mesh.width; i++) grid.At(i, j) = mesh.verts[j * mesh.width + i];
}

// Reads through At, so a grid still transposed would give a transposed mesh; callers swap back
// first.
MeshPtr MeshFromGrid(ScratchGrid& grid) {
  MeshPtr mesh = AllocMesh(grid.width, grid.height);
  for (int j = 0; j < grid.height; j++)
    for (int i = 0; i < grid.width; i++) mesh->verts[j * grid.width + i] = grid.At(i, j);
  return mesh;
}

// Tests the span of columns j, j + 1 and j + 2. One failing row is enough, since a column can only
// be inserted for the whole grid. Despite its name, minLength is the longest edge allowed.
bool SpanNeedsSplit(ScratchGrid& grid, int j, float maxError, float minLength) {
  for (int row = 0; row < grid.height; row++) {
    const DrawVert& a = grid.At(j, row);
    const DrawVert& b = grid.At(j + 1, row);
    const DrawVert& c = grid.At(j + 2, row);
    if (Distance(b, a) > minLength || Distance(c, b) > minLength) return true;
    Vec3 curve;
    // The curve's midpoint. Control heights 0, 8, 0 give (0 + 16 + 0) / 4 = 4, so the control
    // point stands 4 off the curve, and that gap is compared with maxError.
    for (int k = 0; k < 3; k++) curve[k] = (a.position[k] + 2.0f * b.position[k] + c.position[k]) / 4.0f;
    Vec3 d;
    Vec3Sub(PositionOf(b), curve, d);
    if (Vec3Length(d) > maxError) return true;
  }
  return false;
}

// Walks the spans from left to right. A split replaces one span by two and leaves j in place, so
// the left half is tested again before the walk moves on; the width grows by 2 and stays odd.
void SubdivideColumns(ScratchGrid& grid, int* origins, float maxError, float minLength) {
  for (int j = 0; j + 2 < grid.width;) {
    if (!SpanNeedsSplit(grid, j, maxError, minLength)) {
      j += 2;
      continue;
    }
    // Width 125 can still grow to 127. At the limit the walk ends, and the remaining spans stay as
    // they are.
    if (grid.width + 2 > MAX_CONTROL_GRID_AXIS) break;
    for (int row = 0; row < grid.height; row++) {
      // Runs from the right end so that no column is overwritten before it has been copied.
      for (int k = grid.width - 1; k > j; k--) grid.At(k + 2, row) = grid.At(k, row);
      // The old columns j + 1 and j + 2 are now at j + 3 and j + 4.
      DrawVert prev = LerpDrawVert(grid.At(j, row), grid.At(j + 3, row));
      // Halving the two control edges and then joining the halves splits the curve without
      // changing its shape: heights 0, 8, 0 become 0, 4, 4, 4, 0.
      DrawVert next = LerpDrawVert(grid.At(j + 3, row), grid.At(j + 4, row));
      grid.At(j + 1, row) = prev;
      grid.At(j + 2, row) = LerpDrawVert(prev, next);
      // Written last, because prev and next are both computed from the old control point held
      // here.
      grid.At(j + 3, row) = next;
    }
    // The origins shift like the columns. The new column j + 1 takes the origin of the span's
    // start and j + 2 that of its old control point, so 0, 1, 2 becomes 0, 0, 1, 1, 2.
    for (int k = grid.width - 1; k > j; k--) origins[k + 2] = origins[k];
    origins[j + 1] = origins[j];
    origins[j + 2] = origins[j + 3];
    grid.width += 2;
  }
}

// The first and last columns are never candidates, so the edges of the patch stay. A column goes
// only when its worst row is within the tolerance, as one bent row needs it.
void RemoveLinearColumns(ScratchGrid& grid, int* origins) {
  for (int j = 1; j < grid.width - 1; j++) {
    float maxLength = 0.0f;
    for (int row = 0; row < grid.height; row++) {
      Vec3 p = PositionOf(grid.At(j, row));
      Vec3 foot = ProjectPointOntoVector(p, PositionOf(grid.At(j - 1, row)), PositionOf(grid.At(j + 1, row)));
      Vec3 d;
      Vec3Sub(p, foot, d);
      float length = Vec3Length(d);
      if (length > maxLength) maxLength = length;
    }
    if (maxLength < 0.1f) {
      // Reduced before the copying, so that k + 1 reaches the old last column and no further.
      grid.width--;
      for (int row = 0; row < grid.height; row++) {
        for (int k = j; k < grid.width; k++) grid.At(k, row) = grid.At(k + 1, row);
      }
      for (int k = j; k < grid.width; k++) origins[k] = origins[k + 1];
      // The next column has moved into place j and must be tested against its new left neighbour.
      j--;
    }
  }
}

// Writes the widened grid into out; the origins are rewritten in place.
void SubdivideQuadColumns(ScratchGrid& in, ScratchGrid& out, int* origins, float minLength, int maxSize, int* table) {
  // Shares the free columns evenly among the spans: width 3 and maxSize 128 allow 125 / 2 = 62 for
  // each, at most 3 + 2 * 62 = 127 columns. A single column has no span, and the test avoids
  // dividing by zero.
  int maxSub = in.width > 1 ? (maxSize - in.width) / (in.width - 1) : 0;
  // A grid already wider than maxSize gets no new columns.
  if (maxSub < 0) maxSub = 0;
  // Writing to origins runs ahead of reading as columns are inserted, so the old values are read
  // from a copy.
  int inOrigins[MAX_EXPANDED_AXIS];
  memcpy(inOrigins, origins, sizeof(int) * in.width);
  out.height = in.height;
  int column = 0;
  for (int i = 0; i < in.width; i++) {
    for (int row = 0; row < in.height; row++) out.At(column, row) = in.At(i, row);
    origins[column++] = inOrigins[i];
    if (i + 1 == in.width) break;

    // The longest edge over all rows decides, since every row gets the same number of columns.
    float longest = 0.0f;
    for (int row = 0; row < in.height; row++) {
      float length = Distance(in.At(i + 1, row), in.At(i, row));
      if (length > longest) longest = length;
    }
    // A zero minimum length, a huge edge or a NaN all take the most columns allowed.
    float wanted = minLength > 0.0f ? longest / minLength : static_cast<float>(maxSub);
    // Rounding down and then cutting into sub + 1 parts leaves each part shorter than minLength
    // when the limit allows it: 100 / 32 gives 3 new columns and 4 parts of 25.
    int sub = wanted < static_cast<float>(maxSub) ? static_cast<int>(wanted) : maxSub;
    if (table) table[i] = sub + 1;
    for (int k = 1; k <= sub; k++) {
      float t = static_cast<float>(k) / static_cast<float>(sub + 1);
      for (int row = 0; row < in.height; row++)
        out.At(column, row) = LerpDrawVertAmount(in.At(i, row), in.At(i + 1, row), t);
      // Inserted columns take the origin of the column to their left.
      origins[column++] = inOrigins[i];
    }
  }
  out.width = column;
}

// Each line starts as its own origin, which is also the starting point when the caller passes no
// table.
MeshOrigins IdentityOrigins() {
  MeshOrigins origins;
  for (int i = 0; i < MAX_EXPANDED_AXIS; i++) {
    origins.columns[i] = i;
    origins.rows[i] = i;
  }
  return origins;
}

}  // namespace

// The vertices go first, as their pointer is stored in the mesh.
void FreeMesh(Mesh* mesh) {
  if (!mesh) return;
  free(mesh->verts);
  free(mesh);
}

MeshPtr NewMesh(int width, int height) {
  if (!SizeInRange(width, MAX_EXPANDED_AXIS) || !SizeInRange(height, MAX_EXPANDED_AXIS))
    Error("NewMesh: bad mesh size %i x %i", width, height);
  MeshPtr mesh = AllocMesh(width, height);
  memset(static_cast<void*>(mesh->verts), 0, sizeof(DrawVert) * static_cast<size_t>(width) * height);
  return mesh;
}

MeshPtr MeshForControlGrid(int width, int height, const DrawVert* verts, int numVerts) {
  if (!IsControlGridSize(width) || !IsControlGridSize(height))
    Error("MeshForControlGrid: bad control grid size %i x %i", width, height);
  // Both sizes are already at most 127 here, so the product is at most 16129 and cannot overflow.
  if (width * height != numVerts || !verts)
    Error("MeshForControlGrid: %i x %i grid with %i vertices", width, height, numVerts);
  MeshPtr mesh = AllocMesh(width, height);
  memcpy(static_cast<void*>(mesh->verts), verts, sizeof(DrawVert) * numVerts);
  return mesh;
}

MeshPtr CopyMesh(const Mesh& mesh) {
  CheckMesh("CopyMesh", mesh);
  MeshPtr copy = AllocMesh(mesh.width, mesh.height);
  memcpy(static_cast<void*>(copy->verts), mesh.verts, sizeof(DrawVert) * mesh.width * mesh.height);
  return copy;
}

// Taking the handle by value means the input is freed on return, so the caller has to move it in;
// an empty handle is not allowed.
MeshPtr TransposeMesh(MeshPtr mesh) {
  CheckMesh("TransposeMesh", *mesh);
  MeshPtr out = AllocMesh(mesh->height, mesh->width);
  for (int j = 0; j < mesh->height; j++) {
    for (int i = 0; i < mesh->width; i++) out->verts[i * mesh->height + j] = mesh->verts[j * mesh->width + i];
  }
  return out;
}

// Reversing the columns but not the rows turns the surface over. Stored normals travel with their
// vertices unchanged, while a later MakeMeshNormals gives normals facing the other way.
void InvertMesh(Mesh& mesh) {
  CheckMesh("InvertMesh", mesh);
  for (int j = 0; j < mesh.height; j++) {
    DrawVert* row = &mesh.verts[j * mesh.width];
    for (int i = 0; i < mesh.width / 2; i++) std::swap(row[i], row[mesh.width - 1 - i]);
  }
}

// Sums the unit normals of the wedges between adjacent directions, so each wedge counts equally
// whatever its area. Only positions are read and only normals written, so the visiting order does
// not matter.
void MakeMeshNormals(Mesh& mesh) {
  CheckMesh("MakeMeshNormals", mesh);
  // Listed in order around the vertex, so entries k and k + 1, with 7 followed by 0, bound one
  // wedge. Changing the order would break the cross products below.
  static const int neighbours[8][2] = {{0, 1}, {1, 1}, {1, 0}, {1, -1}, {0, -1}, {-1, -1}, {-1, 0}, {-1, 1}};
  const int width = mesh.width;
  const int height = mesh.height;
  auto at = [&](int i, int j) -> DrawVert& { return mesh.verts[j * width + i]; };

  // The grid counts as closed only if its two end columns are within 1 unit in every row.
  bool wrapWidth = true;
  for (int j = 0; j < height && wrapWidth; j++) wrapWidth = Distance(at(0, j), at(width - 1, j)) <= 1.0f;
  bool wrapHeight = true;
  for (int i = 0; i < width && wrapHeight; i++) wrapHeight = Distance(at(i, 0), at(i, height - 1)) <= 1.0f;

  for (int j = 0; j < height; j++) {
    for (int i = 0; i < width; i++) {
      Vec3 base = PositionOf(at(i, j));
      Vec3 around[8];
      bool good[8];
      for (int k = 0; k < 8; k++) {
        good[k] = false;
        // Looks up to three steps away, because neighbours at the same position as the vertex give
        // no direction.
        for (int dist = 1; dist <= 3; dist++) {
          int x = i + neighbours[k][0] * dist;
          int y = j + neighbours[k][1] * dist;
          // The seam's two copies count as one line.
          if (wrapWidth) {
            // With 5 columns, column 4 repeats column 0, so stepping left from 0 gives 4 - 1 = 3
            // and stepping right from 4 gives 1 + 5 - 5 = 1.
            if (x < 0) x = width - 1 + x;
            else if (x >= width) x = 1 + x - width;
          }
          if (wrapHeight) {
            if (y < 0) y = height - 1 + y;
            else if (y >= height) y = 1 + y - height;
          }
          // A narrow wrapped grid can still land outside after wrapping.
          if (x < 0 || x >= width || y < 0 || y >= height) break;
          Vec3 d;
          Vec3Sub(PositionOf(at(x, y)), base, d);
          if (Vec3Normalise(d, d) == 0.0f) continue;
          around[k] = d;
          good[k] = true;
          break;
        }
      }
      Vec3 sum;
      for (int k = 0; k < 8; k++) {
        if (!good[k] || !good[(k + 1) & 7]) continue;
        Vec3 normal;
        Vec3Cross(around[(k + 1) & 7], around[k], normal);
        if (Vec3Normalise(normal, normal) == 0.0f) continue;
        Vec3Add(sum, normal, sum);
      }
      Vec3Normalise(sum, sum);
      SetNormal(at(i, j), sum);
    }
  }
}

// Each odd point b between a and c becomes (a + 2b + c) / 4, the same midpoint that SpanNeedsSplit
// measures. Calling it twice would pull the points in again, so it runs once per mesh.
void PutMeshOnCurve(Mesh& mesh) {
  CheckControlGrid("PutMeshOnCurve", mesh);
  const int width = mesh.width;
  auto at = [&](int i, int j) -> float* { return mesh.verts[j * width + i].position; };
  for (int i = 0; i < width; i++) {
    for (int j = 1; j < mesh.height; j += 2) {
      for (int k = 0; k < 3; k++) {
        float prev = (at(i, j)[k] + at(i, j + 1)[k]) / 2.0f;
        float next = (at(i, j)[k] + at(i, j - 1)[k]) / 2.0f;
        at(i, j)[k] = (prev + next) / 2.0f;
      }
    }
  }
  // Runs on the results of the first pass, so points odd in both directions are averaged both
  // ways.
  for (int j = 0; j < mesh.height; j++) {
    for (int i = 1; i < width; i += 2) {
      for (int k = 0; k < 3; k++) {
        float prev = (at(i, j)[k] + at(i + 1, j)[k]) / 2.0f;
        float next = (at(i, j)[k] + at(i - 1, j)[k]) / 2.0f;
        at(i, j)[k] = (prev + next) / 2.0f;
      }
    }
  }
}

MeshPtr SubdivideMesh(const Mesh& mesh, float maxError, float minLength, MeshOrigins* origins) {
  CheckControlGrid("SubdivideMesh", mesh);
  MeshOrigins local;
  MeshOrigins& o = origins ? *origins : local;
  // Discards whatever the caller's table held, so it may arrive uninitialised.
  o = IdentityOrigins();
  ScratchGrid grid;
  LoadGrid(grid, mesh);
  SubdivideColumns(grid, o.columns, maxError, minLength);
  TransposeGrid(grid);
  SubdivideColumns(grid, o.rows, maxError, minLength);
  TransposeGrid(grid);
  return MeshFromGrid(grid);
}

// A table passed in is input as well as output and must already describe this mesh's columns and
// rows.
MeshPtr RemoveLinearMeshColumnsRows(const Mesh& mesh, MeshOrigins* origins) {
  CheckMesh("RemoveLinearMeshColumnsRows", mesh);
  MeshOrigins local = IdentityOrigins();
  MeshOrigins& o = origins ? *origins : local;
  ScratchGrid grid;
  LoadGrid(grid, mesh);
  RemoveLinearColumns(grid, o.columns);
  TransposeGrid(grid);
  RemoveLinearColumns(grid, o.rows);
  TransposeGrid(grid);
  return MeshFromGrid(grid);
}

MeshPtr SubdivideMeshQuads(const Mesh& mesh, float minLength, int maxSize, int* widthTable, int* heightTable,
                           MeshOrigins* origins) {
  if (maxSize > MAX_EXPANDED_AXIS) Error("SubdivideMeshQuads: maxsize > MAX_EXPANDED_AXIS");
  CheckMesh("SubdivideMeshQuads", mesh);
  MeshOrigins local = IdentityOrigins();
  MeshOrigins& o = origins ? *origins : local;
  // Clears all 128 entries, so those past the last span read 0.
  if (widthTable) memset(widthTable, 0, sizeof(int) * MAX_EXPANDED_AXIS);
  if (heightTable) memset(heightTable, 0, sizeof(int) * MAX_EXPANDED_AXIS);
  ScratchGrid grid;
  ScratchGrid wide;
  LoadGrid(grid, mesh);
  SubdivideQuadColumns(grid, wide, o.columns, minLength, maxSize, widthTable);
  TransposeGrid(wide);
  // The source is now wide, so grid is free to be overwritten; its strides were never swapped, and
  // the transpose after this call turns the lines back into rows.
  SubdivideQuadColumns(wide, grid, o.rows, minLength, maxSize, heightTable);
  TransposeGrid(grid);
  return MeshFromGrid(grid);
}

DrawVert LerpDrawVert(const DrawVert& a, const DrawVert& b) {
  DrawVert out;
  for (int k = 0; k < 3; k++) out.position[k] = (a.position[k] + b.position[k]) * 0.5f;
  for (int k = 0; k < 2; k++) {
    out.texCoord[k] = (a.texCoord[k] + b.texCoord[k]) * 0.5f;
    out.lightmapCoord[k] = (a.lightmapCoord[k] + b.lightmapCoord[k]) * 0.5f;
  }
  for (int k = 0; k < 4; k++) out.color[k] = static_cast<uint8_t>((a.color[k] + b.color[k]) >> 1);
  Vec3 normal;
  Vec3Add(NormalOf(a), NormalOf(b), normal);
  // Opposite normals cancel to a zero sum, which has no direction, so the first vertex's normal is
  // kept.
  if (Vec3Normalise(normal, normal) == 0.0f) normal = NormalOf(a);
  SetNormal(out, normal);
  return out;
}

DrawVert LerpDrawVertAmount(const DrawVert& a, const DrawVert& b, float t) {
  DrawVert out;
  for (int k = 0; k < 3; k++) out.position[k] = a.position[k] + t * (b.position[k] - a.position[k]);
  for (int k = 0; k < 2; k++) {
    out.texCoord[k] = a.texCoord[k] + t * (b.texCoord[k] - a.texCoord[k]);
    out.lightmapCoord[k] = a.lightmapCoord[k] + t * (b.lightmapCoord[k] - a.lightmapCoord[k]);
  }
  for (int k = 0; k < 4; k++) {
    // The difference is taken as an int, so it may be negative: from 200 to 100 at t = 0.25 gives
    // 175.
    float value = static_cast<float>(a.color[k]) + t * static_cast<float>(b.color[k] - a.color[k]);
    // Only a t outside 0 to 1 can leave the byte range.
    if (!(value >= 0.0f)) value = 0.0f;
    if (value > 255.0f) value = 255.0f;
    out.color[k] = static_cast<uint8_t>(value);
  }
  Vec3 normal;
  for (int k = 0; k < 3; k++) normal[k] = a.normal[k] + t * (b.normal[k] - a.normal[k]);
  Vec3Normalise(normal, normal);
  SetNormal(out, normal);
  return out;
}

// With a = (0,0,0), b = (10,0,0) and p = (3,4,0), the unit direction is (1,0,0), the distance
// along it 3 and the foot (3,0,0). The line is not cut off at a or b, so the foot may lie beyond
// them.
Vec3 ProjectPointOntoVector(const Vec3& p, const Vec3& a, const Vec3& b) {
  Vec3 v;
  Vec3Sub(b, a, v);
  Vec3Normalise(v, v);
  Vec3 d;
  Vec3Sub(p, a, d);
  Vec3 out;
  Vec3AddScaled(a, Vec3Dot(d, v), v, out);
  return out;
}
