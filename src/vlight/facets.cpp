/*
 * Cuts draw surfaces into flat facets of three or four corners and finds which clusters they
 * reach. BuildFacets runs a work item per surface that stores the LitSurface, fills its facets
 * from the triangle list or a subdivided patch mesh, and bounds them. Facet numbers start from 0
 * within a surface and are shifted to global ones afterwards on one thread. LinkSurfacesToClusters
 * then sends the facets down the BSP tree and packs the surface lists, so vlight.clusters must
 * already have its entries. Skipped surfaces leave a null record that later loops test for.
 */
#include "vlight/facets.h"

#include <climits>
#include <cmath>
#include <cstring>
#include <utility>
#include <algorithm>

#include "base/output.h"
#include "base/settings.h"
#include "base/threads.h"
#include "formats/shaders.h"
#include "vlight/lightmapbits.h"

namespace {

Vec3 PositionOf(const DrawVert& v) { return Vec3(v.position[0], v.position[1], v.position[2]); }

void ReportBadMatrix(bool newline) {
  if (newline) {
    if (vlight.badMatrixReported.exchange(true)) return;
    Print("Bad lightmap matrix\n");
  } else {
    Print("Bad lightmap matrix");
  }
}

// Solves for the row that turns a position into a texture coordinate, from the first three
// corners. There is no constant term, so corners whose plane passes through the origin may have no
// exact answer.
void TextureMatrix(Facet& facet, const DrawVert* v[3]) {
  const Vec3 rows[3] = {PositionOf(*v[0]), PositionOf(*v[1]), PositionOf(*v[2])};
  for (int k = 0; k < 2; k++) {
    const float rhs[3] = {v[0]->texCoord[k], v[1]->texCoord[k], v[2]->texCoord[k]};
    float x[3];
    SolveThreeByThree(rows, rhs, x);
    facet.texMatrix[k][0] = x[0];
    facet.texMatrix[k][1] = x[1];
    facet.texMatrix[k][2] = x[2];
    facet.texMatrix[k][3] = 0.0f;
  }
}

void PatchLightmapMatrix(int surface, Facet& facet, const DrawVert* v[3]) {
  const BspDrawSurface& s = bsp.drawSurfaces[surface];
  facet.lmOrigin = Vec3();
  const Vec3 rows[3] = {PositionOf(*v[0]), PositionOf(*v[1]), PositionOf(*v[2])};
  // Centre of the surface's first texel on the page: lmLeft 10 gives 10.5 / 128 = 0.08203. Taken
  // out of the right side, it leaves a matrix that yields page fractions relative to that texel.
  const float offsets[2] = {(static_cast<float>(s.lmLeft) + 0.5f) / 128.0f, (static_cast<float>(s.lmTop) + 0.5f) / 128.0f};
  for (int k = 0; k < 2; k++) {
    float rhs[3];
    for (int i = 0; i < 3; i++) rhs[i] = v[i]->lightmapCoord[k] - offsets[k];
    float x[3];
    SolveThreeByThree(rows, rhs, x);
    for (int j = 0; j < 3; j++) facet.lmMatrix[k][j] = x[j];
    facet.lmMatrix[k][3] = 0.0f;
    // Coordinates of a surface without a lightmap mean nothing.
    for (int i = 0; i < 3 && s.lmIndex >= 0; i++) {
      // Putting the corners back in reveals an inexact solution, as after a skipped pivot. The
      // tolerance of 0.01 is 1.28 texels on a page of 128.
      const float value = rows[i][0] * x[0] + rows[i][1] * x[1] + rows[i][2] * x[2];
      if (std::fabs(value - rhs[i]) > 0.01f) ReportBadMatrix(true);
    }
  }
}

// The compile run's lightmap projection of a surface, made once for all its facets.
struct SurfaceProjection {
  int surface = -1;
  int generation = -1;
  Vec3 origin;
  float rows[2][4] = {};
};

// A work item builds one surface's facets after another's on its thread.
thread_local SurfaceProjection cached;

// Returns this thread's cached projection, recomputed for a new surface or a new BuildFacets run.
// The next call for another surface overwrites what the reference shows, so PlanarLightmapMatrix
// copies it.
const SurfaceProjection& ProjectionOf(int surface) {
  if (cached.surface == surface && cached.generation == vlight.facetGeneration) return cached;
  cached.generation = vlight.facetGeneration;
  const BspDrawSurface& s = bsp.drawSurfaces[surface];
  const float sampleSize = static_cast<float>(SurfaceSampleSize(surface, vlight.litSurfaces[surface]->shader));
  Vec3 mins, maxs;
  ResetBounds(mins, maxs);
  for (int i = 0; i < s.vertCount; i++) ExtendBounds(PositionOf(bsp.drawVerts[s.vertStart + i]), mins, maxs);
  float size[3];
  for (int a = 0; a < 3; a++) {
    // Bounds are widened to whole samples: with size 16, 5 to 70 becomes 0 to 80, and size is 80 /
    // 16 + 1 = 6 samples, both ends counted.
    mins[a] = sampleSize * std::floor(mins[a] / sampleSize);
    maxs[a] = sampleSize * std::ceil(maxs[a] / sampleSize);
    size[a] = std::floor((maxs[a] - mins[a]) / sampleSize + 1.0f);
  }
  cached.surface = surface;
  cached.origin = mins;
  const Vec3 planeNormal(std::fabs(s.lmVectors[2][0]), std::fabs(s.lmVectors[2][1]), std::fabs(s.lmVectors[2][2]));
  int axisS, axisT;
  // The axis nearest the normal is dropped and the other two become s and t. Ties go to the
  // earlier axis: (0.6, 0.6, 0.5) drops x and keeps y and z.
  if (planeNormal[0] >= planeNormal[1] && planeNormal[0] >= planeNormal[2]) {
    axisS = 1;
    axisT = 2;
  } else if (planeNormal[1] >= planeNormal[0] && planeNormal[1] >= planeNormal[2]) {
    axisS = 0;
    axisT = 2;
  } else {
    axisS = 0;
    axisT = 1;
  }
  const float width = size[axisS];
  const float height = size[axisT];
  for (int k = 0; k < 2; k++)
    for (int j = 0; j < 4; j++) cached.rows[k][j] = 0.0f;
  cached.rows[0][axisS] = 1.0f / sampleSize;
  cached.rows[1][axisT] = 1.0f / sampleSize;
  // A surface wider than the page is squeezed to fit: 160 samples on a page 128 wide scale the row
  // by 0.8.
  if (width > static_cast<float>(LIGHTMAP_WIDTH)) cached.rows[0][axisS] *= static_cast<float>(LIGHTMAP_WIDTH) / width;
  if (height > static_cast<float>(LIGHTMAP_HEIGHT)) cached.rows[1][axisT] *= static_cast<float>(LIGHTMAP_HEIGHT) / height;
  return cached;
}

// The matrix yields texels from lmOrigin; adding the offset and dividing by 128 gives the page
// coordinate. With 16 units a sample and lmLeft 10, a point 32 units along s gives (2 + 10.5) /
// 128 = 0.0977, which is compared with the stored coordinate.
void PlanarLightmapMatrix(int surface, Facet& facet, const DrawVert* v[3]) {
  const BspDrawSurface& s = bsp.drawSurfaces[surface];
  const SurfaceProjection& projection = ProjectionOf(surface);
  facet.lmOrigin = projection.origin;
  std::memcpy(facet.lmMatrix, projection.rows, sizeof(facet.lmMatrix));
  const float offsets[2] = {static_cast<float>(s.lmLeft) + 0.5f, static_cast<float>(s.lmTop) + 0.5f};
  for (int i = 0; i < 3 && s.lmIndex >= 0; i++) {
    Vec3 d;
    Vec3Sub(PositionOf(*v[i]), facet.lmOrigin, d);
    for (int k = 0; k < 2; k++) {
      const float coord =
          (d[0] * facet.lmMatrix[k][0] + d[1] * facet.lmMatrix[k][1] + d[2] * facet.lmMatrix[k][2] + offsets[k]) /
          128.0f;
      if (std::fabs(coord - v[i]->lightmapCoord[k]) > 0.01f) ReportBadMatrix(false);
    }
  }
}

void FacetMatrices(int surface, Facet& facet, const DrawVert* v[3]) {
  TextureMatrix(facet, v);
  if (bsp.drawSurfaces[surface].kind == KIND_PATCH)
    PatchLightmapMatrix(surface, facet, v);
  else
    PlanarLightmapMatrix(surface, facet, v);
}

// Borders facing into the facet; false when an edge is shorter than 0.1.
bool MakeBorders(Facet& facet) {
  // Corners must run clockwise seen from the side the normal points to. For normal (0, 0, 1) and
  // corners (0, 0, 0), (0, 8, 0), (8, 8, 0), the first edge gives border normal (1, 0, 0) at
  // distance 0, facing the third corner.
  for (int i = 0; i < facet.numpoints; i++) {
    const Vec3& p0 = facet.points[i];
    const Vec3& p1 = facet.points[(i + 1) % facet.numpoints];
    Vec3 edge, normal;
    Vec3Sub(p0, p1, edge);
    // Tested before normalising, which needs a usable length. Borders made so far stay behind, so
    // callers set numpoints to 0 on failure.
    if (Vec3Length(edge) < 0.1f) return false;
    Vec3Cross(facet.normal, edge, normal);
    Vec3Normalise(normal, normal);
    facet.borders[i].normal = normal;
    facet.borders[i].dist = Vec3Dot(normal, p0);
  }
  return true;
}

void SetCorners(Facet& facet, const DrawVert* const* v, int count) {
  facet.numpoints = count;
  for (int i = 0; i < count; i++) {
    facet.points[i] = PositionOf(*v[i]);
    facet.lmCoords[i][0] = v[i]->lightmapCoord[0];
    facet.lmCoords[i][1] = v[i]->lightmapCoord[1];
  }
}

// Joins two successive triangles into a quad where they share an edge. Indexes 0 1 2 and 2 1 3
// share the edge 2-1 and become the corners 0, 1, 3, 2.
void PlanarFacets(int surface, LitSurface& lit) {
  const BspDrawSurface& s = bsp.drawSurfaces[surface];
  const int triangles = s.indexCount / 3;
  // One slot a triangle is the most needed. made moves on only for an accepted facet, so a
  // rejected slot is used again.
  lit.facets.resize(static_cast<size_t>(triangles));
  int made = 0;
  for (int k = 0; k < triangles; k++) {
    const int32_t* index = &bsp.drawIndexes[s.indexStart + 3 * k];
    const DrawVert& a = bsp.drawVerts[s.vertStart + index[0]];
    const DrawVert& b = bsp.drawVerts[s.vertStart + index[1]];
    const DrawVert& c = bsp.drawVerts[s.vertStart + index[2]];
    Facet& facet = lit.facets[static_cast<size_t>(made)];
    if (k + 1 < triangles && index[3] == index[2] && index[4] == index[1]) {
      const DrawVert& f = bsp.drawVerts[s.vertStart + index[5]];
      if (FacetFromQuad(surface, facet, a, b, f, c)) {
        made++;
        k++;
        continue;
      }
    }
    if (FacetFromTriangle(surface, facet, a, b, c)) made++;
  }
  lit.facets.resize(static_cast<size_t>(made));
}

// The control grid is subdivided, moved onto the curve and given normals before straight columns
// and rows are removed. The facets come from this reduced mesh, while lightmapMesh is kept for the
// texel work.
void PatchFacets(int surface, LitSurface& lit) {
  const BspDrawSurface& s = bsp.drawSurfaces[surface];
  MeshPtr control = MeshForControlGrid(s.patchColumns, s.patchRows, &bsp.drawVerts[s.vertStart], s.vertCount);
  MeshPtr subdivided = SubdivideMesh(*control, 8.0f, 999.0f, nullptr);
  PutMeshOnCurve(*subdivided);
  MakeMeshNormals(*subdivided);
  MeshPtr mesh = RemoveLinearMeshColumnsRows(*subdivided, nullptr);
  subdivided.reset();
  control.reset();

  int widths[MAX_EXPANDED_AXIS] = {};
  int heights[MAX_EXPANDED_AXIS] = {};
  if (s.lmIndex >= 0) {
    const int sampleSize = SurfaceSampleSize(surface, lit.shader);
    lit.lightmapMesh =
        SubdivideMeshQuads(*mesh, static_cast<float>(sampleSize), LIGHTMAP_WIDTH, widths, heights, nullptr);
  }
  const int columns = mesh->width;
  const int rows = mesh->height;
  lit.facets.resize(static_cast<size_t>((columns - 1) * (rows - 1) * 2));
  int made = 0;
  int left = 0;
  for (int x = 0; x + 1 < columns; x++) {
    int top = 0;
    for (int y = 0; y + 1 < rows; y++) {
      const DrawVert& a = mesh->verts[y * columns + x];
      const DrawVert& b = mesh->verts[(y + 1) * columns + x];
      const DrawVert& c = mesh->verts[(y + 1) * columns + x + 1];
      const DrawVert& d = mesh->verts[y * columns + x + 1];
      const int rect[4] = {left, top, widths[x], heights[y]};
      auto place = [&](Facet& facet) {
        for (int k = 0; k < 4; k++) facet.lmRect[k] = rect[k];
        made++;
      };
      // A cell that is refused as a quad is split along the a-c diagonal, and either half may be
      // dropped by itself. place advances made, so it must follow an accepted facet.
      if (FacetFromQuad(surface, lit.facets[static_cast<size_t>(made)], a, b, c, d)) {
        place(lit.facets[static_cast<size_t>(made)]);
      } else {
        if (FacetFromTriangle(surface, lit.facets[static_cast<size_t>(made)], a, b, c))
          place(lit.facets[static_cast<size_t>(made)]);
        if (FacetFromTriangle(surface, lit.facets[static_cast<size_t>(made)], a, c, d))
          place(lit.facets[static_cast<size_t>(made)]);
      }
      top += heights[y];
    }
    left += widths[x];
  }
  lit.facets.resize(static_cast<size_t>(made));
  lit.isPatch = true;
}

bool SkipSurface(int surface, const ShaderInfo* shader) {
  const BspDrawSurface& s = bsp.drawSurfaces[surface];
  if (surface < static_cast<int>(vlight.originMarked.size()) && vlight.originMarked[static_cast<size_t>(surface)])
    return true;
  if (s.indexCount == 0 && s.patchColumns == 0) return true;
  return (shader->contentsFlags & CONTENTS_TRANSLUCENT) && !(shader->surfaceFlags & SURF_ALPHASHADOW) && s.lmIndex < 0;
}

}  // namespace

// Works on a copy, so the inputs stay as they were. With rows (1, 0, 0), (0, 1, 0) and (1, 1, 0)
// the third column is all 0, its step is skipped and out[2] becomes 0.
void SolveThreeByThree(const Vec3 rows[3], const float rhs[3], float out[3]) {
  float m[3][4];
  for (int r = 0; r < 3; r++) {
    for (int c = 0; c < 3; c++) m[r][c] = rows[r][c];
    m[r][3] = rhs[r];
  }
  bool skipped[3] = {false, false, false};
  for (int col = 0; col < 3; col++) {
    int pivot = col;
    for (int r = col + 1; r < 3; r++)
      if (std::fabs(m[r][col]) > std::fabs(m[pivot][col])) pivot = r;
    if (pivot != col)
      for (int c = 0; c < 4; c++) std::swap(m[pivot][c], m[col][c]);
    if (m[col][col] == 0.0f) {
      skipped[col] = true;
      continue;
    }
    for (int r = col + 1; r < 3; r++) {
      const float f = m[r][col] / m[col][col];
      for (int c = col; c < 4; c++) m[r][c] -= f * m[col][c];
    }
  }
  for (int r = 2; r >= 0; r--) {
    if (skipped[r]) {
      out[r] = 0.0f;
      continue;
    }
    float value = m[r][3];
    for (int c = r + 1; c < 3; c++) value -= m[r][c] * out[c];
    out[r] = value / m[r][r];
  }
}

// A saved size wins over the shader's, and that over the global setting: global 16 and shader 8
// give 8, but a saved 4 gives 4. The floor of 1 lets callers divide by it.
int SurfaceSampleSize(int surface, const ShaderInfo* shader) {
  int size = settings.samplesize;
  if (shader && shader->lightmapsamplesize != 0) size = shader->lightmapsamplesize;
  const int saved = SavedSampleSize(surface);
  if (saved != 0) size = saved;
  return size < 1 ? 1 : size;
}

bool PlanesMatch(const PlaneEquation& a, const PlaneEquation& b) {
  for (int k = 0; k < 3; k++)
    if (std::fabs(a.normal[k] - b.normal[k]) > 0.0001f) return false;
  return std::fabs(a.dist - b.dist) <= 0.02f;
}

bool FacetFromTriangle(int surface, Facet& facet, const DrawVert& a, const DrawVert& b, const DrawVert& c) {
  PlaneEquation plane;
  if (!PlaneThroughPoints(plane, PositionOf(a), PositionOf(b), PositionOf(c))) {
    facet.numpoints = 0;
    return false;
  }
  facet.normal = plane.normal;
  facet.dist = plane.dist;
  // Taken before the border test, so a triangle refused there still uses up a number: numbers are
  // unique but can have gaps.
  facet.num = vlight.litSurfaces[static_cast<size_t>(surface)]->numbersUsed++;
  const DrawVert* v[3] = {&a, &b, &c};
  SetCorners(facet, v, 3);
  if (!MakeBorders(facet)) {
    facet.numpoints = 0;
    return false;
  }
  FacetMatrices(surface, facet, v);
  facet.numpoints = 3;
  return true;
}

// Accepts flat, convex corners: the planes through b c d, c d a and d a b must match that of a b
// c. A corner that turns inward flips one of those normals and fails the match.
bool FacetFromQuad(int surface, Facet& facet, const DrawVert& a, const DrawVert& b, const DrawVert& c,
                   const DrawVert& d) {
  PlaneEquation plane;
  facet.numpoints = 0;
  if (!PlaneThroughPoints(plane, PositionOf(a), PositionOf(b), PositionOf(c))) return false;
  if (std::fabs(Vec3Dot(PositionOf(d), plane.normal) - plane.dist) > 0.1f) return false;
  const DrawVert* v[4] = {&a, &b, &c, &d};
  for (int i = 1; i < 4; i++) {
    PlaneEquation other;
    if (!PlaneThroughPoints(other, PositionOf(*v[i]), PositionOf(*v[(i + 1) % 4]), PositionOf(*v[(i + 2) % 4])))
      return false;
    if (!PlanesMatch(plane, other)) return false;
  }
  facet.normal = plane.normal;
  facet.dist = plane.dist;
  SetCorners(facet, v, 4);
  if (!MakeBorders(facet)) {
    facet.numpoints = 0;
    return false;
  }
  FacetMatrices(surface, facet, v);
  // Taken last, so that a refused quad costs no number before its caller falls back to triangles.
  facet.num = vlight.litSurfaces[static_cast<size_t>(surface)]->numbersUsed++;
  facet.numpoints = 4;
  return true;
}

void BuildFacets() {
  // Makes projections cached on the threads by an earlier run stale, as a surface number may now
  // mean another surface.
  vlight.facetGeneration++;
  vlight.facetCount = 0;
  vlight.litSurfaces.clear();
  vlight.litSurfaces.resize(static_cast<size_t>(bsp.numDrawSurfaces));
  // Each surface is built by its own work item into its own record.
  RunWorkItems(bsp.numDrawSurfaces, false, [](int i) {
    const BspDrawSurface& s = bsp.drawSurfaces[i];
    ShaderInfo* shader = FindShaderInfo(BspName(bsp.shaders[s.shaderIndex].shaderName).c_str());
    if (SkipSurface(i, shader)) return;
    auto lit = std::make_unique<LitSurface>();
    lit->shader = shader;
    lit->forceTrace = shader->tracelight != 0;
    if (!lit->forceTrace) lit->forceVolume = shader->vlight != 0;
    lit->isTriangleSoup = s.kind == KIND_TRIANGLES;
    // Stored before the facets are made, because the functions that make them reach the record
    // through vlight.litSurfaces for its shader and numbersUsed.
    vlight.litSurfaces[static_cast<size_t>(i)] = std::move(lit);
    LitSurface& record = *vlight.litSurfaces[static_cast<size_t>(i)];
    if (s.kind == KIND_PLANAR || s.kind == KIND_TRIANGLES)
      PlanarFacets(i, record);
    else if (s.kind == KIND_PATCH)
      PatchFacets(i, record);
    // The sphere encloses the box of the facets' corners: a box from (0, 0, 0) to (6, 8, 0) gives
    // centre (3, 4, 0) and radius 5.
    ResetBounds(record.mins, record.maxs);
    for (const Facet& facet : record.facets)
      for (int k = 0; k < facet.numpoints; k++) ExtendBounds(facet.points[k], record.mins, record.maxs);
    Vec3 sum, half;
    Vec3Add(record.mins, record.maxs, sum);
    Vec3Scale(sum, 0.5f, record.sphereOrigin);
    Vec3Sub(record.maxs, record.sphereOrigin, half);
    record.sphereRadius = Vec3Length(half);
  });
  // Numbers follow surface order, as one counter over the surfaces in turn gives them.
  int64_t next = 0;
  // If the first surface used 3 numbers, the second's facet 0 becomes 3. The limit is tested after
  // each 64-bit sum, so the cast for the next surface fits an int.
  for (const auto& lit : vlight.litSurfaces) {
    if (!lit) continue;
    for (Facet& facet : lit->facets) facet.num += static_cast<int>(next);
    next += lit->numbersUsed;
    if (next > INT_MAX / 2) Error("BuildFacets: %lld facets are more than this run can number", static_cast<long long>(next));
  }
  vlight.facetCount = static_cast<int>(next);
  Print("%6d facets\n", vlight.facetCount);
  Print("Linking surfaces...\n");
  LinkSurfacesToClusters();
}

namespace {

// The clusters each surface reaches, one surface's run after another.
ThreadRuns<int, struct LinkTag> linkRuns;
using ClusterRun = ThreadRuns<int, LinkTag>::Run;

}  // namespace

void LinkSurfacesToClusters() {
  using Piece = NodePiece;
  // Each work item finds the clusters of one surface; the runs are then filled in surface order.
  std::vector<ClusterRun> reached(vlight.litSurfaces.size());
  linkRuns.StartPhase();
  RunWorkItems(static_cast<int>(vlight.litSurfaces.size()), false, [&reached](int s) {
    const LitSurface* lit = vlight.litSurfaces[static_cast<size_t>(s)].get();
    if (!lit) return;
    std::vector<int>& clusters = linkRuns.Buffer();
    // Clusters of other surfaces handled by this thread come before this point. The run keeps
    // offsets rather than pointers, as the buffer can move while it grows.
    const size_t begin = clusters.size();
    static thread_local std::vector<Piece> stack;
    for (const Facet& facet : lit->facets) {
      Piece start;
      // Negative numbers stand for leaves: -1 - node is the leaf, so -1 is leaf 0, the starting
      // point of a map without nodes.
      start.node = bsp.numNodes == 0 ? -1 : 0;
      start.w.numpoints = facet.numpoints;
      for (int k = 0; k < facet.numpoints; k++) start.w.points[k] = facet.points[k];
      stack.clear();
      stack.push_back(start);
      while (!stack.empty()) {
        Piece piece = stack.back();
        stack.pop_back();
        if (piece.node < 0) {
          const int cluster = bsp.leafs[-1 - piece.node].cluster;
          if (cluster >= 0 && cluster < vlight.portalclusters) clusters.push_back(cluster);
          continue;
        }
        PushChildPieces(stack, piece);
      }
    }
    // Facets of one surface can reach the same cluster; 5, 2, 5 becomes 2, 5, so the surface is
    // entered once in each. The part before begin belongs to other surfaces and is left alone.
    std::sort(clusters.begin() + static_cast<std::ptrdiff_t>(begin), clusters.end());
    clusters.erase(std::unique(clusters.begin() + static_cast<std::ptrdiff_t>(begin), clusters.end()), clusters.end());
    reached[static_cast<size_t>(s)] = ClusterRun{&clusters, begin, clusters.size()};
  });
  // Counted first, so that each cluster's run has its place before the
  // surfaces are written into it in surface order.
  std::vector<int> cursor(static_cast<size_t>(vlight.portalclusters), 0);
  int64_t total = 0;
  for (const ClusterRun& run : reached) {
    if (!run.items) continue;
    for (size_t k = run.begin; k < run.end; k++) {
      if (++total > MAX_CLUSTER_SURFACES) Error("MAX_MAP_LEAFFACES");
      cursor[static_cast<size_t>((*run.items)[k])]++;
    }
  }
  vlight.clusterSurfaces.assign(static_cast<size_t>(total), 0);
  int start = 0;
  // Turns counts into start positions: counts 2, 0, 3 give starts 0, 2, 2. cursor then holds the
  // next free place of each cluster.
  for (int c = 0; c < vlight.portalclusters; c++) {
    LightCluster& cluster = vlight.clusters[static_cast<size_t>(c)];
    cluster.surfaceStart = start;
    cluster.surfaceCount = cursor[static_cast<size_t>(c)];
    cursor[static_cast<size_t>(c)] = start;
    start += cluster.surfaceCount;
  }
  // Going through surfaces in order leaves every cluster's list ascending, whichever thread found
  // the runs.
  for (size_t s = 0; s < reached.size(); s++) {
    const ClusterRun& run = reached[s];
    if (!run.items) continue;
    for (size_t k = run.begin; k < run.end; k++)
      vlight.clusterSurfaces[static_cast<size_t>(cursor[static_cast<size_t>((*run.items)[k])]++)] =
          static_cast<int>(s);
  }
}
