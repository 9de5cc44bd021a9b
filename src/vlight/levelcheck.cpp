/*
 * Stops with an error on a level whose tables point outside one another or hold unusable numbers,
 * so that later code can follow the checked indexes without testing them again. The tree is walked
 * from its root, while the brush, number and surface checks scan their tables from end to end. The
 * first failed test calls Error, and the code relies on that call not returning, since the next
 * lines use the value just tested. The level itself is not changed.
 */
#include "vlight/levelcheck.h"

#include <vector>

#include "base/output.h"
#include "formats/bspfile.h"
#include "formats/mesh.h"

namespace {

// The 64-bit parameters keep start + count from overflowing: 2147483647 + 1 is compared as it is,
// not wrapped to a negative number. An empty range may start right at the end of the table.
bool InRange(int64_t start, int64_t count, int64_t size) { return start >= 0 && count >= 0 && start + count <= size; }

// A level without nodes passes as long as it has a leaf. Nodes that the root does not lead to are
// not looked at.
void CheckTree() {
  if (bsp.numLeafs == 0) Error("The level has no leaves");
  if (bsp.numNodes == 0) return;
  // Each node is reached once from the root, or the tree has a cycle or a shared child.
  std::vector<uint8_t> seen(static_cast<size_t>(bsp.numNodes), 0);
  // Only node numbers already found in range are pushed, so seen and the node table can be indexed
  // straight after the pop. Since a second visit is an error, the loop ends after at most numNodes
  // nodes, even with a cycle.
  std::vector<int> stack{0};
  while (!stack.empty()) {
    const int n = stack.back();
    stack.pop_back();
    if (seen[static_cast<size_t>(n)]) Error("Node %i is reached twice from the root of the level's tree", n);
    seen[static_cast<size_t>(n)] = 1;
    const BspNode& node = bsp.nodes[n];
    if (node.planenum < 0 || node.planenum >= bsp.numPlanes)
      Error("Node %i has plane %i, outside the %i planes", n, node.planenum, bsp.numPlanes);
    for (int side = 0; side < 2; side++) {
      const int child = node.child[side];
      if (child >= 0) {
        if (child >= bsp.numNodes) Error("Node %i has child node %i, outside the %i nodes", n, child, bsp.numNodes);
        // A negative child is a leaf, stored as -1 - leaf: -1 is leaf 0 and -6 is leaf 5.
        stack.push_back(child);
      } else if (-1 - int64_t(child) >= bsp.numLeafs) {
        Error("Node %i has child leaf %lld, outside the %i leaves", n, static_cast<long long>(-1 - int64_t(child)),
              bsp.numLeafs);
      }
    }
  }
}

// Covers each link of the chain from leaf to leaf brush, brush, side, and then plane and shader.
// Entries are tested even when no leaf or brush refers to them.
void CheckBrushes() {
  for (int i = 0; i < bsp.numLeafs; i++) {
    const BspLeaf& leaf = bsp.leafs[i];
    if (!InRange(leaf.leafBrushStart, leaf.leafBrushCount, bsp.numLeafBrushes))
      Error("Leaf %i lists brushes outside the leaf brush table", i);
    // A cluster of -1 is accepted; anything lower is not.
    if (leaf.cluster < -1) Error("Leaf %i has cluster %i", i, leaf.cluster);
  }
  for (int i = 0; i < bsp.numLeafBrushes; i++)
    if (bsp.leafBrushes[i] < 0 || bsp.leafBrushes[i] >= bsp.numBrushes)
      Error("Leaf brush %i names brush %i, outside the %i brushes", i, bsp.leafBrushes[i], bsp.numBrushes);
  for (int i = 0; i < bsp.numBrushes; i++) {
    const BspBrush& b = bsp.brushes[i];
    if (!InRange(b.sideStart, b.sideCount, bsp.numBrushSides)) Error("Brush %i has sides outside the side table", i);
    if (b.shaderIndex < 0 || b.shaderIndex >= bsp.numShaders) Error("Brush %i has shader %i", i, b.shaderIndex);
  }
  for (int i = 0; i < bsp.numBrushSides; i++) {
    const BspBrushSide& s = bsp.brushSides[i];
    if (s.planenum < 0 || s.planenum >= bsp.numPlanes) Error("Brush side %i has plane %i", i, s.planenum);
    if (s.shaderIndex < 0 || s.shaderIndex >= bsp.numShaders) Error("Brush side %i has shader %i", i, s.shaderIndex);
  }
}

// Written as two comparisons that must both hold, because any comparison with NaN is false: NaN
// fails here just as the infinities do. Testing for values outside the range instead would let NaN
// through.
bool Sane(float v) { return v > -1.0e7f && v < 1.0e7f; }

// Geometry far beyond the world box or not finite would overflow the integer texel sizes.
void CheckNumbers() {
  for (int i = 0; i < bsp.numPlanes; i++) {
    const BspPlane& p = bsp.planes[i];
    if (!Sane(p.normal[0]) || !Sane(p.normal[1]) || !Sane(p.normal[2]) || !Sane(p.distance))
      Error("Plane %i has a number that is not finite or lies beyond +-1e7", i);
  }
  for (int i = 0; i < bsp.numDrawVerts; i++) {
    const DrawVert& v = bsp.drawVerts[i];
    const float values[10] = {v.position[0], v.position[1], v.position[2], v.texCoord[0], v.texCoord[1],
                              v.lightmapCoord[0], v.lightmapCoord[1], v.normal[0], v.normal[1], v.normal[2]};
    for (float value : values)
      if (!Sane(value)) Error("Draw vertex %i has a number that is not finite or lies beyond +-1e7", i);
  }
  for (int i = 0; i < bsp.numDrawSurfaces; i++) {
    const BspDrawSurface& s = bsp.drawSurfaces[i];
    // Surfaces without a lightmap are held to this too, as lmIndex is not consulted here.
    for (int k = 0; k < 3; k++) {
      bool ok = Sane(s.lmOrigin[k]);
      for (int r = 0; r < 3; r++) ok = ok && Sane(s.lmVectors[r][k]);
      if (!ok) Error("Draw surface %i has a lightmap vector that is not finite or lies beyond +-1e7", i);
    }
  }
}

void CheckSurfaces() {
  // Whole pages only: the division drops an incomplete page at the end, so a surface cannot refer
  // to it.
  const int64_t pages = bsp.lightBytesSize / LIGHTMAP_PAGE_BYTES;
  for (int i = 0; i < bsp.numDrawSurfaces; i++) {
    const BspDrawSurface& s = bsp.drawSurfaces[i];
    if (s.shaderIndex < 0 || s.shaderIndex >= bsp.numShaders)
      Error("Draw surface %i has shader %i, outside the %i shaders", i, s.shaderIndex, bsp.numShaders);
    if (!InRange(s.vertStart, s.vertCount, bsp.numDrawVerts)) Error("Draw surface %i has vertices outside the table", i);
    if (s.kind == KIND_PATCH) {
      // The product is taken in 64 bits because it is compared before the axis limits are tested.
      // Both axes must be odd and at least 3: 5 x 3 with 15 vertices passes, 4 x 3 with 12 does
      // not.
      if (int64_t(s.patchColumns) * s.patchRows != s.vertCount || s.patchColumns < 3 || s.patchRows < 3 ||
          s.patchColumns > MAX_CONTROL_GRID_AXIS || s.patchRows > MAX_CONTROL_GRID_AXIS || !(s.patchColumns & 1) ||
          !(s.patchRows & 1))
        Error("Draw surface %i is a patch of %i x %i control points with %i vertices", i, s.patchColumns,
              s.patchRows, s.vertCount);
    } else if (s.kind == KIND_PLANAR || s.kind == KIND_TRIANGLES) {
      if (!InRange(s.indexStart, s.indexCount, bsp.numDrawIndexes))
        Error("Draw surface %i has indexes outside the table", i);
      for (int k = 0; k < s.indexCount; k++) {
        const int32_t index = bsp.drawIndexes[s.indexStart + k];
        // Indexes count from the surface's own vertStart. As the vertex range was tested above, an
        // index below vertCount also stays within the whole vertex table.
        if (index < 0 || index >= s.vertCount)
          Error("Draw surface %i has index %i, outside its %i vertices", i, index, s.vertCount);
      }
    }
    // A negative lmIndex means there is no page to lie in, so the rectangle is left untested.
    if (s.lmIndex < 0) continue;
    // The mask reads the size as 0 to 255, so a stored -128 counts as 128.
    const int width = s.lmWidth & 0xff;
    const int height = s.lmHeight & 0xff;
    // A rectangle may end exactly at the page's edge, hence > for the sums but >= for the page
    // number: with 3 pages the last valid one is 2.
    if (s.lmIndex >= pages || s.lmLeft < 0 || s.lmTop < 0 || s.lmLeft + width > LIGHTMAP_WIDTH ||
        s.lmTop + height > LIGHTMAP_HEIGHT)
      Error("Draw surface %i has a lightmap outside its page (page %i, %i %i, %i x %i)", i, s.lmIndex, s.lmLeft,
            s.lmTop, width, height);
  }
}

}  // namespace

// No check depends on an earlier one; their order only decides which error is reported first.
void CheckLevelForVolumeLight() {
  CheckTree();
  CheckBrushes();
  CheckNumbers();
  CheckSurfaces();
}
