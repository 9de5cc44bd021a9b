/*
 * Computes the light of draw surfaces and stores it in the level as lightmap texels and vertex
 * colours. For a surface, the lights that matter are gathered into the thread's TraceWork,
 * LightSample sums them at each point, and the list is released before the thread's next surface.
 * TraceVertexPass does the set-up and then runs the grid, vertex and model passes, while
 * TraceSurface makes one surface's lightmap. FixVertexLight reads finished lightmaps to replace
 * dark vertex colours, and StitchVertexLight evens out vertices that coincide. While
 * lightSettings.bouncing is set, new light is added to the stored bytes, and ambient and sun are
 * left out.
 */
#include "light/lightmaps.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "base/output.h"
#include "base/settings.h"
#include "base/threads.h"
#include "formats/bspfile.h"
#include "formats/shaders.h"
#include "light/grid.h"
#include "light/lightcolor.h"
#include "light/lightlevel.h"
#include "light/lights.h"
#include "light/lightsettings.h"
#include "light/trace.h"

namespace {

// Twice the page width because extra sampling takes 2 x 2 samples per texel. Buffers of this size
// squared also hold the rows, which needs LIGHTMAP_HEIGHT to be no larger than LIGHTMAP_WIDTH.
constexpr int MAX_SAMPLE_AXIS = 2 * LIGHTMAP_WIDTH;

// The cluster search offsets, in 1/16 of a texel step.
constexpr int clusterOffsets[9][2] = {{0, 0}, {-1, -1}, {0, -1}, {1, -1}, {-1, 0},
                                      {1, 0}, {-1, 1},  {0, 1},  {1, 1}};
// The smoothing offsets, in texel steps.
constexpr float smoothOffsets[4][2] = {{-0.25f, 0.25f}, {-0.25f, -0.25f}, {0.25f, -0.25f}, {0.25f, 0.25f}};

// One thread's scratch: the trace work area and the sample buffer of a
// surface, too large for a stack and reused from item to item.
struct SurfaceScratch {
  TraceWork work;
  std::vector<Vec3> samples;
  // 1 where the search found no point inside a cluster. Kept apart from the colour, since a lit
  // sample may be black too.
  std::vector<uint8_t> unlit;
  std::vector<Vec3> texels;
  SurfaceScratch()
      : samples(MAX_SAMPLE_AXIS * MAX_SAMPLE_AXIS),
        unlit(MAX_SAMPLE_AXIS * MAX_SAMPLE_AXIS),
        texels(LIGHTMAP_WIDTH * LIGHTMAP_HEIGHT) {}
};

// Made at a thread's first call and kept for its later items, so values of the previous surface
// are still inside and must be overwritten before they are read.
SurfaceScratch& ThreadScratch() {
  thread_local SurfaceScratch scratch;
  return scratch;
}

Vec3 PositionOf(const DrawVert& vert) { return Vec3(vert.position[0], vert.position[1], vert.position[2]); }
Vec3 NormalOf(const DrawVert& vert) { return Vec3(vert.normal[0], vert.normal[1], vert.normal[2]); }

bool IsFinite(const float* v, int count) {
  for (int i = 0; i < count; i++)
    if (!std::isfinite(v[i])) return false;
  return true;
}

const ShaderInfo& ShaderOf(int surfaceNum) {
  const ShaderInfo* shader = SurfaceShader(surfaceNum);
  if (!shader) Error("Draw surface %i: the trace structures are not built", surfaceNum);
  return *shader;
}

// The six index words of such a patch are not indexes: they hold the bits of two float vectors,
// the lightmap axes, and must never be used to look up vertices.
bool IsFlatPatch(const BspDrawSurface& s) { return s.kind == KIND_PATCH && s.patchColumns != 0 && s.indexCount == 6; }

// The lightmap's size in texels and the sample size it was laid out with.
void LightmapSize(const BspDrawSurface& s, const ShaderInfo& shader, int& width, int& height, int& sampleSize) {
  // A sample size named by the shader wins over the global setting; 0 means that it names none.
  sampleSize = shader.lightmapsamplesize ? shader.lightmapsamplesize : settings.samplesize;
  width = s.lmWidth;
  height = s.lmHeight;
  // A width field above 65535 carries the sample size along with the width, and the two helpers
  // take them apart.
  if (s.lmWidth > 65535) {
    sampleSize = LightmapSampleSizeOf(s);
    width = LightmapWidthOf(s);
  }
  if (sampleSize < 1) sampleSize = 1;
}

// The curved mesh the lightmap layout made, one vertex per texel.
MeshPtr LightmapMesh(int surfaceNum, int sampleSize) {
  const BspDrawSurface& s = bsp.drawSurfaces[surfaceNum];
  // These steps and constants must give exactly as many columns and rows as the surface's lightmap
  // has texels. LightSurface compares the two and stops on a difference, so a change here has to
  // be matched where lightmaps are laid out.
  MeshPtr grid = MeshForControlGrid(s.patchColumns, s.patchRows, bsp.drawVerts + s.vertStart, s.vertCount);
  MeshPtr subdivided = SubdivideMesh(*grid, 8.0f, 999.0f, nullptr);
  PutMeshOnCurve(*subdivided);
  MeshPtr reduced = RemoveLinearMeshColumnsRows(*subdivided, nullptr);
  return SubdivideMeshQuads(*reduced, static_cast<float>(sampleSize), LIGHTMAP_WIDTH, nullptr, nullptr, nullptr);
}

void StoreTexel(int page, int x, int y, const Vec3& color) {
  // The hook gets the colour as floats, before the cut to 255 loses what lies above.
  if (lightSettings.bounceCount > 0 && radiosityHooks.storeLightmapColor)
    radiosityHooks.storeLightmapColor(page, x, y, color);
  uint8_t bytes[3];
  ColorToBytes(color, bytes);
  // Pages follow one another, each row by row with three bytes per texel. With 128 x 128 pages,
  // page 1, y 2, x 3 gives ((128 + 2) * 128 + 3) * 3 = 49929.
  uint8_t* texel = bsp.lightBytes + ((static_cast<size_t>(page) * LIGHTMAP_HEIGHT + y) * LIGHTMAP_WIDTH + x) * 3;
  for (int c = 0; c < 3; c++) {
    if (lightSettings.bouncing) {
      // A bounce adds to what earlier passes stored; 200 + 100 stays at 255 instead of wrapping to
      // 44.
      const int sum = texel[c] + bytes[c];
      texel[c] = static_cast<uint8_t>(sum > 255 ? 255 : sum);
    } else {
      texel[c] = bytes[c];
    }
  }
}

void FixTriangle(const BspDrawSurface& s, int ia, int ib, int ic, const uint8_t threshold[3]) {
  DrawVert* verts[3] = {&bsp.drawVerts[s.vertStart + ia], &bsp.drawVerts[s.vertStart + ib],
                        &bsp.drawVerts[s.vertStart + ic]};
  // Counts whole texels, so that all three bytes of an accepted texel lie inside the lump.
  const long long pageTexels = static_cast<long long>(bsp.lightBytesSize / 3);
  long long sum[3] = {0, 0, 0};
  int count = 0;
  // No weight is 0, so for a triangle with area each point lies strictly inside: 1, 1, 2 gives
  // 0.25, 0.25, 0.5. Equal ratios repeat, so the centre is read five times, from 1, 1, 1 to 5, 5,
  // 5.
  for (int a = 1; a <= 5; a++)
    for (int b = 1; b <= 5; b++)
      for (int c = 1; c <= 5; c++) {
        const float total = static_cast<float>(a + b + c);
        const float w[3] = {static_cast<float>(a) / total, static_cast<float>(b) / total,
                            static_cast<float>(c) / total};
        float u = 0.0f, v = 0.0f;
        for (int k = 0; k < 3; k++) {
          u += w[k] * verts[k]->lightmapCoord[0];
          v += w[k] * verts[k]->lightmapCoord[1];
        }
        // Coordinates from the file: only a texel inside the page and the lump is read.
        const float fx = u * 128.0f, fy = v * 128.0f;
        // Written as a negated "inside" test so that a coordinate that is not a number is rejected
        // too; every comparison with one is false.
        if (!(fx >= 0.0f && fx < 128.0f && fy >= 0.0f && fy < 128.0f)) continue;
        const int x = static_cast<int>(fx), y = static_cast<int>(fy);
        const long long texel = (static_cast<long long>(s.lmIndex) * 128 + y) * 128 + x;
        if (texel < 0 || texel >= pageTexels) continue;
        for (int k = 0; k < 3; k++) sum[k] += bsp.lightBytes[texel * 3 + k];
        count++;
      }
  // No texel under the triangle: its vertices keep the light they have.
  if (!count) return;
  uint8_t average[3];
  for (int k = 0; k < 3; k++)
    average[k] = static_cast<uint8_t>(static_cast<float>(sum[k]) / static_cast<float>(count));
  for (DrawVert* vert : verts) {
    bool dark = false;
    // One component at or below its threshold is enough, and then all three are replaced: with a
    // threshold of 1, the colour (200, 0, 90) counts as dark.
    for (int k = 0; k < 3; k++)
      if (vert->color[k] <= threshold[k]) dark = true;
    if (dark)
      for (int k = 0; k < 3; k++) vert->color[k] = average[k];
  }
}

int ReceiverPatchShadows(const ShaderInfo& shader) {
  return shader.patchshadows || lightSettings.patchshadows ? 1 : 0;
}

// The vertex and model passes trace without a lightmap: a thread's own work
// area, so that those passes do not make every thread's lightmap scratch,
// which its first touches on all threads at once made slow.
TraceWork& VertexWork() {
  thread_local TraceWork work;
  return work;
}

void VertexItem(int surfaceNum) {
  const BspDrawSurface& s = bsp.drawSurfaces[surfaceNum];
  // Triangle surfaces are left to ModelItem, so no surface is lit by both passes. Negative
  // lightmap indexes other than -1 go on and are lit.
  if (s.kind == KIND_TRIANGLES || s.lmIndex == -1) return;
  const ShaderInfo& shader = ShaderOf(surfaceNum);
  TraceWork& work = VertexWork();
  work.patchShadows = ReceiverPatchShadows(shader);
  // The work area is shared by all items of the thread, so the gathered list has to be released
  // before the next item gathers its own.
  GatherLightsForSurface(surfaceNum, work);
  LightVertices(surfaceNum, shader.vertexshadows != 0, shader.forcesunlight != 0, shader.vertexscale, work);
  ReleaseLightList(work);
  FlushTraceStatistics(work);
}

void ModelItem(int surfaceNum) {
  const BspDrawSurface& s = bsp.drawSurfaces[surfaceNum];
  if (s.kind != KIND_TRIANGLES) return;
  const ShaderInfo& shader = ShaderOf(surfaceNum);
  TraceWork& work = VertexWork();
  work.patchShadows = ReceiverPatchShadows(shader);
  GatherLightsForSurface(surfaceNum, work);
  // Shadows are on here unless the shader turns them off, the reverse of VertexItem, where the
  // shader has to ask for them. The shader's vertex scale is not used.
  LightVertices(surfaceNum, !shader.novertexshadows, shader.forcesunlight != 0, 1.0f, work);
  ReleaseLightList(work);
  FlushTraceStatistics(work);
}


// Starts from the ambient light, adds the gathered lights one by one and the sun last. A null axes
// turns smoothing off, because the offsets then have no directions to go in.
void SumLights(const Vec3& point, const Vec3& normal, const Vec3* axes, Vec3& color, bool testOcclusion,
               bool forceSun, TraceWork& work) {
  color = lightSettings.bouncing ? Vec3() : lightSettings.ambientColor;
  const bool smooth = lightSettings.smooth && axes;
  bool saturated = false;
  TraceResult result;
  for (const Light* light : work.lights) {
    float strength;
    if (!SampleAttenuation(*light, point, normal, strength)) continue;
    Vec3 filter(1.0f, 1.0f, 1.0f);
    if (!lightSettings.notrace && testOcclusion) {
      TraceLine(point, light->origin, result, false, work);
      // A clear path from the centre takes the light in full, through the trace's filter; the
      // extra points are tried only when the centre is blocked.
      if (!result.blocked) {
        filter = result.filter;
      } else {
        if (!smooth) continue;
        // Both begin at 1 for the centre, which is already known to be blocked.
        int tried = 1, blocked = 1;
        Vec3 sum;
        for (const auto& offset : smoothOffsets) {
          Vec3 q;
          Vec3AddScaled(point, offset[0], axes[0], q);
          Vec3AddScaled(q, offset[1], axes[1], q);
          // A shifted point from which the light's cluster cannot be seen may lie behind a wall;
          // it is left out of the average rather than counted as shadow.
          if (!PointSeesCluster(q, light->cluster)) continue;
          tried++;
          TraceLine(q, light->origin, result, false, work);
          if (!result.blocked)
            Vec3Add(sum, result.filter, sum);
          else
            blocked++;
        }
        if (blocked == tried) continue;
        // Blocked points weigh in as zero: with the centre blocked and two of four offsets clear
        // and unfiltered, the filter is 2 / 5 = 0.4.
        Vec3Scale(sum, 1.0f / static_cast<float>(tried), filter);
        lightState.subsampledSamples++;
      }
    }
    for (int c = 0; c < 3; c++) color[c] += strength * light->color[c] * filter[c];
    // Under cheap, the remaining lights are dropped once all three components reach 255, and the
    // sun is skipped as well.
    if (lightSettings.cheap && color[0] >= 255.0f && color[1] >= 255.0f && color[2] >= 255.0f) {
      saturated = true;
      break;
    }
  }
  // Sun is added to samples that test occlusion or force it, and not during a bounce, where it
  // would count a second time.
  if (!(testOcclusion || forceSun) || lightSettings.bouncing || saturated) return;
  if (!smooth) {
    AddSunToSample(point, normal, color, work);
    return;
  }
  const float d = Vec3Dot(lightSources.sunDirection, normal);
  Vec3 sum;
  int counted = 0, dark = 0;
  for (const auto& offset : smoothOffsets) {
    Vec3 q;
    Vec3AddScaled(point, offset[0], axes[0], q);
    Vec3AddScaled(q, offset[1], axes[1], q);
    // Offsets inside solid are not counted, so a wall next to the sample does not darken it.
    if (PointInSolid(q)) continue;
    counted++;
    Vec3 sun;
    // On a surface turned away from the sun no trace is made; the sun stays zero and the point
    // counts as dark.
    if (d > 0.0f) {
      SunLight(q, work, sun);
      Vec3Scale(sun, d, sun);
    }
    if (sun[0] != 0.0f || sun[1] != 0.0f || sun[2] != 0.0f)
      Vec3Add(sum, sun, sum);
    else
      dark++;
  }
  // Dark points still count in the divisor: one sunlit point out of four adds a quarter of its
  // light. The centre itself is not sampled here.
  if (counted && dark != counted) {
    Vec3AddScaled(color, 1.0f / static_cast<float>(counted), sum, color);
    lightState.subsampledSamples++;
  }
}

}  // namespace

// Replaces color rather than adding to it. SumLights leaves by several returns, so the result is
// made finite here, where every one of them passes.
void LightSample(const Vec3& point, const Vec3& normal, const Vec3* axes, Vec3& color, bool testOcclusion,
                 bool forceSun, TraceWork& work) {
  SumLights(point, normal, axes, color, testOcclusion, forceSun, work);
  for (int c = 0; c < 3; c++) color[c] = FiniteLight(color[c]);
}

void CheckLightmapRectangle(int surfaceNum, int width, int height) {
  const BspDrawSurface& s = bsp.drawSurfaces[surfaceNum];
  const long long pages = bsp.lightBytesSize / LIGHTMAP_PAGE_BYTES;
  // The size is tested before the position, so the subtractions work on values in range, and no
  // sum of position and size from the file can overflow.
  if (s.lmIndex < 0 || s.lmIndex >= pages || width < 1 || width > LIGHTMAP_WIDTH || height < 1 ||
      height > LIGHTMAP_HEIGHT || s.lmLeft < 0 || s.lmTop < 0 || s.lmLeft > LIGHTMAP_WIDTH - width ||
      s.lmTop > LIGHTMAP_HEIGHT - height)
    Error("Draw surface %i: its lightmap of %i x %i texels at (%i, %i) of page %i does not lie within the %lld "
          "lightmap pages of the level",
          surfaceNum, width, height, s.lmLeft, s.lmTop, s.lmIndex, pages);
}

// Run after InitTrace, because ShaderOf needs the trace structures, and after the lightmaps lump
// has its size, because rectangles are checked against its pages. The lighting passes use vertex
// and index ranges without testing them again.
void CheckLightSurfaces() {
  for (int n = 0; n < bsp.numDrawSurfaces; n++) {
    const BspDrawSurface& s = bsp.drawSurfaces[n];
    if (s.shaderIndex < 0 || s.shaderIndex >= bsp.numShaders)
      Error("Draw surface %i names shader %i, outside the %i of the level", n, s.shaderIndex, bsp.numShaders);
    if (s.vertStart < 0 || s.vertCount < 0 || static_cast<long long>(s.vertStart) + s.vertCount > bsp.numDrawVerts)
      Error("Draw surface %i uses vertexes %i to %lld, outside the %i of the level", n, s.vertStart,
            static_cast<long long>(s.vertStart) + s.vertCount - 1, bsp.numDrawVerts);
    for (int v = 0; v < s.vertCount; v++) {
      const DrawVert& vert = bsp.drawVerts[s.vertStart + v];
      if (!IsFinite(vert.position, 3) || !IsFinite(vert.normal, 3) || !IsFinite(vert.lightmapCoord, 2))
        Error("Draw surface %i: vertex %i holds a number that is not finite", n, s.vertStart + v);
    }
    // The three lightmap vectors lie one after another, so nine floats from the first cover them
    // all.
    if (!IsFinite(s.lmOrigin, 3) || !IsFinite(&s.lmVectors[0][0], 9))
      Error("Draw surface %i: its lightmap origin or vectors hold a number that is not finite", n);
    if (s.kind == KIND_PLANAR || s.kind == KIND_TRIANGLES || IsFlatPatch(s)) {
      if (s.indexStart < 0 || s.indexCount < 0 ||
          static_cast<long long>(s.indexStart) + s.indexCount > bsp.numDrawIndexes)
        Error("Draw surface %i uses draw indexes %i to %lld, outside the %i of the level", n, s.indexStart,
              static_cast<long long>(s.indexStart) + s.indexCount - 1, bsp.numDrawIndexes);
    }
    if (s.kind == KIND_PLANAR || s.kind == KIND_TRIANGLES) {
      // Only whole triangles are checked: of 8 indexes the first 6, as the last two form none.
      for (int i = 0; i < s.indexCount - s.indexCount % 3; i++) {
        const int index = bsp.drawIndexes[s.indexStart + i];
        if (index < 0 || index >= s.vertCount)
          Error("Draw surface %i has index %i, outside its %i vertexes", n, index, s.vertCount);
      }
    }
    if (s.kind == KIND_PATCH) {
      // A control grid is built of 3 x 3 pieces that share their border rows and columns, hence an
      // odd count of at least 3.
      auto valid = [](int size) { return size >= 3 && size <= MAX_CONTROL_GRID_AXIS && size % 2 == 1; };
      if (!valid(s.patchColumns) || !valid(s.patchRows) ||
          static_cast<long long>(s.patchColumns) * s.patchRows != s.vertCount)
        Error("Draw surface %i is a patch of %i x %i control points with %i vertexes; each side must be odd, 3 to "
              "%i, and the vertexes one per point",
              n, s.patchColumns, s.patchRows, s.vertCount, MAX_CONTROL_GRID_AXIS);
      if (IsFlatPatch(s))
        for (int i = 0; i < 6; i++)
          if (!std::isfinite(IndexWordToFloat(bsp.drawIndexes[s.indexStart + i])))
            Error("Draw surface %i: its flat patch lightmap vectors hold a number that is not finite", n);
    }
    if (s.lmIndex >= 0 && (s.kind == KIND_PLANAR || s.kind == KIND_PATCH)) {
      int width, height, sampleSize;
      LightmapSize(s, ShaderOf(n), width, height, sampleSize);
      if (width > LIGHTMAP_WIDTH || height > LIGHTMAP_HEIGHT)
        Error("Lightmap dimensions exceeded: (%d > %d || %d > %d)", width, LIGHTMAP_WIDTH, height, LIGHTMAP_HEIGHT);
      CheckLightmapRectangle(n, width, height);
    }
  }
}

void ReduceExtraSamples(const Vec3* samples, int width, int height, bool wide, Vec3* texels) {
  // The samples are packed at twice this surface's width, not at the width of the scratch buffer.
  const int sw = 2 * width;
  auto add = [&](int x, int y, Vec3& sum, int& count) {
    Vec3Add(sum, samples[y * sw + x], sum);
    count++;
  };
  for (int y = 0; y < height; y++) {
    for (int x = 0; x < width; x++) {
      Vec3 sum;
      int count = 0;
      for (int dy = 0; dy < 2; dy++)
        for (int dx = 0; dx < 2; dx++) add(2 * x + dx, 2 * y + dy, sum, count);
      // Wide filtering adds the whole 2 x 2 blocks of the left, right, upper and lower neighbours.
      // An inner texel averages 20 samples, one on an edge 16 and one in a corner 12, provided the
      // lightmap is at least 2 x 2.
      if (wide) {
        for (int d = 0; d < 2; d++) {
          if (x > 0)
            for (int dy = 0; dy < 2; dy++) add(2 * x - 2 + d, 2 * y + dy, sum, count);
          if (x < width - 1)
            for (int dy = 0; dy < 2; dy++) add(2 * x + 2 + d, 2 * y + dy, sum, count);
          if (y > 0)
            for (int dx = 0; dx < 2; dx++) add(2 * x + dx, 2 * y - 2 + d, sum, count);
          if (y < height - 1)
            for (int dx = 0; dx < 2; dx++) add(2 * x + dx, 2 * y + 2 + d, sum, count);
        }
      }
      Vec3Scale(sum, 1.0f / static_cast<float>(count), texels[y * width + x]);
    }
  }
}

// Turns w columns into 2w: the end columns are copied and each gap gets two new ones, a quarter
// and three quarters along. Columns at 0, 8 and 16 become 0, 2, 6, 10, 14 and 16. The new vertices
// get a position and a normal only, which is what sampling reads.
MeshPtr DoubleMeshColumns(MeshPtr mesh) {
  MeshPtr doubled = NewMesh(mesh->width * 2, mesh->height);
  for (int j = 0; j < mesh->height; j++) {
    const DrawVert* in = mesh->verts + j * mesh->width;
    DrawVert* out = doubled->verts + j * doubled->width;
    out[0] = in[0];
    for (int k = 0; k + 1 < mesh->width; k++) {
      for (int half = 0; half < 2; half++) {
        const float wa = half ? 0.25f : 0.75f, wb = half ? 0.75f : 0.25f;
        DrawVert& v = out[1 + 2 * k + half];
        Vec3 normal;
        for (int c = 0; c < 3; c++) {
          v.position[c] = wa * in[k].position[c] + wb * in[k + 1].position[c];
          normal[c] = wa * in[k].normal[c] + wb * in[k + 1].normal[c];
        }
        // A blend of two unit normals is shorter than 1 unless they agree, so its length is
        // restored.
        Vec3Normalise(normal, normal);
        for (int c = 0; c < 3; c++) v.normal[c] = normal[c];
      }
    }
    out[doubled->width - 1] = in[mesh->width - 1];
  }
  return doubled;
}

// Lights the surface's vertices from the lights already gathered in work and writes the colours
// straight into the level.
void LightVertices(int surfaceNum, bool testOcclusion, bool forceSun, float scale, TraceWork& work) {
  const BspDrawSurface& s = bsp.drawSurfaces[surfaceNum];
  const Vec3 origin = lightState.surfaceOrigin[static_cast<size_t>(surfaceNum)];
  // Curved and model surfaces use the normal of each vertex; others share the plane normal in the
  // third lightmap vector.
  const bool vertexNormals = s.patchColumns != 0 || s.kind == KIND_TRIANGLES;
  const Vec3 planeNormal(s.lmVectors[2][0], s.lmVectors[2][1], s.lmVectors[2][2]);
  for (int v = 0; v < s.vertCount; v++) {
    const int index = s.vertStart + v;
    DrawVert& vert = bsp.drawVerts[index];
    Vec3 point;
    Vec3Add(PositionOf(vert), origin, point);
    // A vertex in an opaque leaf keeps the colour it already has.
    if (ClusterForPoint(point) < 0) continue;
    Vec3 color;
    LightSample(point, vertexNormals ? NormalOf(vert) : planeNormal, nullptr, color, testOcclusion, forceSun, work);
    // A negative scale leaves the light as it is, while 0 makes it black.
    if (scale >= 0.0f) Vec3Scale(color, scale, color);
    // The hook sees the scaled light before it is cut to the byte range.
    if (lightSettings.bounceCount > 0 && radiosityHooks.storeVertexColor) radiosityHooks.storeVertexColor(index, color);
    for (int c = 0; c < 3; c++) color[c] = FiniteLight(color[c]) > 0.0f ? FiniteLight(color[c]) : 0.0f;
    float largest = std::max(color[0], std::max(color[1], color[2]));
    // Scaling by the largest component keeps the hue: (510, 255, 0) becomes (255, 127.5, 0) and is
    // stored as 255, 127, 0.
    if (largest > 255.0f) Vec3Scale(color, 255.0f / largest, color);
    for (int c = 0; c < 3; c++) {
      float value = color[c];
      // After the addition each component is cut on its own, so bright sums can shift in hue.
      if (lightSettings.bouncing) value += static_cast<float>(vert.color[c]);
      if (value > 255.0f) value = 255.0f;
      vert.color[c] = static_cast<uint8_t>(value);
    }
  }
}

namespace {

// Takes one surface from gathering its lights to storing its texels. Every return after the gather
// has to release the light list first, early ones included.
void LightSurface(int surfaceNum, SurfaceScratch& scratch) {
  TraceWork& work = scratch.work;
  const BspDrawSurface& s = bsp.drawSurfaces[surfaceNum];
  const ShaderInfo& shader = ShaderOf(surfaceNum);

  // Set before any trace of the item, vertex light included, so that no
  // surface takes the flag of the one its thread lit before.
  work.patchShadows = ReceiverPatchShadows(shader);
  GatherLightsForSurface(surfaceNum, work);
  if (s.kind == KIND_TRIANGLES) {
    LightVertices(surfaceNum, !shader.novertexshadows, shader.forcesunlight != 0, 1.0f, work);
    ReleaseLightList(work);
    return;
  }
  if (s.lmIndex == -1) {
    ReleaseLightList(work);
    return;
  }
  // Surfaces with a lightmap get vertex light as well, unless novertex is set; triangle surfaces
  // were lit above regardless of that switch.
  if (!lightSettings.novertex)
    LightVertices(surfaceNum, shader.vertexshadows != 0, shader.forcesunlight != 0, shader.vertexscale, work);
  // Vertex-lit surfaces, and kinds that have no lightmap geometry.
  if (s.lmIndex < 0 || (s.kind != KIND_PLANAR && s.kind != KIND_PATCH)) {
    ReleaseLightList(work);
    return;
  }

  int width, height, sampleSize;
  LightmapSize(s, shader, width, height, sampleSize);
  if (width > LIGHTMAP_WIDTH || height > LIGHTMAP_HEIGHT)
    Error("Lightmap dimensions exceeded: (%d > %d || %d > %d)", width, LIGHTMAP_WIDTH, height, LIGHTMAP_HEIGHT);
  CheckLightmapRectangle(surfaceNum, width, height);

  const bool extra = lightSettings.extra;
  Vec3 normal(s.lmVectors[2][0], s.lmVectors[2][1], s.lmVectors[2][2]);
  Vec3 origin(s.lmOrigin[0], s.lmOrigin[1], s.lmOrigin[2]);
  Vec3 axes[2] = {Vec3(s.lmVectors[0][0], s.lmVectors[0][1], s.lmVectors[0][2]),
                  Vec3(s.lmVectors[1][0], s.lmVectors[1][1], s.lmVectors[1][2])};
  MeshPtr mesh;
  if (IsFlatPatch(s)) {
    // Words 0 to 2 are the column axis and 3 to 5 the row axis; the normal still comes from the
    // lightmap vectors.
    const int32_t* words = bsp.drawIndexes + s.indexStart;
    for (int k = 0; k < 3; k++) {
      axes[0][k] = IndexWordToFloat(words[k]);
      axes[1][k] = IndexWordToFloat(words[3 + k]);
    }
  } else if (s.kind == KIND_PATCH) {
    mesh = LightmapMesh(surfaceNum, sampleSize);
    if (mesh->width != width || mesh->height != height)
      Error("Mesh lightmap miscount (%d) (%d != %d || %d != %d)", surfaceNum, mesh->width, width, mesh->height,
            height);
    if (extra) {
      // Only columns can be doubled, so the mesh is turned to double its rows and turned back,
      // which leaves it with 2 * width by 2 * height vertices.
      mesh = DoubleMeshColumns(std::move(mesh));
      mesh = TransposeMesh(std::move(mesh));
      mesh = DoubleMeshColumns(std::move(mesh));
      mesh = TransposeMesh(std::move(mesh));
    }
  }
  const int sw = extra ? 2 * width : width;
  const int sh = extra ? 2 * height : height;
  if (extra && !mesh) {
    // Half steps, with the origin moved back by half of one, centre the four samples on their
    // texel: they lie at -0.25 and +0.25 of a full step on each axis.
    Vec3Scale(axes[0], 0.5f, axes[0]);
    Vec3Scale(axes[1], 0.5f, axes[1]);
    Vec3 both;
    Vec3Add(axes[0], axes[1], both);
    Vec3AddScaled(origin, -0.5f, both, origin);
  }

  Vec3* samples = scratch.samples.data();
  uint8_t* unlit = scratch.unlit.data();
  const Vec3 surfaceOrigin = lightState.surfaceOrigin[static_cast<size_t>(surfaceNum)];
  long long visible = 0, occluded = 0;
  for (int j = 0; j < sh; j++) {
    for (int i = 0; i < sw; i++) {
      Vec3 point, n = normal, sampleAxes[2] = {axes[0], axes[1]};
      if (mesh) {
        const DrawVert& vert = mesh->verts[j * mesh->width + i];
        n = NormalOf(vert);
        // The point is lifted off the surface by the length of the normal, so that its traces do
        // not start in the surface itself.
        Vec3Add(PositionOf(vert), n, point);
        BuildTangentAxes(n, sampleAxes[0], sampleAxes[1]);
      } else {
        Vec3Add(origin, normal, point);
        Vec3AddScaled(point, static_cast<float>(i), axes[0], point);
        Vec3AddScaled(point, static_cast<float>(j), axes[1], point);
      }
      Vec3Add(point, surfaceOrigin, point);
      Vec3& sample = samples[j * sw + i];
      // Cleared here because the buffer is reused; a sample that finds no cluster would otherwise
      // keep the previous surface's light.
      sample = Vec3();
      bool found = false;
      Vec3 q;
      for (const auto& offset : clusterOffsets) {
        Vec3AddScaled(point, static_cast<float>(offset[0]) / 16.0f, sampleAxes[0], q);
        Vec3AddScaled(q, static_cast<float>(offset[1]) / 16.0f, sampleAxes[1], q);
        // The first offset is zero, so a point already in a cluster stays where it is. With
        // notrace that first try is accepted without a look at the tree.
        if (lightSettings.notrace || ClusterForPoint(q) >= 0) {
          found = true;
          break;
        }
      }
      unlit[j * sw + i] = found ? 0 : 1;
      if (!found) {
        occluded++;
        continue;
      }
      // Lit at q, the shifted point that passed the search, not at the original one.
      LightSample(q, n, sampleAxes, sample, true, false, work);
      visible++;
    }
  }
  // Counted locally and added once per surface, so that threads do not contend for the atomic
  // counters at every sample.
  lightState.visibleSamples += visible;
  lightState.occludedSamples += occluded;

  // Unlit samples take the average of their lit neighbours; filled values do not spread.
  for (int j = 0; j < sh; j++) {
    for (int i = 0; i < sw; i++) {
      if (!unlit[j * sw + i]) continue;
      Vec3 sum;
      int count = 0;
      for (int dj = -1; dj <= 1; dj++)
        for (int di = -1; di <= 1; di++) {
          const int x = i + di, y = j + dj;
          if (x < 0 || y < 0 || x >= sw || y >= sh || unlit[y * sw + x]) continue;
          Vec3Add(sum, samples[y * sw + x], sum);
          count++;
        }
      // A sample with no lit neighbour stays black.
      if (count) Vec3Scale(sum, 1.0f / static_cast<float>(count), samples[j * sw + i]);
    }
  }

  Vec3* texels = scratch.texels.data();
  if (extra) {
    ReduceExtraSamples(samples, width, height, lightSettings.extrawide, texels);
  } else {
    for (int k = 0; k < width * height; k++) texels[k] = samples[k];
  }

  if (lightSettings.border) {
    // Drawn after the samples are reduced, so the red frame stays one texel wide and is not
    // blended inwards.
    for (int y = 0; y < height; y++)
      for (int x = 0; x < width; x++)
        if (x == 0 || y == 0 || x == width - 1 || y == height - 1) texels[y * width + x] = Vec3(255.0f, 0.0f, 0.0f);
  }

  for (int y = 0; y < height; y++)
    for (int x = 0; x < width; x++) StoreTexel(s.lmIndex, x + s.lmLeft, y + s.lmTop, texels[y * width + x]);
  ReleaseLightList(work);
}

}  // namespace

void TraceSurface(int surfaceNum) {
  SurfaceScratch& scratch = ThreadScratch();
  LightSurface(surfaceNum, scratch);
  // Every item's traces are counted before the phase prints them.
  FlushTraceStatistics(scratch.work);
}

// Needs the surface's lightmap to be stored already, since the replacement colours are averaged
// from its bytes.
void FixVertexLight(int surfaceNum) {
  const BspDrawSurface& s = bsp.drawSurfaces[surfaceNum];
  if (s.lmIndex < 0) return;
  uint8_t threshold[3];
  ColorToBytes(lightSettings.ambientColor, threshold);
  // One above ambient, so that a vertex with no more than ambient light, or a rounding step over
  // it, counts as dark: 10 becomes 11. 255 is left alone because it would wrap to 0.
  for (int c = 0; c < 3; c++)
    if (threshold[c] != 255) threshold[c]++;
  if (s.kind == KIND_PLANAR) {
    for (int t = 0; t + 2 < s.indexCount; t += 3) {
      const int32_t* idx = bsp.drawIndexes + s.indexStart + t;
      FixTriangle(s, idx[0], idx[1], idx[2], threshold);
    }
  } else if (s.kind == KIND_PATCH) {
    const int w = s.patchColumns;
    for (int j = 0; j + 1 < s.patchRows; j++)
      for (int i = 0; i + 1 < w; i++) {
        const int c = j * w + i;
        // Each cell of control points is split along one diagonal: with w = 3 and c = 0 the
        // triangles are 0, 3, 4 and 0, 4, 1.
        FixTriangle(s, c, c + w, c + w + 1, threshold);
        FixTriangle(s, c, c + w + 1, c + 1, threshold);
      }
  }
}

// Gives vertices with nearly equal position and normal and the same model origin their average
// colour, so that no seam shows between surfaces. The sorted cells stand in for comparing every
// vertex with every other.
void StitchVertexLight() {
  const double start = SecondsNow();
  const int count = bsp.numDrawVerts;
  std::vector<char> done(static_cast<size_t>(count), 0);
  std::vector<int> owner(static_cast<size_t>(count), -1);
  for (int n = 0; n < bsp.numDrawSurfaces; n++) {
    const BspDrawSurface& s = bsp.drawSurfaces[n];
    for (int v = s.vertStart; v < s.vertStart + s.vertCount; v++) {
      // The first surface that uses a vertex decides which model origin it gets.
      if (owner[static_cast<size_t>(v)] < 0) owner[static_cast<size_t>(v)] = n;
      // A vertex used by any surface without a lightmap is taken out and keeps its own colour.
      if (s.lmIndex < 0) done[static_cast<size_t>(v)] = 1;
    }
  }
  auto originOf = [&](int v) {
    const int n = owner[static_cast<size_t>(v)];
    return n < 0 ? Vec3() : lightState.surfaceOrigin[static_cast<size_t>(n)];
  };
  // Vertices sorted by cell of 4 units, in index order within a cell. The
  // cells are shifted half a unit so that whole coordinates lie inside them:
  // a vertex then looks in its own cell only, unless it lies within the
  // matching tolerance (with a margin for rounding) of a cell's side.
  constexpr double CELL = 4.0, SHIFT = 0.5, REACH = 0.002;
  auto cellOf = [&](double value) {
    double c = std::floor((value + SHIFT) / CELL);
    // The limits keep a cell number within 0 to 2097151, which is 21 bits. Vertices beyond them
    // share the outermost cell and are still told apart by the position test.
    if (c < -1048576.0) c = -1048576.0;
    if (c > 1048575.0) c = 1048575.0;
    return static_cast<int64_t>(c) + 1048576;
  };
  // Three 21-bit numbers fill 63 bits without overlapping, so different cells never share a key.
  auto key = [](int64_t x, int64_t y, int64_t z) { return static_cast<uint64_t>((x << 42) | (y << 21) | z); };
  std::vector<std::pair<uint64_t, int>> cells;
  cells.reserve(static_cast<size_t>(count));
  for (int v = 0; v < count; v++) {
    if (done[static_cast<size_t>(v)]) continue;
    const float* p = bsp.drawVerts[v].position;
    // Only the vertexes of surfaces are checked: one that no surface uses may
    // lie nowhere, and is left alone rather than matched to every vertex.
    if (!IsFinite(p, 3)) {
      done[static_cast<size_t>(v)] = 1;
      continue;
    }
    cells.push_back({key(cellOf(p[0]), cellOf(p[1]), cellOf(p[2])), v});
  }
  std::sort(cells.begin(), cells.end());
  int lastTenth = -1;
  std::vector<int> matches;
  for (int r = 0; r < count; r++) {
    const int tenth = static_cast<int>(10LL * r / count);
    if (tenth != lastTenth) {
      lastTenth = tenth;
      Print("%i...", tenth);
    }
    if (done[static_cast<size_t>(r)]) continue;
    const DrawVert& ref = bsp.drawVerts[r];
    const Vec3 position = PositionOf(ref), normal = NormalOf(ref), origin = originOf(r);
    matches.clear();
    int64_t lo[3], hi[3];
    for (int k = 0; k < 3; k++) {
      // Usually both ends fall in one cell. For 3.499 they are 3.497 and 3.501, in cells 0 and 1
      // before the offset, so both are searched.
      lo[k] = cellOf(static_cast<double>(ref.position[k]) - REACH);
      hi[k] = cellOf(static_cast<double>(ref.position[k]) + REACH);
    }
    for (int64_t x = lo[0]; x <= hi[0]; x++)
      for (int64_t y = lo[1]; y <= hi[1]; y++)
        for (int64_t z = lo[2]; z <= hi[2]; z++) {
          const uint64_t cell = key(x, y, z);
          // Starting at index r skips the vertices already handled; r itself is still open and is
          // found here too.
          auto it = std::lower_bound(cells.begin(), cells.end(), std::pair<uint64_t, int>{cell, r});
          for (; it != cells.end() && it->first == cell; ++it) {
            const int e = it->second;
            if (done[static_cast<size_t>(e)]) continue;
            const DrawVert& other = bsp.drawVerts[e];
            if (!Vec3NearlyEqual(PositionOf(other), position) || !Vec3NearlyEqual(NormalOf(other), normal)) continue;
            const Vec3 otherOrigin = originOf(e);
            // Positions are stored relative to the model, so equal ones under different origins
            // are different places in the world.
            if (otherOrigin[0] != origin[0] || otherOrigin[1] != origin[1] || otherOrigin[2] != origin[2]) continue;
            matches.push_back(e);
          }
        }
    // The first 128 in index order, as a scan from r would collect them.
    std::sort(matches.begin(), matches.end());
    // Those cut off are not marked done, so a later r can still group them.
    if (matches.size() > 128) matches.resize(128);
    Vec3 sum;
    for (const int e : matches) {
      // Marked even when r matched nothing but itself, so each vertex joins at most one group.
      done[static_cast<size_t>(e)] = 1;
      for (int c = 0; c < 3; c++) sum[c] += static_cast<float>(bsp.drawVerts[e].color[c]);
    }
    if (matches.size() <= 1) continue;
    Vec3Scale(sum, 1.0f / static_cast<float>(matches.size()), sum);
    uint8_t bytes[3];
    ColorToBytes(sum, bytes);
    for (const int e : matches)
      for (int c = 0; c < 3; c++) bsp.drawVerts[e].color[c] = bytes[c];
  }
  Print(" (%i)\n", static_cast<int>(SecondsNow() - start));
}

// Does the set-up and then the grid, vertex and model passes. The order matters: leaf clusters are
// checked before points are looked up, the trace is built before the surface check asks it for
// shaders, and that check comes before anything is lit.
void TraceVertexPass() {
  // Tables that already have the right size are kept, along with any origins SetModelOrigins put
  // in them.
  if (lightState.surfaceOrigin.size() != static_cast<size_t>(bsp.numDrawSurfaces)) AllocateSurfaceTables();
  CheckLightLeafs();
  SetupGrid();
  SetupSky();
  InitTrace();
  CheckLightSurfaces();
  MakeEntityLights();
  MakeSurfaceLights();
  SetupEnvelopes(true, lightSettings.fastgrid);
  if (!lightSettings.nogrid) {
    Print("--- Trace Grid ---\n");
    TraceGrid();
  }
  SetupClusters();
  // The envelopes are set up a second time, now for surfaces and with their own fast switch
  // instead of the grid's, so this must stay after the grid is traced and before the vertex
  // passes.
  SetupEnvelopes(false, lightSettings.fast);
  if (!lightSettings.novertex) {
    Print("--- Vertex Lighting ---\n");
    RunWorkItems(bsp.numDrawSurfaces, true, VertexItem);
  }
  Print("--- Model Lighting ---\n");
  // Runs even under novertex, because triangle surfaces have no lightmap light to fall back on.
  RunWorkItems(bsp.numDrawSurfaces, true, ModelItem);
}
