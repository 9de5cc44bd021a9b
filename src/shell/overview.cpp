/*
 * Draws the world model from above into an RGB picture with a depth buffer. DrawOverview gets its
 * mapping from FrameOverview, sends the triangles of each sound surface through Rasterizer, and
 * paints the lights and then the leak line on top. The check, the framing and the drawing share
 * one surface range and one soundness test, so they agree on which surfaces count. Geometry comes
 * from the global bsp and lights from the entity table, so both must be filled first.
 */
#include "shell/overview.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include "base/output.h"
#include "common/files.h"
#include "formats/bspfile.h"
#include "formats/entities.h"
#include "shell/canvas.h"
#include "shell/lightmapsheet.h"

namespace {

constexpr Rgb BACKGROUND = {22, 26, 34};
constexpr Rgb LIGHT_INK = {255, 214, 40};
constexpr Rgb LIGHT_OUTLINE = {0, 0, 0};
constexpr Rgb LEAK = {LEAK_RED[0], LEAK_RED[1], LEAK_RED[2]};
// Surfaces turned further from the sky than this are walls or ceilings seen
// from behind, which would hide the floors of every room.
constexpr double MIN_FACING_UP = 0.02;
constexpr double EDGE_TOLERANCE = 1e-6;

// The world model's draw surfaces, clamped to the surfaces the level has;
// *missing counts those the model names beyond them.
void WorldSurfaceRange(int* first, int* last, int* missing) {
  *first = *last = *missing = 0;
  // Without a model there is no models[0] to read, and all three results stay 0.
  if (bsp.numModels < 1) return;
  const BspModel& world = bsp.models[0];
  // 64-bit sums keep a huge start plus count from wrapping. With 100 surfaces in the level, start
  // 90 and count 20 give first 90, last 100 and missing 10.
  const int64_t start = world.surfaceStart, count = std::max<int32_t>(world.surfaceCount, 0);
  const int64_t lo = std::clamp<int64_t>(start, 0, bsp.numDrawSurfaces);
  const int64_t hi = std::clamp<int64_t>(start + count, 0, bsp.numDrawSurfaces);
  *first = static_cast<int>(lo);
  *last = static_cast<int>(std::max(lo, hi));
  *missing = static_cast<int>(count - (*last - *first));
}

// Surfaces of other kinds are passed over without being counted as bad.
bool IsDrawnKind(int kind) { return kind == KIND_PLANAR || kind == KIND_TRIANGLES || kind == KIND_PATCH; }

// Every range and index of the surface lies inside the level's tables.
bool SurfaceIsSound(const BspDrawSurface& s) {
  if (s.vertStart < 0 || s.vertCount < 0 || int64_t(s.vertStart) + s.vertCount > bsp.numDrawVerts) return false;
  // A patch is drawn from its grid alone, so its index fields are not looked at.
  if (s.kind == KIND_PATCH)
    return s.patchColumns >= 1 && s.patchRows >= 1 && int64_t(s.patchColumns) * s.patchRows <= s.vertCount;
  if (s.indexStart < 0 || s.indexCount < 0 || s.indexCount % 3 != 0 ||
      int64_t(s.indexStart) + s.indexCount > bsp.numDrawIndexes)
    return false;
  // Indexes count from the surface's own first vertex, hence the limit of vertCount rather than
  // the level's total.
  for (int i = 0; i < s.indexCount; i++) {
    const int32_t index = bsp.drawIndexes[s.indexStart + i];
    if (index < 0 || index >= s.vertCount) return false;
  }
  return true;
}

// A NaN or infinite coordinate would spoil the bounds and make the later conversion to int
// undefined.
bool IsFinitePoint(const float p[3]) {
  return std::isfinite(p[0]) && std::isfinite(p[1]) && std::isfinite(p[2]);
}

// Calls visit(a, b, c) with the vertex numbers of each triangle of the
// surface; a patch is drawn from its control grid, two triangles a cell.
template <typename Visit>
void ForEachTriangle(const BspDrawSurface& s, Visit visit) {
  const int base = s.vertStart;
  if (s.kind == KIND_PATCH) {
    // A 3 x 3 grid has 4 cells and so 8 triangles; a single row or column has none.
    for (int row = 0; row + 1 < s.patchRows; row++)
      for (int column = 0; column + 1 < s.patchColumns; column++) {
        const int a = base + row * s.patchColumns + column;
        // d lies diagonally across from a. The two triangles share the edge b-c and are wound the
        // same way, so their normals agree on a flat cell.
        const int b = a + 1, c = a + s.patchColumns, d = c + 1;
        visit(a, c, b);
        visit(b, c, d);
      }
    return;
  }
  for (int i = 0; i + 2 < s.indexCount; i += 3) {
    const int32_t* index = &bsp.drawIndexes[s.indexStart + i];
    visit(base + index[0], base + index[1], base + index[2]);
  }
}

enum FillMode { FILL_FACING, FILL_LIGHTMAP, FILL_VERTEX_COLOUR };

// Keeps references, so the picture, depth buffer and frame must outlive it. The depth buffer has
// one entry a pixel, row by row, with the greatest world z drawn there so far.
struct Rasterizer {
  RgbImage& image;
  std::vector<float>& depth;
  const OverviewFrame& frame;
  double minZ, maxZ;
  int pages;

  // Drops a triangle that is not finite, has no area or does not face up, then fills the rest
  // pixel by pixel with barycentric weights. For FILL_LIGHTMAP the caller must have checked page.
  // The drawn count rises before any pixel is tested, so a triangle hidden under others still
  // counts.
  void Triangle(const DrawVert& a, const DrawVert& b, const DrawVert& c, FillMode mode, int page, int* drawn) {
    const DrawVert* v[3] = {&a, &b, &c};
    for (const DrawVert* p : v)
      if (!IsFinitePoint(p->position)) return;
    double e1[3], e2[3], n[3], vn[3] = {0, 0, 0};
    for (int i = 0; i < 3; i++) {
      e1[i] = double(b.position[i]) - a.position[i];
      e2[i] = double(c.position[i]) - a.position[i];
      // The sum of the three stored normals gives the front side; a component that is not finite
      // adds nothing.
      for (const DrawVert* p : v) vn[i] += std::isfinite(p->normal[i]) ? p->normal[i] : 0.0;
    }
    n[0] = e1[1] * e2[2] - e1[2] * e2[1];
    n[1] = e1[2] * e2[0] - e1[0] * e2[2];
    n[2] = e1[0] * e2[1] - e1[1] * e2[0];
    const double length = std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
    // Corners on one line give a zero normal, and dividing by its length would yield NaN.
    if (!(length > 0.0)) return;
    // The upward part of the unit normal: 1 for a level floor, 0 for a wall, -1 for a ceiling.
    double up = n[2] / length;
    // The stored normals say which side is the front; without them any side is.
    const double agree = n[0] * vn[0] + n[1] * vn[1] + n[2] * vn[2];
    // The corner order may run either way. A floor whose order gives up = -1 but whose stored
    // normals point to the sky has a negative agree, so up becomes 1.
    if (agree < 0.0) up = -up;
    if (agree == 0.0) up = std::fabs(up);
    if (up <= MIN_FACING_UP) return;
    (*drawn)++;

    double x[3], y[3], z[3];
    for (int i = 0; i < 3; i++) {
      x[i] = frame.PixelX(v[i]->position[0]);
      y[i] = frame.PixelY(v[i]->position[1]);
      z[i] = v[i]->position[2];
    }
    // Twice the signed area in pixels. Its sign follows the corner order, and dividing the weights
    // by it makes them positive inside the triangle for both orders.
    const double area = (x[1] - x[0]) * (y[2] - y[0]) - (x[2] - x[0]) * (y[1] - y[0]);
    // A sliver this thin covers next to nothing, and dividing by its area would blow up the
    // weights.
    if (std::fabs(area) < 1e-12) return;
    // The box around the triangle, cut to the picture so that no pixel or depth entry outside it
    // is touched.
    const int x0 = std::max(0, static_cast<int>(std::floor(std::min({x[0], x[1], x[2]}))));
    const int x1 = std::min(image.width - 1, static_cast<int>(std::floor(std::max({x[0], x[1], x[2]}))));
    const int y0 = std::max(0, static_cast<int>(std::floor(std::min({y[0], y[1], y[2]}))));
    const int y1 = std::min(image.height - 1, static_cast<int>(std::floor(std::max({y[0], y[1], y[2]}))));

    Rgb flat = {0, 0, 0};
    if (mode == FILL_FACING) {
      const double height = maxZ > minZ ? ((z[0] + z[1] + z[2]) / 3.0 - minZ) / (maxZ - minZ) : 1.0;
      // A level floor at the top of the world gets factor 1 and the same floor at the bottom 0.7.
      // Tilting lowers the first part towards 0.35, so slopes stand out from floors.
      const double f = (0.35 + 0.65 * up) * (0.7 + 0.3 * std::clamp(height, 0.0, 1.0));
      flat = {static_cast<uint8_t>(150 * f), static_cast<uint8_t>(168 * f), static_cast<uint8_t>(196 * f)};
    }
    const uint8_t* texels = mode == FILL_LIGHTMAP ? bsp.lightBytes + size_t(page) * LIGHTMAP_PAGE_BYTES : nullptr;
    for (int py = y0; py <= y1; py++) {
      const double cy = py + 0.5;
      for (int px = x0; px <= x1; px++) {
        const double cx = px + 0.5;
        // The weight of a corner is the share of the area opposite it: 1 at that corner and 0 on
        // the far edge. The three add up to 1.
        double w0 = ((x[1] - cx) * (y[2] - cy) - (x[2] - cx) * (y[1] - cy)) / area;
        double w1 = ((x[2] - cx) * (y[0] - cy) - (x[0] - cx) * (y[2] - cy)) / area;
        double w2 = 1.0 - w0 - w1;
        // A centre on an edge belongs to the surface: rounding must not punch holes along its border.
        if (w0 < -EDGE_TOLERANCE || w1 < -EDGE_TOLERANCE || w2 < -EDGE_TOLERANCE) continue;
        const float pz = static_cast<float>(w0 * z[0] + w1 * z[1] + w2 * z[2]);
        float& stored = depth[size_t(py) * image.width + px];
        // The highest surface wins, whatever the drawing order; at equal height the one drawn
        // first stays.
        if (!(pz > stored)) continue;
        stored = pz;
        Rgb colour = flat;
        if (mode == FILL_LIGHTMAP) {
          const double s = w0 * v[0]->lightmapCoord[0] + w1 * v[1]->lightmapCoord[0] + w2 * v[2]->lightmapCoord[0];
          const double t = w0 * v[0]->lightmapCoord[1] + w1 * v[1]->lightmapCoord[1] + w2 * v[2]->lightmapCoord[1];
          // Coordinate 0.5 picks texel 64 of 128. Exactly 1.0 would pick 128, outside the row, so
          // the clamp holds it at 127. Values that are not finite take texel 0, as converting them
          // to int is undefined.
          const int ts = std::isfinite(s) ? static_cast<int>(std::clamp(s * LIGHTMAP_WIDTH, 0.0, 127.0)) : 0;
          const int tt = std::isfinite(t) ? static_cast<int>(std::clamp(t * LIGHTMAP_HEIGHT, 0.0, 127.0)) : 0;
          const uint8_t* texel = texels + (tt * LIGHTMAP_WIDTH + ts) * 3;
          colour = {texel[0], texel[1], texel[2]};
        } else if (mode == FILL_VERTEX_COLOUR) {
          uint8_t rgb[3];
          for (int i = 0; i < 3; i++)
            rgb[i] = static_cast<uint8_t>(
                std::clamp(w0 * v[0]->color[i] + w1 * v[1]->color[i] + w2 * v[2]->color[i] + 0.5, 0.0, 255.0));
          colour = {rgb[0], rgb[1], rgb[2]};
        }
        uint8_t* out = image.At(px, py);
        out[0] = colour.r;
        out[1] = colour.g;
        out[2] = colour.b;
      }
    }
  }
};

void GrowBounds(double bounds[2][3], const float p[3]) {
  for (int i = 0; i < 3; i++) {
    bounds[0][i] = std::min(bounds[0][i], double(p[i]));
    bounds[1][i] = std::max(bounds[1][i], double(p[i]));
  }
}

// Bounds of the sound world surfaces' finite vertices; false when there are none.
bool WorldBounds(double bounds[2][3]) {
  // Starts as an inside-out box so that the first point sets both ends. When the result is false
  // the box stays infinite and must not be used.
  for (int i = 0; i < 3; i++) {
    bounds[0][i] = std::numeric_limits<double>::infinity();
    bounds[1][i] = -std::numeric_limits<double>::infinity();
  }
  int first, last, missing;
  WorldSurfaceRange(&first, &last, &missing);
  bool any = false;
  for (int i = first; i < last; i++) {
    const BspDrawSurface& s = bsp.drawSurfaces[i];
    if (!IsDrawnKind(s.kind) || !SurfaceIsSound(s)) continue;
    // Takes in every finite vertex, even one that no upward triangle uses, so the frame may be
    // wider than what gets filled.
    for (int k = 0; k < s.vertCount; k++) {
      const DrawVert& vert = bsp.drawVerts[s.vertStart + k];
      if (!IsFinitePoint(vert.position)) continue;
      GrowBounds(bounds, vert.position);
      any = true;
    }
  }
  return any;
}

void DrawLights(RgbImage& image, const OverviewFrame& frame, int size, OverviewStats* stats) {
  const double radius = std::max(2.0, size / 300.0);
  // Entity 0 is the world itself, so the search starts after it.
  for (int i = 1; i < entityTable.num_entities; i++) {
    const Entity& e = entityTable.entities[i];
    // Only the first five letters are compared, so longer class names that begin with "light"
    // match too.
    if (CompareNoCaseN(EntityKeyValue(&e, "classname"), "light", 5) != 0) continue;
    float origin[3];
    EntityKeyVector(&e, "origin", origin);
    const double x = frame.PixelX(origin[0]), y = frame.PixelY(origin[1]);
    // The larger dark disc goes first and leaves a rim of 1.5 pixels around the yellow one.
    FillDisc(image, x, y, radius + 1.5, LIGHT_OUTLINE);
    FillDisc(image, x, y, radius, LIGHT_INK);
    stats->lights++;
  }
}

void DrawLeakLine(RgbImage& image, const OverviewFrame& frame, int size, const std::vector<Vec3>& line) {
  // front() and back() below need at least one point. A line of one point draws no segment but
  // still gets its dot and ring.
  if (line.empty()) return;
  // At size 1024 the radius is 2 pixels, the dot's 7, and the ring runs from 6 to 9.
  const double radius = std::max(1.0, size / 512.0);
  for (size_t i = 0; i + 1 < line.size(); i++)
    DrawThickLine(image, frame.PixelX(line[i][0]), frame.PixelY(line[i][1]), frame.PixelX(line[i + 1][0]),
                  frame.PixelY(line[i + 1][1]), radius, LEAK);
  // A dot where the line leaves the level, a ring round the entity that leaks.
  const Vec3& start = line.front();
  const Vec3& end = line.back();
  FillDisc(image, frame.PixelX(start[0]), frame.PixelY(start[1]), radius * 3.5, LEAK);
  DrawRing(image, frame.PixelX(end[0]), frame.PixelY(end[1]), radius * 3.0, radius * 4.5, LEAK);
}

}  // namespace

// Ask this before FrameOverview or DrawOverview, which call Error when there is nothing to frame.
OverviewProblem CheckOverview() {
  if (bsp.numModels < 1) return OVERVIEW_NO_WORLD_MODEL;
  double bounds[2][3];
  return WorldBounds(bounds) ? OVERVIEW_OK : OVERVIEW_NO_SURFACES;
}

OverviewFrame FrameOverview(int size, const std::vector<Vec3>& leakLine) {
  double bounds[2][3];
  if (!WorldBounds(bounds)) Error("FrameOverview: the world model has no surfaces to draw");
  // The leak line may run outside the world's surfaces, so its points widen the frame.
  for (const Vec3& p : leakLine) GrowBounds(bounds, p.v);
  OverviewFrame frame;
  frame.margin = std::max(4, size / 64);
  const double extentX = bounds[1][0] - bounds[0][0], extentY = bounds[1][1] - bounds[0][1];
  // However small the level, its longer side fills the picture; a level
  // seen edge-on (no extent at all) gets any scale.
  const double longer = std::max(extentX, extentY);
  // At size 1024 the margin is 16 and the room 1023 - 32 = 991. The left edge then falls on 16.5
  // and the right on 1007.5, both pixel centres, with 16 pixels free on each side.
  const double room = size - 1 - 2 * frame.margin;
  frame.scale = longer > 0.0 ? room / longer : 1.0;
  frame.minX = bounds[0][0];
  frame.maxY = bounds[1][1];
  const int fixed = 2 * static_cast<int>(frame.margin) + 1;
  // Taking off 1e-6 keeps rounding noise from adding a pixel. A level of 2048 x 1024 units at size
  // 1024 gets a height of 33 + 496 = 529.
  frame.width = std::min(size, fixed + static_cast<int>(std::ceil(extentX * frame.scale - 1e-6)));
  frame.height = std::min(size, fixed + static_cast<int>(std::ceil(extentY * frame.scale - 1e-6)));
  (extentX >= extentY ? frame.width : frame.height) = size;
  return frame;
}

RgbImage DrawOverview(int size, const std::vector<Vec3>& leakLine, OverviewFrame* frameOut, OverviewStats* stats) {
  if (size < OVERVIEW_MIN_SIZE || size > OVERVIEW_MAX_SIZE) Error("DrawOverview: size %i out of range", size);
  *stats = OverviewStats();
  const OverviewFrame frame = FrameOverview(size, leakLine);
  *frameOut = frame;
  RgbImage image(frame.width, frame.height, BACKGROUND.r, BACKGROUND.g, BACKGROUND.b);
  // Minus infinity lets the first surface on a pixel pass the height test.
  std::vector<float> depth(size_t(frame.width) * frame.height, -std::numeric_limits<float>::infinity());
  double bounds[2][3];
  // Measured again without the leak points, so the shading by height spans the world's surfaces
  // alone.
  WorldBounds(bounds);
  const int pages = LumpLightmapPages();
  // Pages that are all black count as not lit; filling from them would leave the surfaces black.
  stats->lit = pages > 0 && !LightmapsAreBlack();
  Rasterizer raster{image, depth, frame, bounds[0][2], bounds[1][2], pages};

  int first, last, missing;
  WorldSurfaceRange(&first, &last, &missing);
  stats->badSurfaces = missing;
  for (int i = first; i < last; i++) {
    const BspDrawSurface& s = bsp.drawSurfaces[i];
    if (!IsDrawnKind(s.kind)) continue;
    if (!SurfaceIsSound(s)) {
      stats->badSurfaces++;
      continue;
    }
    FillMode mode = FILL_FACING;
    // A surface without a valid page falls back to its vertex colours. This test also keeps
    // Triangle from reading past the lightmap bytes.
    if (stats->lit) mode = s.lmIndex >= 0 && s.lmIndex < pages ? FILL_LIGHTMAP : FILL_VERTEX_COLOUR;
    stats->surfaces++;
    ForEachTriangle(s, [&](int a, int b, int c) {
      raster.Triangle(bsp.drawVerts[a], bsp.drawVerts[b], bsp.drawVerts[c], mode, s.lmIndex, &stats->triangles);
    });
  }
  DrawLights(image, frame, size, stats);
  DrawLeakLine(image, frame, size, leakLine);
  return image;
}
