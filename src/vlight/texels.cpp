/*
 * Adds the light that one light sends through one volume to the lightmap texels of one facet. The
 * facet is clipped to the volume, its edges are walked to find the span of texels in each row, and
 * each texel in a span gets the light's strength, colour and the tint of translucent surfaces in
 * between. Texels on the outline are weighted by how much of them the volume covers. The spans
 * live in scratch memory kept per thread, which a call must leave empty for the next one.
 */
#include "vlight/texels.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "base/output.h"
#include "formats/bspfile.h"
#include "common/windings.h"
#include "formats/shaders.h"
#include "light/lights.h"

namespace {

constexpr int PAGE_TEXELS = LIGHTMAP_WIDTH * LIGHTMAP_HEIGHT;

// One call's scan-conversion scratch, per thread.
struct TexelScratch {
  int rowMin[LIGHTMAP_HEIGHT];
  int rowMax[LIGHTMAP_HEIGHT];
  uint8_t outline[PAGE_TEXELS];
  TexelScratch() {
    // An empty row has its minimum above its maximum, so loops from rowMin to rowMax skip it.
    std::fill(rowMin, rowMin + LIGHTMAP_HEIGHT, LIGHTMAP_WIDTH);
    std::fill(rowMax, rowMax + LIGHTMAP_HEIGHT, 0);
    std::memset(outline, 0, sizeof(outline));
  }
};

thread_local TexelScratch texelScratch;

// Collects the texels one call touches: the outline marks, the span of each row and the range of
// rows. Coordinates are those of the lightmap page, not of the surface's own rectangle.
struct Scan {
  const BspDrawSurface* surface;
  TexelScratch& texelScratch;
  int firstRow = LIGHTMAP_HEIGHT;
  int lastRow = -1;
  // A texel outside the surface's left or top edge, or past 127, is reported and left unmarked, so
  // it cannot widen a span or write beyond the page.
  bool Visit(int x, int y) {
    if (x < surface->lmLeft || x > 127) {
      Print("VL_LightSurfaceWithVolume: x outside lightmap\n");
      return false;
    }
    if (y < surface->lmTop || y > 127) {
      Print("VL_LightSurfaceWithVolume: y outside lightmap\n");
      return false;
    }
    texelScratch.outline[y * LIGHTMAP_WIDTH + x] = 1;
    texelScratch.rowMin[y] = std::min(texelScratch.rowMin[y], x);
    texelScratch.rowMax[y] = std::max(texelScratch.rowMax[y], x);
    return true;
  }
  void StartRow(int y) {
    firstRow = std::min(firstRow, y);
    lastRow = std::max(lastRow, y);
  }
  void Clear() {
    for (int y = 0; y < LIGHTMAP_HEIGHT; y++) {
      // Every mark lies within its row's span, so wiping the spans is enough and the rest of the
      // page need not be touched.
      if (texelScratch.rowMin[y] <= texelScratch.rowMax[y])
        std::memset(&texelScratch.outline[y * LIGHTMAP_WIDTH + texelScratch.rowMin[y]], 0,
                    static_cast<size_t>(texelScratch.rowMax[y] - texelScratch.rowMin[y] + 1));
      texelScratch.rowMin[y] = LIGHTMAP_WIDTH;
      texelScratch.rowMax[y] = 0;
    }
  }
};

// Steps one texel at a time along the longer axis and tracks the other coordinate in a. From (2,
// 3.5) to (4, 7.5) a starts at 1.75, where the line meets the top of row 3, and grows by 0.5 per
// row. It reaches 3.25 at the end of row 5, so that row gets columns 2 and 3. Both ends must be
// clamped to the page beforehand.
void WalkEdge(Scan& scan, float us, float vs, float ue, float ve) {
  const float du = ue - us;
  const float dv = ve - vs;
  int x = static_cast<int>(us);
  int y = static_cast<int>(vs);
  scan.StartRow(y);
  if (std::fabs(dv) >= std::fabs(du)) {
    const int s = dv > 0.0f ? 1 : (dv < 0.0f ? -1 : 0);
    float a = us;
    if (s == 1) a = us + (std::floor(vs) - vs) * du / dv;
    if (s == -1) a = us + (std::floor(vs) + 1.0f - vs) * du / dv;
    const float step = dv != 0.0f ? du / std::fabs(dv) : 0.0f;
    const int endY = static_cast<int>(ve);
    for (;;) {
      scan.Visit(x, y);
      // The sign is 0 only when both differences are 0, since this branch has dv at least as large
      // as du; a single texel is then marked.
      if (y == endY || s == 0) break;
      a += step;
      // Marks the neighbour the line enters before leaving this row, so that the outline has no
      // diagonal gaps.
      if (du > 0.0f && a > static_cast<float>(x + 1)) scan.Visit(++x, y);
      if (du <= 0.0f && a < static_cast<float>(x)) scan.Visit(--x, y);
      y += s;
    }
  } else {
    const int s = du > 0.0f ? 1 : -1;
    float a = vs;
    if (s == 1) a = vs + (std::floor(us) - us) * dv / du;
    if (s == -1) a = vs + (std::floor(us) + 1.0f - us) * dv / du;
    const float step = dv / std::fabs(du);
    const int endX = static_cast<int>(ue);
    for (;;) {
      scan.Visit(x, y);
      if (x == endX) break;
      a += step;
      if (dv > 0.0f && a > static_cast<float>(y + 1)) scan.Visit(x, ++y);
      if (dv <= 0.0f && a < static_cast<float>(y)) scan.Visit(x, --y);
      x += s;
    }
  }
}

Vec3 MeshPosition(const Mesh& mesh, int column, int row) {
  const DrawVert& v = mesh.verts[row * mesh.width + column];
  return Vec3(v.position[0], v.position[1], v.position[2]);
}

// Caps from above only. A negative value passes through and is turned down by the tests at the end
// of LightContribution.
float Clamp01(float v) { return v > 1.0f ? 1.0f : v; }

}  // namespace

// With the run's tracelight setting on, a surface is traced unless its shader asks for vlight;
// otherwise the shader's own tracelight decides. A surface without a lit record is not traced.
bool SurfaceIsTraced(int surface) {
  const LitSurface* lit = vlight.litSurfaces[static_cast<size_t>(surface)].get();
  if (!lit) return false;
  if (vlight.settings.tracelight && !lit->shader->vlight) return true;
  return lit->shader->tracelight != 0;
}

// Puts the strength at point P with normal N into c, before colour and translucency. False means
// the light adds nothing there, and c is then not to be used.
bool LightContribution(const LightSource& light, const Vec3& P, const Vec3& N, float& c) {
  if (light.kind == VL_SURFACE_LIGHT) {
    Winding view;
    view.numpoints = light.winding.numpoints;
    view.maxpoints = MAX_POINTS_ON_FIXED_WINDING;
    // The view borrows the light's points instead of copying them; the cast is needed because
    // Winding holds a pointer to non-const points.
    view.p = const_cast<Vec3*>(light.winding.points);
    c = PolygonFormFactor(P, N, &view);
    if (c <= 0.0f) {
      if (!light.twoSided) return false;
      c = -c;
    }
    return true;
  }
  float spot = 1.0f;
  Vec3 source = light.origin;
  if (light.kind == VL_SPOT_LIGHT) {
    Vec3 d;
    Vec3Sub(P, light.origin, d);
    const float F = Vec3Dot(d, light.normal);
    // The point lies behind the spot light.
    if (F < 0.0f) return false;
    Vec3 A, off;
    Vec3AddScaled(light.origin, F, light.normal, A);
    // F is the depth along the axis, A the axis point at that depth, and R the cone's radius
    // there.
    const float R = F * light.radiusByDistance;
    Vec3Sub(P, A, off);
    const float r = Vec3Length(off);
    if (r >= R) return false;
    // Full strength up to 32 units from the cone's edge, then a linear fade: with R = 80, a point
    // 64 off the axis gets 16 / 32 = 0.5.
    spot = r <= R - 32.0f ? 1.0f : (R - r) / 32.0f;
  } else if (light.kind == VL_SKY_LIGHT) {
    // Sun rays are parallel, so each point has its own source: P moved back along the rays to the
    // plane through the winding's first point that is square to them.
    const float m = Vec3Dot(P, light.normal) - Vec3Dot(light.normal, light.winding.points[0]);
    Vec3AddScaled(P, -m, light.normal, source);
  }
  Vec3 Lv;
  Vec3Sub(source, P, Lv);
  float D = Vec3Normalise(Lv, Lv);
  // The floor keeps the inverse square below from growing without limit close to the light.
  if (D < 16.0f) D = 16.0f;
  float a = Vec3Dot(N, Lv);
  if (a > 1.0f) a = 1.0f;
  if (a > 0.0f) {
    // Both curves brighten slanting light and leave 0 and 1 in place: 0.5 becomes 0.75 here and
    // 0.875 with the cubic one below.
    if (light.angleFalloff == 1) a = 1.0f - (1.0f - a) * (1.0f - a);
    if (light.angleFalloff == 2) a = 1.0f - (1.0f - a) * (1.0f - a) * (1.0f - a);
  }
  if (light.angleScale > 0.0f) a = Clamp01(a / light.angleScale);
  const float g = light.distanceScale > 0.0f ? light.distanceScale : 1.0f;
  if (light.distanceFalloff == 2) {
    c = a * spot;
  } else if (light.distanceFalloff == 1) {
    c = spot * light.photons * a * LINEAR_SCALE - D * g;
    if (c < 0.0f) c = 0.0f;
  } else {
    // Inverse square: 30000 photons at a distance of 100, facing the light with g at 1, give 30000
    // / 10000 = 3.
    c = light.photons / (D * D * g) * a * spot;
  }
  // A sky light's c is at most 1, so the threshold for the other lights would reject all of it.
  if (light.kind == VL_SKY_LIGHT) return c > 0.0f;
  return c > 1.0f;
}

// Gives the share of each colour channel that gets through, 1 being all of it. Facets multiply, so
// two that each pass half leave a quarter, and their order does not matter.
Vec3 TranslucencyFilter(const LightSource& light, const LightVolume& volume, const Vec3& P) {
  Vec3 f(1.0f, 1.0f, 1.0f);
  if (vlight.settings.noalphashading || volume.translucentCount == 0) return f;
  Vec3 S = light.origin;
  if (light.kind == VL_SKY_LIGHT) {
    const float m = Vec3Dot(P, light.normal) - Vec3Dot(light.normal, light.winding.points[0]);
    Vec3AddScaled(P, -m, light.normal, S);
  }
  for (int i = 0; i < volume.translucentCount; i++) {
    const LitSurface& lit = *vlight.litSurfaces[static_cast<size_t>(volume.translucentSurfaces[i])];
    const ShaderInfo* shader = lit.shader;
    if (!(shader->surfaceFlags & SURF_ALPHASHADOW) || !shader->imagePixels || shader->imageWidth <= 0 ||
        shader->imageHeight <= 0)
      continue;
    const Facet& facet = lit.facets[static_cast<size_t>(volume.translucentFacets[i])];
    const float e1 = Vec3Dot(S, facet.normal) - facet.dist;
    const float e2 = Vec3Dot(P, facet.normal) - facet.dist;
    // Light and point are on the same side, so the facet is not between them.
    if ((e1 < 0.0f) == (e2 < 0.0f)) continue;
    Vec3 H, d;
    Vec3Sub(P, S, d);
    // The signed distances give the crossing point: 30 in front and 10 behind put it 30 / 40 =
    // 0.75 of the way from S to P.
    Vec3AddScaled(S, e1 / (e1 - e2), d, H);
    float st[2];
    for (int k = 0; k < 2; k++) {
      float v = H[0] * facet.texMatrix[k][0] + H[1] * facet.texMatrix[k][1] + H[2] * facet.texMatrix[k][2] +
                facet.texMatrix[k][3];
      // The negated test also catches NaN, which would otherwise reach the conversion to a texel
      // index.
      if (!(v >= 0.0f)) v = 0.0f;
      if (v > 1.0e6f) v = 0.0f;
      // The fraction repeats the image: 2.25 samples at 0.25.
      st[k] = v - std::floor(v);
    }
    const int width = shader->imageWidth;
    const int height = shader->imageHeight;
    // Rounding in the product can reach the full width, so the index is held to the last column.
    const int ix = std::min(width - 1, static_cast<int>(st[0] * static_cast<float>(width)));
    const int iy = std::min(height - 1, static_cast<int>(st[1] * static_cast<float>(height)));
    const uint8_t* pixels = shader->imagePixels;
    if (vlight.settings.nocolorshading) {
      // Without colour shading the texel is a plain mask: an alpha of 128 or more blocks the
      // light, less lets all of it pass.
      const int alpha = pixels[(iy * width + ix) * 4 + 3] >= 128 ? 255 : 0;
      const float pass = static_cast<float>(255 - alpha) / 255.0f;
      for (int k = 0; k < 3; k++) f[k] *= pass;
      continue;
    }
    Vec3 sum;
    int count = 0;
    // Averages a block of five by five texels around the hit, which softens the shadow's edge.
    // Texels outside the image are left out of both the sum and the count.
    for (int j = -2; j <= 2; j++) {
      for (int i2 = -2; i2 <= 2; i2++) {
        const int px = ix + i2;
        const int py = iy + j;
        if (px < 0 || py < 0 || px >= width || py >= height) continue;
        const uint8_t* pixel = &pixels[(py * width + px) * 4];
        float colour[3] = {static_cast<float>(pixel[0]), static_cast<float>(pixel[1]), static_cast<float>(pixel[2])};
        const float alpha = static_cast<float>(pixel[3]);
        float m = std::max(colour[0], std::max(colour[1], colour[2]));
        // A black or fully transparent texel has no usable hue and counts as white, which also
        // avoids dividing by 0.
        if (m < 1.0f || pixel[3] == 0) {
          colour[0] = colour[1] = colour[2] = 255.0f;
          m = 255.0f;
        }
        // Dividing by the strongest channel keeps the hue and leaves the dimming to alpha: (200,
        // 100, 0) with alpha 51 adds (0.8, 0.4, 0).
        for (int k = 0; k < 3; k++) sum[k] += colour[k] / m * (255.0f - alpha) / 255.0f;
        count++;
      }
    }
    if (count > 0)
      for (int k = 0; k < 3; k++) f[k] *= sum[k] / static_cast<float>(count);
  }
  return f;
}

// The early returns all come before the first texel is marked, so they can skip the cleanup at the
// end.
void VL_LightSurfaceWithVolume(int surface, int facetIndex, const LightSource& light, const LightVolume& volume) {
  const BspDrawSurface& ds = bsp.drawSurfaces[surface];
  LitSurface& lit = *vlight.litSurfaces[static_cast<size_t>(surface)];
  if (ds.kind == KIND_TRIANGLES || ds.lmIndex < 0) return;
  if (ds.kind == KIND_PATCH && ds.indexCount == 6) return;
  if (SurfaceIsTraced(surface)) return;
  const Facet& facet = lit.facets[static_cast<size_t>(facetIndex)];

  FixedWinding w;
  w.numpoints = facet.numpoints;
  for (int k = 0; k < facet.numpoints; k++) w.points[k] = facet.points[k];
  for (int i = 0; i < volume.planeCount; i++) {
    // The planes face into the volume; a facet with nothing in front of one of them is not
    // reached. The facet itself stays whole, as only the copy is cut.
    const PlaneSide side = VL_ChopWinding(w, volume.sidePlanes[i].normal, volume.sidePlanes[i].dist, 0.01f);
    if (side == PlaneSide::Back || side == PlaneSide::On) return;
  }
  // Atomic because surfaces may be hit from several threads at once; relaxed is enough for a bare
  // count.
  lit.volumeHits.fetch_add(1, std::memory_order_relaxed);

  TexelScratch& ts = texelScratch;
  Scan scan{&ds, ts};
  const bool patch = ds.kind == KIND_PATCH;
  const Mesh* mesh = lit.lightmapMesh.get();
  if (patch) {
    if (!mesh) return;
    // A patch has no flat mapping to walk edges in, so the facet's whole rectangle is marked as
    // outline and every texel is weighted by coverage.
    for (int y = ds.lmTop + facet.lmRect[1]; y < ds.lmTop + facet.lmRect[1] + facet.lmRect[3]; y++) {
      scan.StartRow(y);
      for (int x = ds.lmLeft + facet.lmRect[0]; x < ds.lmLeft + facet.lmRect[0] + facet.lmRect[2]; x++) scan.Visit(x, y);
    }
  } else {
    float uv[MAX_POINTS_ON_FIXED_WINDING][2];
    for (int i = 0; i < w.numpoints; i++) {
      Vec3 d;
      Vec3Sub(w.points[i], facet.lmOrigin, d);
      // The half puts texel centres at .5, so truncation finds the nearest texel: with lmLeft 4, a
      // point 2 texels along maps to 6.5 and column 6.
      const float offsets[2] = {static_cast<float>(ds.lmLeft) + 0.5f, static_cast<float>(ds.lmTop) + 0.5f};
      for (int k = 0; k < 2; k++) {
        float value =
            d[0] * facet.lmMatrix[k][0] + d[1] * facet.lmMatrix[k][1] + d[2] * facet.lmMatrix[k][2] + offsets[k];
        // NaN fails this test as well, so each coordinate ends up from 0 to below 128 and WalkEdge
        // can convert it to int.
        if (!(value >= 0.0f)) value = 0.0f;
        if (value >= 128.0f) value = 127.5f;
        uv[i][k] = value;
      }
      const int column = static_cast<int>(uv[i][0]);
      const int row = static_cast<int>(uv[i][1]);
      if (column < ds.lmLeft || column > 127) Print("VL_LightSurfaceWithVolume: x outside lightmap\n");
      if (row < ds.lmTop || row > 127) Print("VL_LightSurfaceWithVolume: y outside lightmap\n");
    }
    for (int i = 0; i < w.numpoints; i++) {
      const int j = (i + 1) % w.numpoints;
      WalkEdge(scan, uv[i][0], uv[i][1], uv[j][0], uv[j][1]);
    }
  }

  // Widened before the multiplication, so a high page number does not overflow an int.
  const int64_t pageBase = int64_t(ds.lmIndex) * PAGE_TEXELS;
  for (int y = std::max(scan.firstRow, 0); y <= scan.lastRow && y < LIGHTMAP_HEIGHT; y++) {
    for (int x = ts.rowMin[y]; x <= ts.rowMax[y]; x++) {
      Vec3 P, N;
      const int mx = x - ds.lmLeft;
      const int my = y - ds.lmTop;
      if (patch) {
        // Unlike flat surfaces, patches read position and normal from the mesh, so the texel must
        // exist there.
        if (mx < 0 || my < 0 || mx >= mesh->width || my >= mesh->height) continue;
        const DrawVert& v = mesh->verts[my * mesh->width + mx];
        P = Vec3(v.position[0], v.position[1], v.position[2]);
        N = Vec3(v.normal[0], v.normal[1], v.normal[2]);
      } else {
        for (int k = 0; k < 3; k++)
          P[k] = ds.lmOrigin[k] + static_cast<float>(mx) * ds.lmVectors[0][k] +
                 static_cast<float>(my) * ds.lmVectors[1][k];
        N = facet.normal;
      }
      float c = 0.0f;
      if (!LightContribution(light, P, N, c)) continue;
      const int64_t t = pageBase + y * LIGHTMAP_WIDTH + x;
      // Three floats are stored per texel, so the last one, 3t + 2, must lie inside the light
      // table.
      if (t < 0 || 3 * t + 2 >= vlight.texelLightCount || t == light.skipTexel) continue;
      // A texel between the outline marks of its row lies wholly inside the clipped facet and
      // takes the full c; only those on the outline need the area test.
      if (ts.outline[y * LIGHTMAP_WIDTH + x]) {
        const float area = vlight.texelArea[static_cast<size_t>(t)];
        if (!(area > 0.0f)) continue;
        FixedWinding square;
        square.numpoints = 4;
        if (patch) {
          if (my + 1 >= mesh->height) {
            Print("Y outside mesh\n");
            continue;
          }
          if (mx + 1 >= mesh->width) {
            Print("X outside mesh\n");
            continue;
          }
          // The texel's patch area is the mesh cell towards the next column and row, so the last
          // column and row have none.
          square.points[0] = MeshPosition(*mesh, mx, my);
          square.points[1] = MeshPosition(*mesh, mx, my + 1);
          square.points[2] = MeshPosition(*mesh, mx + 1, my + 1);
          square.points[3] = MeshPosition(*mesh, mx + 1, my);
        } else {
          // On a flat surface the sample point is the texel's middle, and the square reaches half
          // a texel each way.
          const float corners[4][2] = {{-0.5f, -0.5f}, {-0.5f, 0.5f}, {0.5f, 0.5f}, {0.5f, -0.5f}};
          for (int q = 0; q < 4; q++)
            for (int k = 0; k < 3; k++)
              square.points[q][k] = ds.lmOrigin[k] + (static_cast<float>(mx) + corners[q][0]) * ds.lmVectors[0][k] +
                                    (static_cast<float>(my) + corners[q][1]) * ds.lmVectors[1][k];
        }
        bool gone = false;
        for (int i = 0; i < volume.planeCount && !gone; i++) {
          const PlaneSide side = VL_ChopWinding(square, volume.sidePlanes[i].normal, volume.sidePlanes[i].dist, 0.0f);
          gone = side == PlaneSide::Back || side == PlaneSide::On;
        }
        if (gone) continue;
        // Scales by the covered share: 64 square units left of a texel of 256 give a quarter of c.
        c = c * FixedWindingArea(square) / area;
      }
      const Vec3 f = TranslucencyFilter(light, volume, P);
      for (int k = 0; k < 3; k++) AddTexelLight(3 * t + k, c * light.colour[k] * f[k]);
    }
  }
  // The scratch outlives this call; marks left in it would light stray texels for the next facet
  // on this thread.
  scan.Clear();
}
