// A level built in memory for the volume lighter's unit tests and fuzz
// target: a tree of two open clusters (x > 0 and x < 0, above z = -256)
// over a solid leaf with one wall brush, and planar quads with lightmaps.
#pragma once

#include <cmath>
#include <string>
#include <vector>

#include "common/mathlib.h"
#include "formats/bspfile.h"

namespace vlightfixture {

struct Quad {
  Vec3 corners[4];  // a, b, f, c of the triangles (a, b, c) and (c, b, f)
  const char* shader = "textures/fixture/wall";
};

inline int AddPlane(float x, float y, float z, float dist) {
  BspPlane& p = bsp.planes[bsp.numPlanes];
  p.normal[0] = x;
  p.normal[1] = y;
  p.normal[2] = z;
  p.distance = dist;
  return bsp.numPlanes++;
}

inline int AddShader(const char* name, int surfaceFlags, int contentsFlags) {
  for (int i = 0; i < bsp.numShaders; i++)
    if (BspName(bsp.shaders[i].shaderName) == name) return i;
  BspShader& s = bsp.shaders[bsp.numShaders];
  std::memset(&s, 0, sizeof(s));
  std::strncpy(s.shaderName, name, sizeof(s.shaderName) - 1);
  s.surfaceFlags = surfaceFlags;
  s.contentsFlags = contentsFlags;
  return bsp.numShaders++;
}

// The lightmap of quad k is a 16 x 16 block of page 0 at column 16 k (k < 8),
// laid out the way the compile run does with sample size 16.
inline void BuildLevel(const std::vector<Quad>& quads) {
  ResetBspFile();
  const int wall = AddShader("textures/fixture/wall", 0, 1);
  const int xPlane = AddPlane(1, 0, 0, 0);
  const int floorPlane = AddPlane(0, 0, 1, -256);
  BspNode& root = bsp.nodes[0];
  root = BspNode{};
  root.planenum = xPlane;
  root.child[0] = 1;
  root.child[1] = -2;  // leaf 1
  BspNode& below = bsp.nodes[1];
  below = BspNode{};
  below.planenum = floorPlane;
  below.child[0] = -1;  // leaf 0
  below.child[1] = -3;  // leaf 2
  bsp.numNodes = 2;
  bsp.numLeafs = 3;
  for (int i = 0; i < 3; i++) bsp.leafs[i] = BspLeaf{};
  bsp.leafs[0].cluster = 0;
  bsp.leafs[1].cluster = 1;
  bsp.leafs[2].cluster = -1;
  // The solid box below z = -256.
  const float box[6][4] = {{1, 0, 0, 1024}, {-1, 0, 0, 1024}, {0, 1, 0, 1024},
                           {0, -1, 0, 1024}, {0, 0, 1, -256}, {0, 0, -1, 1024}};
  bsp.brushes[0] = BspBrush{0, 6, wall};
  for (int k = 0; k < 6; k++) bsp.brushSides[k] = BspBrushSide{AddPlane(box[k][0], box[k][1], box[k][2], box[k][3]), wall};
  bsp.numBrushes = 1;
  bsp.numBrushSides = 6;
  bsp.leafBrushes[0] = 0;
  bsp.numLeafBrushes = 1;
  bsp.leafs[2].leafBrushStart = 0;
  bsp.leafs[2].leafBrushCount = 1;

  const int count = static_cast<int>(quads.size());
  AllocDrawVerts(4 * count);
  AllocDrawSurfaces(count);
  bsp.numDrawIndexes = 6 * count;
  SetLightBytes(LIGHTMAP_PAGE_BYTES);
  for (int k = 0; k < count; k++) {
    BspDrawSurface& s = bsp.drawSurfaces[k];
    s.shaderIndex = AddShader(quads[static_cast<size_t>(k)].shader, 0, 1);
    s.kind = KIND_PLANAR;
    s.vertStart = 4 * k;
    s.vertCount = 4;
    s.indexStart = 6 * k;
    s.indexCount = 6;
    const int order[6] = {0, 1, 3, 3, 1, 2};
    for (int i = 0; i < 6; i++) bsp.drawIndexes[6 * k + i] = order[i];
    const Vec3* c = quads[static_cast<size_t>(k)].corners;
    PlaneEquation plane;
    PlaneThroughPoints(plane, c[0], c[1], c[3]);
    Vec3 mins, maxs;
    ResetBounds(mins, maxs);
    for (int i = 0; i < 4; i++) ExtendBounds(c[i], mins, maxs);
    for (int a = 0; a < 3; a++) mins[a] = 16.0f * std::floor(mins[a] / 16.0f);
    const Vec3 n(std::fabs(plane.normal[0]), std::fabs(plane.normal[1]), std::fabs(plane.normal[2]));
    int axisS = 0, axisT = 1;
    if (n[0] >= n[1] && n[0] >= n[2]) {
      axisS = 1;
      axisT = 2;
    } else if (n[1] >= n[2]) {
      axisT = 2;
    }
    s.lmIndex = 0;
    s.lmLeft = 16 * (k % 8);
    s.lmTop = 16 * (k / 8);
    s.lmWidth = 16;
    s.lmHeight = 16;
    for (int a = 0; a < 3; a++) {
      s.lmOrigin[a] = mins[a];
      s.lmVectors[0][a] = a == axisS ? 16.0f : 0.0f;
      s.lmVectors[1][a] = a == axisT ? 16.0f : 0.0f;
      s.lmVectors[2][a] = plane.normal[a];
    }
    for (int i = 0; i < 4; i++) {
      DrawVert& v = bsp.drawVerts[4 * k + i];
      for (int a = 0; a < 3; a++) v.position[a] = c[i][a];
      v.lightmapCoord[0] = ((c[i][axisS] - mins[axisS]) / 16.0f + static_cast<float>(s.lmLeft) + 0.5f) / 128.0f;
      v.lightmapCoord[1] = ((c[i][axisT] - mins[axisT]) / 16.0f + static_cast<float>(s.lmTop) + 0.5f) / 128.0f;
      for (int a = 0; a < 3; a++) v.normal[a] = plane.normal[a];
    }
  }
  // The visibility header names the two clusters.
  const int32_t header[2] = {2, 8};
  std::memcpy(bsp.visData, header, sizeof(header));
  bsp.visDataSize = 8 + 2 * 8;
}

// A portal file of the two clusters, joined by a square on x = 0.
inline std::string TwoClusterPortals() {
  return "PRT1\n2\n1\n0\n4 0 1 0 (0 -512 -256 ) (0 -512 512 ) (0 512 512 ) (0 512 -256 )\n";
}

}  // namespace vlightfixture
