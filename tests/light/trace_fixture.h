// Small levels made directly in the level tables, for the tracer's tests:
// planes, nodes, leaves with their surface lists, and draw surfaces.
#pragma once

#include <initializer_list>
#include <string>
#include <vector>

#include "common/mathlib.h"
#include "formats/bspfile.h"
#include "formats/shaders.h"

struct LevelVert {
  Vec3 position;
  float s = 0.0f;
  float t = 0.0f;
};

class LevelBuilder {
 public:
  LevelBuilder() {
    ResetBspFile();
    AllocDrawVerts(0);
    ResetDrawSurfaces();
    bsp.numDrawSurfaces = 0;
  }

  int Plane(const Vec3& normal, float dist) {
    BspPlane& p = bsp.planes[bsp.numPlanes];
    p.normal[0] = normal[0];
    p.normal[1] = normal[1];
    p.normal[2] = normal[2];
    p.distance = dist;
    return bsp.numPlanes++;
  }
  // Children: a node index, or Leaf(l).
  int Node(int plane, int front, int back) {
    BspNode& n = bsp.nodes[bsp.numNodes];
    n = BspNode();
    n.planenum = plane;
    n.child[0] = front;
    n.child[1] = back;
    return bsp.numNodes++;
  }
  static int LeafChild(int leaf) { return -(leaf + 1); }
  // cluster -1 makes an opaque leaf.
  int Leaf(int cluster, std::initializer_list<int> surfaces = {}) {
    BspLeaf& l = bsp.leafs[bsp.numLeafs];
    l = BspLeaf();
    l.cluster = cluster;
    l.leafSurfaceStart = bsp.numLeafSurfaces;
    l.leafSurfaceCount = static_cast<int>(surfaces.size());
    for (int s : surfaces) bsp.leafSurfaces[bsp.numLeafSurfaces++] = s;
    return bsp.numLeafs++;
  }
  // A leaf's surface list is filled after the surfaces exist.
  void SetLeafSurfaces(int leaf, std::initializer_list<int> surfaces) {
    BspLeaf& l = bsp.leafs[leaf];
    l.leafSurfaceStart = bsp.numLeafSurfaces;
    l.leafSurfaceCount = static_cast<int>(surfaces.size());
    for (int s : surfaces) bsp.leafSurfaces[bsp.numLeafSurfaces++] = s;
  }
  int Shader(const std::string& name) {
    BspShader& s = bsp.shaders[bsp.numShaders];
    s = BspShader();
    for (size_t i = 0; i < name.size() && i < sizeof(s.shaderName); i++) s.shaderName[i] = name[i];
    return bsp.numShaders++;
  }
  // A planar or triangle surface from its vertexes and index list.
  int Surface(int kind, int shader, const std::vector<LevelVert>& verts, const std::vector<int>& indexes) {
    BspDrawSurface surface{};
    surface.kind = kind;
    surface.shaderIndex = shader;
    surface.fogIndex = -1;
    surface.vertStart = bsp.numDrawVerts;
    surface.vertCount = static_cast<int>(verts.size());
    surface.indexStart = bsp.numDrawIndexes;
    surface.indexCount = static_cast<int>(indexes.size());
    for (const LevelVert& v : verts) AddVert(v);
    for (int i : indexes) bsp.drawIndexes[bsp.numDrawIndexes++] = i;
    return AddSurface(surface);
  }
  // A patch from its control points, row by row.
  int Patch(int shader, int columns, int rows, const std::vector<LevelVert>& verts) {
    BspDrawSurface surface{};
    surface.kind = KIND_PATCH;
    surface.shaderIndex = shader;
    surface.fogIndex = -1;
    surface.vertStart = bsp.numDrawVerts;
    surface.vertCount = static_cast<int>(verts.size());
    surface.patchColumns = columns;
    surface.patchRows = rows;
    for (const LevelVert& v : verts) AddVert(v);
    return AddSurface(surface);
  }
  // A rectangle of corners c0..c3 in order around it, as the two triangles
  // (c0, c1, c3) and (c3, c1, c2) the compiler writes for a quad.
  int Rectangle(int shader, const LevelVert& c0, const LevelVert& c1, const LevelVert& c2, const LevelVert& c3) {
    return Surface(KIND_PLANAR, shader, {c0, c1, c2, c3}, {0, 1, 3, 3, 1, 2});
  }

 private:
  void AddVert(const LevelVert& v) {
    IncDrawVerts();
    DrawVert& d = bsp.drawVerts[bsp.numDrawVerts - 1];
    d = DrawVert();
    d.position[0] = v.position[0];
    d.position[1] = v.position[1];
    d.position[2] = v.position[2];
    d.texCoord[0] = v.s;
    d.texCoord[1] = v.t;
  }
  int AddSurface(const BspDrawSurface& surface) {
    bsp.drawSurfaces[bsp.numDrawSurfaces] = surface;
    return bsp.numDrawSurfaces++;
  }
};

// Gives a shader record the bits and one uniform colour and alpha before the
// trace set-up looks it up (a name no script defines gets a white 64 x 64 image).
inline ShaderInfo* SetShader(const std::string& name, int surfaceFlags, int contentsFlags) {
  ShaderInfo* shader = FindShaderInfo(name.c_str());
  shader->surfaceFlags = surfaceFlags;
  shader->contentsFlags = contentsFlags;
  return shader;
}

inline void FillImage(ShaderInfo* shader, uint8_t r, uint8_t g, uint8_t b, uint8_t a) {
  for (int i = 0; i < shader->imageWidth * shader->imageHeight; i++) {
    uint8_t* p = shader->imagePixels + 4 * i;
    p[0] = r;
    p[1] = g;
    p[2] = b;
    p[3] = a;
  }
}
