// A grid of patch control points or of tessellated curve vertices.
#pragma once

#include "formats/bspfile.h"

constexpr int MAX_EXPANDED_AXIS = 128;

// Row-major: the vertex of column i, row j is verts[j * width + i]. The mesh
// owns verts (a safe_malloc block, released with free()).
struct Mesh {
  int width;   // columns
  int height;  // rows
  DrawVert* verts;
};
