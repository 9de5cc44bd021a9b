/*
 * Measures how much of each lightmap texel is visible, sends the texels' light out again, and
 * writes the finished lightmap bytes. ComputeTexelAreas must come first: BouncePass divides by
 * vlight.texelArea, and StoreLightmaps uses it to tell covered texels from empty ones.
 * StoreLightmaps fills empty texels, blends edges with neighbouring surfaces and converts to
 * bytes, and each of these steps needs the one before to be complete. TexelIndex numbers a texel
 * across all pages; areas are stored one to a texel, light and output bytes three.
 */
#include "vlight/finish.h"

#include <algorithm>
#include <iterator>
#include <cmath>
#include <unordered_map>
#include <vector>

#include "base/output.h"
#include "base/settings.h"
#include "base/threads.h"
#include "common/windings.h"
#include "formats/bspfile.h"
#include "formats/shaders.h"
#include "light/lightcolor.h"
#include "vlight/texels.h"
#include "vlight/vlightdata.h"
#include "vlight/volumes.h"

namespace {

constexpr uint32_t NON_OCCLUDING_CONTENTS = 0xe6338078u;
constexpr int MAX_AREA_PIECES = 64;
constexpr int PAGE_TEXELS = LIGHTMAP_WIDTH * LIGHTMAP_HEIGHT;

// With pages of 128 by 128, lmIndex 1, lmTop 2, lmLeft 3, x 4 and y 5 give 16384 + 7 * 128 + 7 =
// 17287, and the texel's light starts at three times that. lmIndex must not be negative.
int64_t TexelIndex(const BspDrawSurface& s, int x, int y) {
  return int64_t(s.lmIndex) * PAGE_TEXELS + int64_t(s.lmTop + y) * LIGHTMAP_WIDTH + s.lmLeft + x;
}

Vec3 MeshPoint(const Mesh& mesh, int x, int y) {
  const DrawVert& v = mesh.verts[y * mesh.width + x];
  return Vec3(v.position[0], v.position[1], v.position[2]);
}

Vec3 MeshNormal(const Mesh& mesh, int x, int y) {
  const DrawVert& v = mesh.verts[y * mesh.width + x];
  return Vec3(v.normal[0], v.normal[1], v.normal[2]);
}

// Cuts the winding by the leaf's occluding brushes in turn and sums the area of what is left. A
// leaf without a cluster counts as hidden and gives 0.
float LeafVisibleArea(const FixedWinding& w, int leaf) {
  const BspLeaf& l = bsp.leafs[leaf];
  if (l.cluster == -1) return 0.0f;
  // Two lists that swap roles, brush by brush.
  static thread_local std::vector<FixedWinding> lists[2];
  lists[0].assign(1, w);
  lists[1].clear();
  int current = 0;
  for (int b = 0; b < l.leafBrushCount; b++) {
    const int brush = bsp.leafBrushes[l.leafBrushStart + b];
    // A brush that does not occlude passes the list on unchanged.
    if (!BrushOccludes(brush)) continue;
    std::vector<FixedWinding>& from = lists[current];
    std::vector<FixedWinding>& to = lists[1 - current];
    to.clear();
    FixedWinding out[MAX_AREA_PIECES];
    for (const FixedWinding& piece : from) {
      // The pieces made for one brush share the limit: with 60 already in the list, the next piece
      // may add 4.
      const int room = MAX_AREA_PIECES - static_cast<int>(to.size());
      const int made = VL_ChopWindingWithBrush(piece, bsp.brushes[brush], out, room);
      to.insert(to.end(), out, out + made);
    }
    if (to.empty()) return 0.0f;
    current = 1 - current;
  }
  float area = 0.0f;
  for (const FixedWinding& piece : lists[current]) area += FixedWindingArea(piece);
  return area;
}

float TexelAreaOf(const FixedWinding& square, const Vec3& normal) {
  return vlight.settings.nostitching ? FixedWindingArea(square) : VisibleArea(square, normal);
}

// A patch texel is the quad between four neighbouring mesh points; a planar texel is the square
// around its sample point, cut to the facets. Texels passed over by continue keep the area they
// had.
void SurfaceTexelAreas(int surface) {
  const BspDrawSurface& s = bsp.drawSurfaces[surface];
  const LitSurface& lit = *vlight.litSurfaces[static_cast<size_t>(surface)];
  for (int y = 0; y < s.lmHeight; y++) {
    for (int x = 0; x < s.lmWidth; x++) {
      float area = 0.0f;
      if (lit.isPatch) {
        const Mesh* mesh = lit.lightmapMesh.get();
        if (!mesh || x + 1 >= mesh->width || y + 1 >= mesh->height) continue;
        if (x == s.lmWidth - 1 || y == s.lmHeight - 1) continue;
        FixedWinding square;
        square.numpoints = 4;
        square.points[0] = MeshPoint(*mesh, x, y);
        square.points[1] = MeshPoint(*mesh, x, y + 1);
        square.points[2] = MeshPoint(*mesh, x + 1, y + 1);
        square.points[3] = MeshPoint(*mesh, x + 1, y);
        area = TexelAreaOf(square, MeshNormal(*mesh, x, y));
      } else {
        FixedWinding square;
        square.numpoints = 4;
        // The sample lies in the middle: x 3 covers 2.5 to 3.5 steps of lmVectors[0].
        const float corners[4][2] = {{-0.5f, -0.5f}, {0.5f, -0.5f}, {0.5f, 0.5f}, {-0.5f, 0.5f}};
        for (int q = 0; q < 4; q++)
          for (int k = 0; k < 3; k++)
            square.points[q][k] = s.lmOrigin[k] + (static_cast<float>(x) + corners[q][0]) * s.lmVectors[0][k] +
                                  (static_cast<float>(y) + corners[q][1]) * s.lmVectors[1][k];
        // Several facets can share a texel, so their parts are summed. The cut uses a tolerance of
        // 0, so facets on the two sides of a common edge get adjoining parts.
        for (const Facet& facet : lit.facets) {
          FixedWinding piece = square;
          bool gone = false;
          for (int b = 0; b < facet.numpoints && !gone; b++) {
            const PlaneSide side = VL_ChopWinding(piece, facet.borders[b].normal, facet.borders[b].dist, 0.0f);
            gone = side == PlaneSide::Back || side == PlaneSide::On;
          }
          if (!gone) area += TexelAreaOf(piece, facet.normal);
        }
      }
      vlight.texelArea[static_cast<size_t>(TexelIndex(s, x, y))] = area;
    }
  }
}

// Has to hold before TexelIndex or the record is used, as skipped surfaces have a null record and
// unlit ones a negative page.
bool HasLightmap(int surface) {
  return vlight.litSurfaces[static_cast<size_t>(surface)] && bsp.drawSurfaces[surface].lmIndex >= 0;
}

// Flags for a window of w by h texels at the surface's corner, smaller than the lightmap for
// patches. Covered must stay in that window; Copy goes by the lightmap and may reach beyond it.
struct SurfaceGrid {
  const BspDrawSurface* s;
  int w;
  int h;
  std::vector<uint8_t> covered;
  uint8_t& Covered(int x, int y) { return covered[static_cast<size_t>(y * w + x)]; }
  void Copy(int tx, int ty, int fx, int fy) {
    const int64_t t = TexelIndex(*s, tx, ty);
    const int64_t f = TexelIndex(*s, fx, fy);
    for (int k = 0; k < 3; k++) TexelLightRef(3 * t + k).store(TexelLightRef(3 * f + k).load());
  }
};

// The gap and end fills of one line; at(i) maps a position to (x, y).
template <typename At>
void FillGaps(SurfaceGrid& g, int length, At at) {
  // Looks for uncovered stretches between two covered positions and gives them light from those
  // two ends, then marks them covered for the passes that follow. Stretches before the first or
  // after the last covered position are left to FillEnds.
  int last = -1;
  for (int i = 0; i < length; i++) {
    int x, y;
    at(i, x, y);
    if (!g.Covered(x, y)) continue;
    if (last >= 0 && i - last > 1) {
      const int e = last;
      const int xEnd = i;
      for (int h = 0; h < (xEnd - e + 1) / 2; h++) {
        int tx, ty, fx, fy;
        at(e + 1 + h, tx, ty);
        at(xEnd, fx, fy);
        g.Copy(tx, ty, fx, fy);
        at(xEnd - 1 - h, tx, ty);
        at(e, fx, fy);
        g.Copy(tx, ty, fx, fy);
      }
      for (int k = e + 1; k < xEnd; k++) {
        int tx, ty;
        at(k, tx, ty);
        g.Covered(tx, ty) = 1;
      }
    }
    last = i;
  }
}

template <typename At>
void FillEnds(SurfaceGrid& g, int length, At at) {
  // The first pass carries light forward, the second backward: with 5 positions and just position
  // 2 covered, 3 and 4 are filled, then 1 and 0. A line with nothing covered stays as it is.
  for (int pass = 0; pass < 2; pass++) {
    int last = -1;
    for (int n = 0; n < length; n++) {
      const int i = pass == 0 ? n : length - 1 - n;
      int x, y;
      at(i, x, y);
      if (g.Covered(x, y)) {
        last = i;
        continue;
      }
      if (last < 0) continue;
      int fx, fy;
      at(last, fx, fy);
      g.Copy(x, y, fx, fy);
      g.Covered(x, y) = 1;
      last = i;
    }
  }
}

}  // namespace

// Bit 0 must be set and no bit of NON_OCCLUDING_CONTENTS. The flags are those of the brush's own
// shader; its sides are not looked at.
bool BrushOccludes(int brush) {
  const int shader = bsp.brushes[brush].shaderIndex;
  const uint32_t contents = static_cast<uint32_t>(bsp.shaders[shader].contentsFlags);
  return (contents & 1u) && !(contents & NON_OCCLUDING_CONTENTS);
}

// Sends the winding down the BSP tree and adds up the part visible in each leaf it reaches. normal
// is the way the surface faces and matters only for a winding lying in a node's plane.
float VisibleArea(const FixedWinding& w, const Vec3& normal) {
  if (bsp.numNodes == 0) return LeafVisibleArea(w, 0);
  struct Piece {
    int node;
    FixedWinding w;
  };
  static thread_local std::vector<Piece> stack;
  stack.clear();
  stack.push_back({0, w});
  float area = 0.0f;
  FixedWinding back;
  // The top piece is split in place; a back piece goes above it and is measured first.
  while (!stack.empty()) {
    Piece& piece = stack.back();
    // A negative node is a leaf: -1 is leaf 0, -6 is leaf 5.
    if (piece.node < 0) {
      area += LeafVisibleArea(piece.w, -1 - piece.node);
      stack.pop_back();
      continue;
    }
    const BspNode& node = bsp.nodes[piece.node];
    const BspPlane& plane = bsp.planes[node.planenum];
    const Vec3 planeNormal(plane.normal[0], plane.normal[1], plane.normal[2]);
    const PlaneSide side = VL_SplitWinding(piece.w, back, planeNormal, plane.distance, 0.1f);
    if (side == PlaneSide::Front) {
      piece.node = node.child[0];
    } else if (side == PlaneSide::Back) {
      piece.node = node.child[1];
    } else if (side == PlaneSide::On) {
      // A winding in the plane itself goes to the side it faces, where it can be seen.
      piece.node = Vec3Dot(normal, planeNormal) > 0.0f ? node.child[0] : node.child[1];
    } else {
      // The node has to be set before the push, because growing the stack can move what piece
      // refers to.
      piece.node = node.child[0];
      stack.push_back({node.child[1], back});
    }
  }
  return area;
}

void ComputeTexelAreas() {
  Print("Calculating visible lightmap pixel area...\n");
  // Each surface writes only its own texels' areas.
  RunWorkItems(bsp.numDrawSurfaces, false, [](int i) {
    if (HasLightmap(i)) SurfaceTexelAreas(i);
  });
}

// Sends the light gathered so far out again, one point light for a texel that has both area and
// light. texelLightCount counts floats, three to a texel.
void BouncePass() {
  const int64_t count = vlight.texelLightCount;
  // Lights read only the previous values, so no texel keeps or drops light by timing.
  std::vector<float> previous(static_cast<size_t>(count));
  for (int64_t i = 0; i < count; i++) previous[static_cast<size_t>(i)] = TexelLightValue(i);
  Print("%7i surfaces\n", bsp.numDrawSurfaces);
  RunWorkItems(bsp.numDrawSurfaces, true, [&](int surface) {
    const BspDrawSurface& s = bsp.drawSurfaces[surface];
    if (s.lmIndex < 0 || s.kind == KIND_TRIANGLES) return;
    const LitSurface* lit = vlight.litSurfaces[static_cast<size_t>(surface)].get();
    if (!lit || (!lit->isPatch && lit->facets.empty())) return;
    for (int y = 0; y < s.lmHeight; y++) {
      for (int x = 0; x < s.lmWidth; x++) {
        const int64_t t = TexelIndex(s, x, y);
        const float area = vlight.texelArea[static_cast<size_t>(t)];
        // Written as a negation so that a NaN is skipped along with 0.
        if (!(area > 0.0f)) continue;
        Vec3 position, normal;
        if (lit->isPatch) {
          const Mesh* mesh = lit->lightmapMesh.get();
          if (!mesh || x >= mesh->width || y >= mesh->height) continue;
          position = MeshPoint(*mesh, x, y);
          normal = MeshNormal(*mesh, x, y);
        } else {
          for (int k = 0; k < 3; k++)
            position[k] = s.lmOrigin[k] + static_cast<float>(x) * s.lmVectors[0][k] +
                          static_cast<float>(y) * s.lmVectors[1][k];
          normal = lit->facets[0].normal;
        }
        const Vec3 value(previous[static_cast<size_t>(3 * t)], previous[static_cast<size_t>(3 * t + 1)],
                         previous[static_cast<size_t>(3 * t + 2)]);
        LightSource light;
        light.kind = VL_POINT_LIGHT;
        Vec3AddScaled(position, 5.0f, normal, light.origin);
        NormaliseColour(value, light.colour);
        // The colour carries the hue and photons the strength: a value of length 100 with
        // pointScale 100, area 50 and bounceFactor 1 gives 100 * 0.05 * 100 / 50 = 10.
        light.photons = Vec3Length(value) * 0.05f * vlight.settings.pointScale / (area * vlight.bounceFactor);
        light.skipTexel = t;
        // A black texel gives 0, and a bounceFactor of 0 gives infinity or NaN; none of these is
        // cast.
        if (!(light.photons > 0.0f) || !std::isfinite(light.photons)) continue;
        CastLight(light);
      }
    }
  });
}

// Gives texels with too little visible area the light of covered ones in the same surface. A patch
// leaves out its last column and row, which have no area of their own, and gets them by copying at
// the end.
void FillSurfaceLightmap(int surface) {
  const BspDrawSurface& s = bsp.drawSurfaces[surface];
  const LitSurface& lit = *vlight.litSurfaces[static_cast<size_t>(surface)];
  SurfaceGrid g{&s, s.lmWidth, s.lmHeight, {}};
  if (lit.isPatch) {
    g.w--;
    g.h--;
  }
  // Also stops a patch one texel wide or high before the copies below would read from column or
  // row -1.
  if (g.w <= 0 || g.h <= 0) return;
  g.covered.assign(static_cast<size_t>(g.w * g.h), 0);
  // With a sample size of 16, a texel counts as covered above 1.6 square units.
  const float threshold = static_cast<float>(settings.samplesize) * 0.1f;
  for (int y = 0; y < g.h; y++)
    for (int x = 0; x < g.w; x++)
      g.Covered(x, y) = vlight.texelArea[static_cast<size_t>(TexelIndex(s, x, y))] > threshold;
  // Gaps go before ends: FillEnds would otherwise drag one side's light across a hole that has
  // covered texels on both sides. In both kinds of pass rows go before columns, so columns also
  // draw on what the rows filled.
  for (int y = 0; y < g.h; y++) FillGaps(g, g.w, [y](int i, int& x, int& yy) { x = i; yy = y; });
  for (int x = 0; x < g.w; x++) FillGaps(g, g.h, [x](int i, int& xx, int& y) { xx = x; y = i; });
  for (int y = 0; y < g.h; y++) FillEnds(g, g.w, [y](int i, int& x, int& yy) { x = i; yy = y; });
  for (int x = 0; x < g.w; x++) FillEnds(g, g.h, [x](int i, int& xx, int& y) { xx = x; y = i; });
  if (lit.isPatch) {
    // The column goes first: the corner then takes its light from the last column's texel one row
    // before it, which this loop has just set.
    for (int y = 0; y < s.lmHeight; y++) g.Copy(s.lmWidth - 1, y, s.lmWidth - 2, y);
    for (int x = 0; x < s.lmWidth; x++) g.Copy(x, s.lmHeight - 1, x, s.lmHeight - 2);
  }
}

namespace {

// Triangle soups take no part in stitching, neither as the surface changed nor as a neighbour.
bool Stitchable(int surface) {
  return vlight.litSurfaces[static_cast<size_t>(surface)] && !vlight.litSurfaces[static_cast<size_t>(surface)]->isTriangleSoup &&
         bsp.drawSurfaces[surface].lmIndex >= 0;
}

bool Near(const Vec3& a, const Vec3& b) {
  return std::fabs(a[0] - b[0]) <= 0.1f && std::fabs(a[1] - b[1]) <= 0.1f && std::fabs(a[2] - b[2]) <= 0.1f;
}

// Tests the cube around the sphere, the same volume NeighbourGrid files a surface under, so a
// surface that passes for a point is among that point's candidates.
bool InCube(const Vec3& p, const LitSurface& lit) {
  for (int k = 0; k < 3; k++)
    if (std::fabs(p[k] - lit.sphereOrigin[k]) > lit.sphereRadius) return false;
  return true;
}

int TexelCoord(float lm) {
  float v = 128.0f * lm;
  if (!(v >= 0.0f)) v = 0.0f;
  if (v > 127.0f) v = 127.0f;
  return static_cast<int>(v);
}

// Surfaces by the cells of a coarse grid that their cubes overlap, so an
// edge looks only at surfaces near its points; surfaces too large for the
// grid are looked at by every edge. Candidates are taken in surface order,
// so the neighbour found is the one a search of every surface finds.
struct NeighbourGrid {
  static constexpr float CELL = 256.0f;
  static constexpr int MAX_CELLS_PER_SURFACE = 64;
  std::unordered_map<uint64_t, std::vector<int>> cells;
  std::vector<int> large;

  static int64_t CellOf(float v) { return static_cast<int64_t>(std::floor(v / CELL)); }
  // Packs 21 bits an axis. Cells 2 to the 21st apart share a key, which only adds candidates that
  // InCube then rejects.
  static uint64_t Key(int64_t x, int64_t y, int64_t z) {
    return (static_cast<uint64_t>(x & 0x1fffff) << 42) | (static_cast<uint64_t>(y & 0x1fffff) << 21) |
           static_cast<uint64_t>(z & 0x1fffff);
  }
  void Build() {
    for (int n = 0; n < bsp.numDrawSurfaces; n++) {
      if (!Stitchable(n)) continue;
      const LitSurface& lit = *vlight.litSurfaces[static_cast<size_t>(n)];
      int64_t lo[3], hi[3];
      int64_t count = 1;
      for (int k = 0; k < 3; k++) {
        lo[k] = CellOf(lit.sphereOrigin[k] - lit.sphereRadius);
        hi[k] = CellOf(lit.sphereOrigin[k] + lit.sphereRadius);
        count *= hi[k] - lo[k] + 1;
      }
      // More than 64 cells, such as a block of 4 by 4 by 4, makes a surface large. The negated
      // test sends a NaN radius there too.
      if (!(lit.sphereRadius < 1.0e6f) || count > MAX_CELLS_PER_SURFACE) {
        large.push_back(n);
        continue;
      }
      for (int64_t x = lo[0]; x <= hi[0]; x++)
        for (int64_t y = lo[1]; y <= hi[1]; y++)
          for (int64_t z = lo[2]; z <= hi[2]; z++) cells[Key(x, y, z)].push_back(n);
    }
  }
  // Every list is in surface order, so merging them keeps it.
  void Candidates(const Vec3& a, const Vec3& b, std::vector<int>& out, std::vector<int>& merged) const {
    // If large holds 4 and the two cells hold 1, 7 and 1, 9, the merges give 1, 1, 4, 7, 9 and
    // unique leaves 1, 4, 7, 9. When both points lie in one cell, its list is merged twice and
    // unique removes the copies.
    out = large;
    for (const Vec3* p : {&a, &b}) {
      auto it = cells.find(Key(CellOf((*p)[0]), CellOf((*p)[1]), CellOf((*p)[2])));
      if (it == cells.end()) continue;
      merged.clear();
      std::merge(out.begin(), out.end(), it->second.begin(), it->second.end(), std::back_inserter(merged));
      out.swap(merged);
    }
    out.erase(std::unique(out.begin(), out.end()), out.end());
  }
};

// One texel copy of the stitching: texel takes the light of neighbour,
// blended with its own where the texel is covered.
struct StitchStep {
  int64_t texel;
  int64_t neighbour;
  bool ownArea;
};

// The stitch steps of each surface, one surface's run after another.
ThreadRuns<StitchStep, struct StitchTag> stitchRuns;
using StepRun = ThreadRuns<StitchStep, StitchTag>::Run;

// Which texels the surface's edges take from which neighbour texels, added
// to steps. This depends on geometry only, so every surface's list can be
// found at once; the light is then copied in surface order, as the cascade needs.
void FindStitchSteps(int surface, const NeighbourGrid& grid, std::vector<int>& candidates, std::vector<int>& merged,
                     std::vector<StitchStep>& steps) {
  // Takes the facet edges that run along one lightmap row or column, looks for the surface sharing
  // the edge, and notes texel pairs along it. Slanted edges are passed over.
  const BspDrawSurface& s = bsp.drawSurfaces[surface];
  const LitSurface& lit = *vlight.litSurfaces[static_cast<size_t>(surface)];
  const int64_t page = int64_t(s.lmIndex) * PAGE_TEXELS;
  for (const Facet& facet : lit.facets) {
    for (int k = 0; k < facet.numpoints; k++) {
      const int k1 = (k + 1) % facet.numpoints;
      int c0 = TexelCoord(facet.lmCoords[k][0]), r0 = TexelCoord(facet.lmCoords[k][1]);
      int c1 = TexelCoord(facet.lmCoords[k1][0]), r1 = TexelCoord(facet.lmCoords[k1][1]);
      Vec3 edge, inward;
      Vec3Sub(facet.points[k1], facet.points[k], edge);
      Vec3Normalise(edge, edge);
      Vec3Cross(edge, facet.normal, inward);
      int L;
      bool vertical;
      if (c0 == c1) {
        const float dot = inward[0] * facet.lmMatrix[0][0] + inward[1] * facet.lmMatrix[0][1] +
                          inward[2] * facet.lmMatrix[0][2];
        // Steps one texel away from the facet's inside: if the column grows inward, step is -1.
        // The test that follows keeps the move within the surface's rectangle, beyond which other
        // surfaces' texels may lie.
        const int step = dot >= 0.0f ? -1 : 1;
        if (c0 + step >= s.lmLeft && c0 + step <= s.lmLeft + s.lmWidth - 1) {
          c0 += step;
          c1 += step;
        }
        L = r1 - r0;
        vertical = true;
      } else if (r0 == r1) {
        const float dot = inward[0] * facet.lmMatrix[1][0] + inward[1] * facet.lmMatrix[1][1] +
                          inward[2] * facet.lmMatrix[1][2];
        const int step = dot >= 0.0f ? -1 : 1;
        if (r0 + step >= s.lmTop && r0 + step <= s.lmTop + s.lmHeight - 1) {
          r0 += step;
          r1 += step;
        }
        L = c1 - c0;
        vertical = false;
      } else {
        continue;
      }
      // The neighbour edge runs the other way along the same points.
      int neighbour = -1;
      const Facet* other = nullptr;
      int m = 0;
      grid.Candidates(facet.points[k], facet.points[k1], candidates, merged);
      for (size_t ci = 0; ci < candidates.size() && !other; ci++) {
        const int n = candidates[ci];
        if (n == surface) continue;
        const LitSurface& nl = *vlight.litSurfaces[static_cast<size_t>(n)];
        if (!InCube(facet.points[k], nl) && !InCube(facet.points[k1], nl)) continue;
        for (const Facet& nf : nl.facets) {
          // 0.9 allows about 26 degrees between the two facings. One facet speaks for a whole
          // planar surface, so the search leaves it; the facets of a patch can face different ways
          // and the next may fit.
          if (Vec3Dot(nf.normal, facet.normal) < 0.9f) {
            if (!nl.isPatch) break;
            continue;
          }
          for (int q = 0; q < nf.numpoints; q++) {
            const int q1 = (q + 1) % nf.numpoints;
            if (Near(nf.points[q], facet.points[k1]) && Near(nf.points[q1], facet.points[k])) {
              other = &nf;
              m = q;
              neighbour = n;
              break;
            }
          }
          if (other) break;
        }
      }
      if (!other) continue;
      const BspDrawSurface& ns = bsp.drawSurfaces[neighbour];
      // Corner m lies at k1, so m1 is the corner at k, and the neighbour's texels are followed
      // from there.
      const int m1 = (m + 1) % other->numpoints;
      float nc = static_cast<float>(TexelCoord(other->lmCoords[m1][0]));
      float nr = static_cast<float>(TexelCoord(other->lmCoords[m1][1]));
      const float ec = static_cast<float>(TexelCoord(other->lmCoords[m][0]));
      const float er = static_cast<float>(TexelCoord(other->lmCoords[m][1]));
      float dc = ec - nc, dr = er - nr;
      if (L != 0) {
        dc /= static_cast<float>(L);
        dr /= static_cast<float>(L);
      }
      // Moving a whole texel or more in both directions at each step means a slanted edge on the
      // neighbour's page, which is not used.
      if (static_cast<int>(dc) != 0 && static_cast<int>(dr) != 0) continue;
      const int64_t npage = int64_t(ns.lmIndex) * PAGE_TEXELS;
      const int count = L < 0 ? -L : L;
      const int dir = L < 0 ? -1 : 1;
      int c = c0, r = r0;
      // The end is tested after the pair is added, so both end texels are included: L 3 gives four
      // pairs, and L 0, an edge within one texel, gives one.
      for (int i = 0;; i++) {
        const int64_t t = page + int64_t(r) * LIGHTMAP_WIDTH + c;
        const int64_t nt = npage + int64_t(static_cast<int>(nr)) * LIGHTMAP_WIDTH + static_cast<int>(nc);
        // Both texels' last channels have to lie within the light array, since the copying in
        // StoreLightmaps does not test again.
        if (3 * t + 2 < vlight.texelLightCount && 3 * nt + 2 < vlight.texelLightCount)
          steps.push_back({t, nt, vlight.texelArea[static_cast<size_t>(t)] >= 0.01f});
        if (i >= count) break;
        nc = std::min(std::max(nc + dc, static_cast<float>(ns.lmLeft)), static_cast<float>(ns.lmLeft + ns.lmWidth - 1));
        nr = std::min(std::max(nr + dr, static_cast<float>(ns.lmTop)), static_cast<float>(ns.lmTop + ns.lmHeight - 1));
        if (vertical)
          r += dir;
        else
          c += dir;
      }
    }
  }
}

}  // namespace

void StoreLightmaps() {
  Print("Storing lightmaps...\n");
  // Filling and converting touch only the surface's own texels; stitching
  // reads its neighbours' and so copies in surface order on this thread.
  double since = PhaseClock();
  // The stitching's grid reads only the surfaces' bounds, so one thread
  // builds it while the others fill.
  NeighbourGrid grid;
  // Item 0 builds the grid, so surface n is item n + 1.
  RunWorkItems(bsp.numDrawSurfaces + 1, false, [&grid](int item) {
    if (item == 0) {
      grid.Build();
      return;
    }
    if (HasLightmap(item - 1)) FillSurfaceLightmap(item - 1);
  });
  PrintVerbose("  fill %8.3f s\n", PhaseClock() - since);
  since = PhaseClock();
  std::vector<StepRun> runs(static_cast<size_t>(bsp.numDrawSurfaces));
  stitchRuns.StartPhase();
  RunWorkItems(bsp.numDrawSurfaces, false, [&grid, &runs](int i) {
    thread_local std::vector<int> candidates, merged;
    if (!Stitchable(i)) return;
    std::vector<StitchStep>& steps = stitchRuns.Buffer();
    // A surface that is not stitched keeps null items and is passed over when copying. Offsets are
    // stored because steps can move as it grows.
    StepRun& run = runs[static_cast<size_t>(i)];
    run.items = &steps;
    run.begin = steps.size();
    FindStitchSteps(i, grid, candidates, merged, steps);
    run.end = steps.size();
  });
  // The texels of the steps a little ahead are fetched while these are copied.
  constexpr size_t AHEAD = 8;
  // A later surface reads texels that earlier ones have changed, so another order would give other
  // light.
  for (const StepRun& run : runs) {
    if (!run.items) continue;
    const StitchStep* steps = run.items->data();
    for (size_t k = run.begin; k < run.end; k++) {
      if (k + AHEAD < run.end) {
        __builtin_prefetch(&vlight.texelLight[3 * steps[k + AHEAD].texel], 1);
        __builtin_prefetch(&vlight.texelLight[3 * steps[k + AHEAD].neighbour], 0);
      }
      const StitchStep& step = steps[k];
      // A texel at 100 with a neighbour at 200 becomes 0.7 * 200 + 0.3 * 100 = 170; an uncovered
      // one takes 200 as it is. The neighbour's texel is not changed by this step.
      for (int q = 0; q < 3; q++) {
        const float mine = TexelLightValue(3 * step.texel + q);
        const float theirs = TexelLightValue(3 * step.neighbour + q);
        SetTexelLight(3 * step.texel + q, step.ownArea ? 0.7f * theirs + 0.3f * mine : theirs);
      }
    }
  }
  PrintVerbose("  stitch %8.3f s\n", PhaseClock() - since);
  RunWorkItems(bsp.numDrawSurfaces, false, [](int i) {
    if (!HasLightmap(i)) return;
    const BspDrawSurface& s = bsp.drawSurfaces[i];
    for (int y = 0; y < s.lmHeight; y++) {
      for (int x = 0; x < s.lmWidth; x++) {
        const int64_t t = TexelIndex(s, x, y);
        Vec3 colour;
        // Ambient goes into the bytes and not into the stored texel light, so filling and
        // stitching work without it.
        for (int k = 0; k < 3; k++) colour[k] = TexelLightValue(3 * t + k) + vlight.ambient[k];
        ColorToBytes(colour, &bsp.lightBytes[3 * t]);
      }
    }
  });
}
