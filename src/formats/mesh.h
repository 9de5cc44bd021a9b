// Grids of patch control points and of tessellated curve vertices, and the
// operations that tessellate them. The compiler and the lighting runs both
// call these, the lighting runs from worker threads: every operation keeps its
// scratch space and origin tables per call, never in shared state.
#pragma once

#include <memory>

#include "common/mathlib.h"
#include "formats/bspfile.h"

constexpr int MAX_EXPANDED_AXIS = 128;
// A control grid is odd in both directions, from 3 to this many points.
constexpr int MAX_CONTROL_GRID_AXIS = MAX_EXPANDED_AXIS - 1;

// Row-major: the vertex of column i, row j is verts[j * width + i]. The mesh
// owns verts (a safe_malloc block, released with free()).
struct Mesh {
  int width;   // columns
  int height;  // rows
  DrawVert* verts;
};

// Releases a mesh made by the functions below and its vertices; null is ignored.
void FreeMesh(Mesh* mesh);
struct MeshDeleter {
  void operator()(Mesh* mesh) const { FreeMesh(mesh); }
};
// Every mesh these functions return is a new one owned by this handle, so a
// mesh is released exactly once.
using MeshPtr = std::unique_ptr<Mesh, MeshDeleter>;

// For each column (row) of a tessellated mesh, the column (row) of the control
// grid it derives from. SubdivideMesh fills them; the later operations keep
// them in step with the columns and rows they remove or insert.
struct MeshOrigins {
  int columns[MAX_EXPANDED_AXIS];
  int rows[MAX_EXPANDED_AXIS];
};

// A zeroed mesh; fatal "NewMesh: bad mesh size %i x %i" outside 1 to 128.
MeshPtr NewMesh(int width, int height);
// A control grid from numbers that may come from a file: fatal unless both
// sizes are odd, 3 to 127, and width x height equals numVerts.
MeshPtr MeshForControlGrid(int width, int height, const DrawVert* verts, int numVerts);
MeshPtr CopyMesh(const Mesh& mesh);
// Exchanges columns and rows; releases the input.
MeshPtr TransposeMesh(MeshPtr mesh);
// Mirrors the columns in place.
void InvertMesh(Mesh& mesh);

// Vertex normals from the neighbours in eight directions, wrapping across a
// seam where the first and last column (row) coincide.
void MakeMeshNormals(Mesh& mesh);
// Moves every odd control point onto the curve (positions only). Needs odd sizes.
void PutMeshOnCurve(Mesh& mesh);
// Splits the spans of a control grid until every edge is at most minLength and
// every span bends by at most maxError, up to 127 columns and rows.
// origins (may be null) receives the control column and row of every result line.
MeshPtr SubdivideMesh(const Mesh& mesh, float maxError, float minLength, MeshOrigins* origins);
// Drops interior columns and rows that lie within 0.1 of the straight line
// through their neighbours; origins (may be null) follows them.
MeshPtr RemoveLinearMeshColumnsRows(const Mesh& mesh, MeshOrigins* origins);
// Inserts columns and rows so no quad is longer than minLength, keeping each
// direction at most maxSize (at most 128, else fatal). widthTable[i] and
// heightTable[j] (MAX_EXPANDED_AXIS entries each, may be null) receive the
// number of quads each input span became; origins (may be null) follows the lines.
MeshPtr SubdivideMeshQuads(const Mesh& mesh, float minLength, int maxSize, int* widthTable, int* heightTable,
                           MeshOrigins* origins);

// The midpoint of two vertices (colours rounded down).
DrawVert LerpDrawVert(const DrawVert& a, const DrawVert& b);
// a + t (b - a), colours truncated, normal renormalised.
DrawVert LerpDrawVertAmount(const DrawVert& a, const DrawVert& b, float t);
// The foot of p on the line through a and b (a itself when a and b coincide).
Vec3 ProjectPointOntoVector(const Vec3& p, const Vec3& a, const Vec3& b);
