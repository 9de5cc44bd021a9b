/*
 * Gives draw surfaces rectangles in shared lightmap pages and derives their vertices' lightmap
 * coordinates. AllocateLightmaps groups an entity's surfaces by shader, then sends flat ones
 * through a plane projection and curved patches through a rebuilt mesh. Both paths pick a sample
 * size, reserve a rectangle with PlaceLightmapRectangle, and then compute coordinates from the
 * corner it stored in the surface. Packing state and totals live in lightmapState and carry over
 * from one entity to the next until ResetLightmaps.
 */
#include "compile/lightmaps.h"

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstring>
#include <unordered_map>

#include "base/output.h"
#include "base/settings.h"
#include "compile/planes.h"
#include "compile/surfaces.h"
#include "formats/entities.h"
#include "formats/mesh.h"
#include "formats/shaders.h"

LightmapState lightmapState;

void ResetLightmaps() { lightmapState = LightmapState(); }

void NewLightmapPage() {
  // Full pages are not revisited: the heights now describe the new page alone, so space left in
  // the previous one is given up.
  std::fill(std::begin(lightmapState.columnHeights), std::end(lightmapState.columnHeights), 0);
  lightmapState.pageCount++;
}

// Tries each start column and rests the rectangle on the tallest column beneath it. With columns
// 0..63 filled to row 10 and the rest empty, a 32 x 8 request first settles on x 0, row 10, then
// moves to x 64, row 0, and raises columns 64..95 to 8.
bool AllocLightmapBlock(int width, int height, int* x, int* y) {
  if (width < 1 || width > LIGHTMAP_WIDTH || height < 1 || height > LIGHTMAP_HEIGHT) return false;
  int* columns = lightmapState.columnHeights;
  int best = LIGHTMAP_HEIGHT;
  int bestX = 0;
  for (int start = 0; start <= LIGHTMAP_WIDTH - width; start++) {
    int top = 0;
    int j;
    for (j = 0; j < width; j++) {
      // A column already as high as the best row cannot improve on it, so this start is abandoned
      // and j stays below width.
      if (columns[start + j] >= best) break;
      top = std::max(top, columns[start + j]);
    }
    // Only a strictly lower top row wins, so ties keep the leftmost column.
    if (j == width) {
      bestX = start;
      best = top;
    }
  }
  // If no start qualified, best is still the page height, and this test rejects the request before
  // any column is changed.
  if (best + height > LIGHTMAP_HEIGHT) return false;
  // Columns lower than best are raised as well, so the gap under the rectangle is lost to later
  // requests.
  for (int j = 0; j < width; j++) columns[bestX + j] = best + height;
  *x = bestX;
  *y = best;
  return true;
}

void PlaceLightmapRectangle(DrawSurface* surface, int width, int height) {
  lightmapState.exactTexels += static_cast<int64_t>(width) * height;
  int x = 0, y = 0;
  if (!AllocLightmapBlock(width, height, &x, &y)) {
    NewLightmapPage();
    // The second try runs against an empty page, so it can fail just for a size outside 1..page
    // size.
    if (!AllocLightmapBlock(width, height, &x, &y)) {
      const Brush* brush = surface->mapBrush;
      Error("Entity %i, brush %i: Lightmap allocation failed", brush ? brush->entityNum : -1,
            brush ? brush->brushNum : -1);
    }
  }
  // Page numbers start at 0 while pageCount starts at 1, so the newest page is pageCount - 1.
  surface->lightmapNum = lightmapState.pageCount - 1;
  surface->lightmapX = x;
  surface->lightmapY = y;
  surface->lightmapWidth = width;
  surface->lightmapHeight = height;
}

int LightmapSampleSize(const DrawSurface* surface, bool applyLightmapScale) {
  const ShaderInfo* shader = surface->shaderInfo;
  // In floating point throughout: a product out of range must not reach an integer conversion.
  float size = static_cast<float>(settings.samplesize);
  // A shader value of 0 means it sets no size of its own, and the global setting stands.
  if (shader && shader->lightmapsamplesize != 0) size = static_cast<float>(shader->lightmapsamplesize);
  if (applyLightmapScale && surface->lightmapScale > 0.0f) size = surface->lightmapScale * size;
  float clamped = size;
  // Written as a negated comparison so that a NaN size also ends at the minimum.
  if (!(clamped >= static_cast<float>(MIN_LIGHTMAP_SAMPLE_SIZE))) clamped = MIN_LIGHTMAP_SAMPLE_SIZE;
  if (clamped > static_cast<float>(MAX_LIGHTMAP_SAMPLE_SIZE)) clamped = MAX_LIGHTMAP_SAMPLE_SIZE;
  if (clamped != size) {
    std::vector<const ShaderInfo*>& warned = lightmapState.clampedShaders;
    // One warning per shader for the whole run; surfaces without a shader share the null entry.
    if (std::find(warned.begin(), warned.end(), shader) == warned.end()) {
      warned.push_back(shader);
      Print("WARNING: lightmap sample size %g of shader %s is outside %i..%i, using %i\n", size,
            shader ? shader->shaderName : "(none)", MIN_LIGHTMAP_SAMPLE_SIZE, MAX_LIGHTMAP_SAMPLE_SIZE,
            static_cast<int>(clamped));
    }
  }
  return static_cast<int>(clamped);
}

void AllocateSurfaceLightmap(DrawSurface* surface) {
  // The surface's own lightmapScale is left out here, unlike in AllocatePatchLightmap.
  const float ss = static_cast<float>(LightmapSampleSize(surface, false));
  const Vec3 normal = surface->plane.normal;
  const float dist = surface->plane.dist;

  Vec3 mins, maxs;
  ResetBounds(mins, maxs);
  for (const DrawVert& vert : surface->verts) {
    ExtendBounds(Vec3(vert.position[0], vert.position[1], vert.position[2]), mins, maxs);
  }
  Vec3 size;
  for (int i = 0; i < 3; i++) {
    if (!std::isfinite(mins[i]) || !std::isfinite(maxs[i]))
      Error("AllocateSurfaceLightmap: draw surface %i has a non-finite vertex", IndexOfDrawSurf(surface));
    // Snapping outward to multiples of the sample size makes texels fall on a world-wide grid. At
    // 16 units, an extent of 5..40 becomes 0..48, which needs 48 / 16 + 1 = 4 texels, since both
    // ends get one.
    mins[i] = ss * std::floor(mins[i] / ss);
    maxs[i] = ss * std::ceil(maxs[i] / ss);
    size[i] = (maxs[i] - mins[i]) / ss + 1.0f;
  }

  // The largest normal component; ties go to the earlier axis.
  int axis = 0;
  for (int i = 1; i < 3; i++) {
    if (std::fabs(normal[i]) > std::fabs(normal[axis])) axis = i;
  }
  // The two axes other than the dominant one span the texture. Dropping the axis the plane faces
  // most keeps the projection from collapsing.
  Vec3 vecs[2];
  float sizes[2];
  const float step = 1.0f / ss;
  if (axis == 0) {
    sizes[0] = size[1];
    sizes[1] = size[2];
    vecs[0] = Vec3(0.0f, step, 0.0f);
    vecs[1] = Vec3(0.0f, 0.0f, step);
  } else if (axis == 1) {
    sizes[0] = size[0];
    sizes[1] = size[2];
    vecs[0] = Vec3(step, 0.0f, 0.0f);
    vecs[1] = Vec3(0.0f, 0.0f, step);
  } else {
    sizes[0] = size[0];
    sizes[1] = size[1];
    vecs[0] = Vec3(step, 0.0f, 0.0f);
    vecs[1] = Vec3(0.0f, step, 0.0f);
  }
  // The axis has the largest component, so a zero here means the whole normal is zero; the
  // divisions by normal[axis] below rely on this.
  if (normal[axis] == 0.0f) Error("Chose a 0 valued axis");

  // Too big for a page: the rectangle keeps 128 texels at a coarser density.
  int extent[2];
  const int limits[2] = {LIGHTMAP_WIDTH, LIGHTMAP_HEIGHT};
  for (int k = 0; k < 2; k++) {
    const float whole = std::trunc(sizes[k]);
    if (whole > static_cast<float>(limits[k])) {
      // An extent of 200 texels scales the step by 128 / 200 = 0.64, so the far edge at 199 lands
      // at 127.36, still inside the page.
      Vec3Scale(vecs[k], static_cast<float>(limits[k]) / whole, vecs[k]);
      extent[k] = limits[k];
    } else {
      extent[k] = static_cast<int>(whole);
    }
  }

  // Must precede the coordinate loop, which reads the lightmapX and lightmapY set here.
  PlaceLightmapRectangle(surface, extent[0], extent[1]);

  for (DrawVert& vert : surface->verts) {
    Vec3 d;
    Vec3Sub(Vec3(vert.position[0], vert.position[1], vert.position[2]), mins, d);
    // The half texel aims at texel centres: a vertex 32 units from mins at 16 units per texel, in
    // a rectangle at x 10, gets (2 + 10 + 0.5) / 128.
    vert.lightmapCoord[0] = (Vec3Dot(d, vecs[0]) + static_cast<float>(surface->lightmapX) + 0.5f) / LIGHTMAP_WIDTH;
    vert.lightmapCoord[1] = (Vec3Dot(d, vecs[1]) + static_cast<float>(surface->lightmapY) + 0.5f) / LIGHTMAP_HEIGHT;
  }

  // The corner of the box, pushed along the chosen axis onto the plane.
  Vec3 origin = mins;
  origin[axis] -= (Vec3Dot(mins, normal) - dist) / normal[axis];

  // From texels per unit to a world-space step per texel, lying in the plane.
  for (Vec3& v : vecs) {
    // A step of 1/16 texel per unit has length 1/16; the unit vector divided by that length is 16
    // units long, one texel's stride.
    const float length = Vec3Normalise(v, v);
    for (int i = 0; i < 3; i++) v[i] = v[i] / length;
    // Tilts the stride into the plane. For normal (0.6, 0, 0.8) and stride (16, 0, 0) the dot
    // product is 9.6, so z becomes -9.6 / 0.8 = -12, and (16, 0, -12) is perpendicular to the
    // normal.
    v[axis] -= Vec3Dot(v, normal) / normal[axis];
  }

  surface->lightmapOrigin = origin;
  surface->lightmapVecs[2] = normal;
  if (!surface->patch) {
    surface->lightmapVecs[0] = vecs[0];
    surface->lightmapVecs[1] = vecs[1];
  } else {
    // A flat patch has no room for the vectors; the emitter writes these words as its indexes.
    static_assert(sizeof(surface->planarPatchIndexes) == sizeof(float) * 6);
    // PatchMapDrawSurfs keeps the patch's group bounds in lightmapVecs[0] and [1], so writing the
    // vectors there would destroy them.
    std::memcpy(&surface->planarPatchIndexes[0], vecs[0].v, sizeof(float) * 3);
    std::memcpy(&surface->planarPatchIndexes[3], vecs[1].v, sizeof(float) * 3);
    lightmapState.planarPatchCount++;
  }
}

void AllocatePatchLightmap(DrawSurface* surface) {
  static_assert(LIGHTMAP_WIDTH == MAX_EXPANDED_AXIS && LIGHTMAP_HEIGHT == MAX_EXPANDED_AXIS);
  // The curved mesh as the lighting runs will rebuild it from the level file.
  MeshOrigins origins;
  MeshPtr curve;
  {
    MeshPtr control = MeshForControlGrid(surface->patchWidth, surface->patchHeight, surface->verts.data(),
                                         surface->numVerts());
    MeshPtr subdivided = SubdivideMesh(*control, 8.0f, 999.0f, &origins);
    PutMeshOnCurve(*subdivided);
    curve = RemoveLinearMeshColumnsRows(*subdivided, &origins);
  }

  // The surface's lightmapScale counts here, and the result is stored in the surface.
  const int ss = LightmapSampleSize(surface, true);
  surface->sampleSize = ss;
  int widthTable[MAX_EXPANDED_AXIS];
  int heightTable[MAX_EXPANDED_AXIS];
  MeshPtr texels = SubdivideMeshQuads(*curve, static_cast<float>(ss), LIGHTMAP_WIDTH, widthTable, heightTable,
                                      &origins);
  // Each point of the subdivided mesh becomes one texel, so its dimensions are the rectangle's.
  const int width = texels->width;
  const int height = texels->height;
  PlaceLightmapRectangle(surface, width, height);

  // Each control point takes the first texel column (row) that stems from it or a later one.
  for (int j = 0; j < surface->patchHeight; j++) {
    int m = 0;
    while (m < height && origins.rows[m] < j) m++;
    if (m == height) m = height - 1;
    for (int i = 0; i < surface->patchWidth; i++) {
      int k = 0;
      while (k < width && origins.columns[k] < i) k++;
      // No later column stems from this control point, so it takes the last one. With origins 0,
      // 0, 1, 1, 2, control column 1 takes texel column 2.
      if (k == width) k = width - 1;
      DrawVert& vert = surface->verts[static_cast<size_t>(j * surface->patchWidth + i)];
      vert.lightmapCoord[0] = (static_cast<float>(surface->lightmapX + k) + 0.5f) / LIGHTMAP_WIDTH;
      vert.lightmapCoord[1] = (static_cast<float>(surface->lightmapY + m) + 0.5f) / LIGHTMAP_HEIGHT;
    }
  }
}

void AllocateLightmaps(Entity* entity) {
  PrintVerbose("--- AllocateLightmaps ---\n");

  // Groups in the order they were made; each a list of surfaces, newest first.
  struct Group {
    ShaderInfo* shader;
    int head;
  };
  std::vector<Group> groups;
  std::unordered_map<const ShaderInfo*, int> groupOfShader;
  const int count = NumMapDrawSurfs();
  for (int i = entity->firstDrawSurface; i < count; i++) {
    DrawSurface& surface = MapDrawSurf(i);
    if (surface.verts.empty() || surface.miscModel) continue;
    if (!surface.shaderInfo) Error("AllocateLightmaps: draw surface %i has no shader", i);
    // Set before the shader flags are looked at, so brush surfaces that get no lightmap still
    // carry their plane's normal.
    if (!surface.patch && surface.side) surface.lightmapVecs[2] = PlaneAt(surface.side->planenum).normal;
    auto found = groupOfShader.find(surface.shaderInfo);
    if (found != groupOfShader.end()) {
      Group& group = groups[static_cast<size_t>(found->second)];
      // Linking at the head reverses the order within a shader: surfaces 4 (A), 5 (B), 6 (A) are
      // laid out as 6, 4, 5. Packing depends on this order.
      surface.nextSameShader = group.head;
      group.head = i;
      continue;
    }
    if (static_cast<int>(groups.size()) >= MAX_MAP_SHADERS) Error("MAX_MAP_SHADERS");
    surface.nextSameShader = -1;
    groupOfShader.emplace(surface.shaderInfo, static_cast<int>(groups.size()));
    groups.push_back({surface.shaderInfo, i});
  }
  PrintVerbose("%5i unique shaders\n", static_cast<int>(groups.size()));

  for (const Group& group : groups) {
    const int flags = group.shader->surfaceFlags;
    for (int i = group.head; i != -1; i = MapDrawSurf(i).nextSameShader) {
      DrawSurface& surface = MapDrawSurf(i);
      if (flags & SURF_NOLIGHTMAP) {
        // Negative numbers mark surfaces without a rectangle. SURF_NOLIGHTMAP is tested first and
        // wins when both flags are set.
        surface.lightmapNum = -1;
      } else if (flags & SURF_POINTLIGHT) {
        surface.lightmapNum = -3;
      } else if (surface.patch && surface.planeNum != -2) {
        AllocatePatchLightmap(&surface);
      } else {
        AllocateSurfaceLightmap(&surface);
      }
    }
  }

  // These totals cover every entity laid out since the last reset, and the block figure counts
  // whole pages, including a first page that is still empty.
  PrintVerbose("%9" PRId64 " exact lightmap texels\n", lightmapState.exactTexels);
  PrintVerbose("%9" PRId64 " block lightmap texels\n",
               static_cast<int64_t>(lightmapState.pageCount) * LIGHTMAP_WIDTH * LIGHTMAP_HEIGHT);
  PrintVerbose("%9d planar patch lightmaps\n", lightmapState.planarPatchCount);
}

int LightmapPageCount() { return lightmapState.pageCount; }

void WarnAboutLightmapPages() {
  if (lightmapState.pageCount <= MAX_STORED_LIGHTMAP_PAGES) return;
  Print("WARNING: %i lightmap pages were laid out, but the level file holds only %i (%i bytes); the lighting run "
        "cannot store them all\n",
        lightmapState.pageCount, MAX_STORED_LIGHTMAP_PAGES, MAX_MAP_LIGHTING);
}
