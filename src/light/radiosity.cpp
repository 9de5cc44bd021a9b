/*
 * Turns the light that surfaces have received into new area lights, so that a bounce can light the
 * map again. The stores must be created first, then filled through the two Store functions;
 * RadCreateDiffuseLights then reads them, and without stores it makes no lights. Work items run
 * surface by surface: a surface is broken into polygons by its kind, RadSubdivideDiffuse cuts
 * those until they are small and evenly coloured, and MakeDiffuseLight turns the remaining pieces
 * into lights. The per-surface lists are joined in surface order and pushed onto the global light
 * list. The state is shared through the global radiosity, whose stores are only read while the
 * lights are made.
 */
#include "light/radiosity.h"

#include <climits>
#include <cmath>
#include <cstdio>
#include <utility>

#include "base/output.h"
#include "base/threads.h"
#include "base/settings.h"
#include "common/files.h"
#include "formats/mesh.h"
#include "formats/shaders.h"
#include "light/lightlevel.h"
#include "light/lights.h"
#include "light/lightsettings.h"

RadiosityState radiosity;

// Assigning fresh vectors, rather than clearing the old ones, also gives their memory back. With
// storesMade false the Store functions ignore their input until the stores are created again.
void ResetRadiosity() {
  radiosity.storesMade = false;
  radiosity.vertexColors = std::vector<float>();
  radiosity.lightmapColors = std::vector<float>();
  radiosity.surfaceLights = std::vector<std::vector<DiffuseLight>>();
  radiosity.diffuseSurfaces = 0;
  radiosity.totalDiffuseLights = 0;
  radiosity.brushDiffuseLights = 0;
  radiosity.patchDiffuseLights = 0;
  radiosity.triangleDiffuseLights = 0;
  radiosity.bounceFileNumber = 0;
}

// Needs the final bsp.numDrawVerts and bsp.lightBytesSize, as both stores are sized once here:
// three floats a vertex and one float for each lightmap byte. Negative sizes count as zero.
// Everything starts black, so a vertex or texel that is never stored reflects nothing.
void CreateRadiosityStores() {
  radiosity.vertexColors.assign(size_t(bsp.numDrawVerts > 0 ? bsp.numDrawVerts : 0) * 3, 0.0f);
  radiosity.lightmapColors.assign(size_t(bsp.lightBytesSize > 0 ? bsp.lightBytesSize : 0), 0.0f);
  radiosity.storesMade = true;
}

// Overwrites rather than adds, so the last colour stored for a vertex is the one that bounces. An
// index outside the store, or a call before the stores exist, is dropped without a message.
void StoreVertexColor(int vertexIndex, const Vec3& color) {
  if (!radiosity.storesMade || vertexIndex < 0) return;
  const size_t i = size_t(vertexIndex) * 3;
  if (i + 3 > radiosity.vertexColors.size()) return;
  for (int c = 0; c < 3; c++) radiosity.vertexColors[i + size_t(c)] = color[c];
}

void StoreLightmapColor(int page, int x, int y, const Vec3& color) {
  if (!radiosity.storesMade || page < 0 || x < 0 || x >= LIGHTMAP_WIDTH || y < 0 || y >= LIGHTMAP_HEIGHT) return;
  // Pages lie one after another, each row by row with three floats a texel. RadSurfaceColor works
  // out the same index when it reads, so the two must change together. A page past the end is
  // caught by the size test on the next line.
  const size_t i = ((size_t(page) * LIGHTMAP_HEIGHT + size_t(y)) * LIGHTMAP_WIDTH + size_t(x)) * 3;
  if (i + 3 > radiosity.lightmapColors.size()) return;
  for (int c = 0; c < 3; c++) radiosity.lightmapColors[i + size_t(c)] = color[c];
}

namespace {

// t runs from 0 at a to 1 at b. Colour and both sets of coordinates are blended along with the
// position, so a cut piece can still be sampled like its parent. The normal is rescaled because a
// blend of two unit vectors is shorter than one.
RadVert LerpRadVert(const RadVert& a, const RadVert& b, float t) {
  RadVert mid;
  for (int k = 0; k < 3; k++) {
    mid.position[k] = a.position[k] + t * (b.position[k] - a.position[k]);
    mid.normal[k] = a.normal[k] + t * (b.normal[k] - a.normal[k]);
    mid.color[k] = a.color[k] + t * (b.color[k] - a.color[k]);
  }
  for (int k = 0; k < 2; k++) {
    mid.texCoord[k] = a.texCoord[k] + t * (b.texCoord[k] - a.texCoord[k]);
    mid.lightmapCoord[k] = a.lightmapCoord[k] + t * (b.lightmapCoord[k] - a.lightmapCoord[k]);
  }
  Vec3Normalise(mid.normal, mid.normal);
  return mid;
}

bool Finite(const Vec3& v) { return std::isfinite(v[0]) && std::isfinite(v[1]) && std::isfinite(v[2]); }

// A float that may be out of range becomes an int without undefined behaviour.
int ClampToInt(float value) {
  // Only NaN differs from itself. The two limits are the floats nearest to the ends of the int
  // range that still convert exactly, so everything between them can be cast.
  if (!(value == value)) return 0;
  if (value >= 2147483520.0f) return INT_MAX;
  if (value <= -2147483520.0f) return INT_MIN + 128;
  return static_cast<int>(value);
}

// The texel column or row of a lightmap coordinate, or -1 off the page; the
// value may come from a file, so it is range-checked before the conversion.
int TexelOf(float coordinate) {
  const float f = coordinate * static_cast<float>(LIGHTMAP_WIDTH);
  // The cast drops the fraction towards zero, so a value just below the page, such as -0.4, still
  // lands on texel 0. Written as a negated range test so that NaN also gives -1.
  if (!(f > -1.0f && f < static_cast<float>(LIGHTMAP_WIDTH))) return -1;
  return static_cast<int>(f);
}

int WrapTexel(float value, int size) {
  if (!std::isfinite(value)) return 0;
  // fmod is exact, so this equals truncating first and wrapping after.
  int x = static_cast<int>(std::fmod(value, static_cast<float>(size)));
  // size must be positive, which RadTextureColor checks before it calls. A negative remainder is
  // moved up by one size: value -1.5 with size 64 truncates to -1 and becomes 63.
  x %= size;
  while (x < 0) x += size;
  return x;
}

// Sums the triangles of a fan around the first point, each being half the length of its edges'
// cross product. It reads point 0 unasked, so w must not be empty; the caller has already dropped
// pieces with fewer than three points.
float PolygonArea(const RadWinding& w) {
  float area = 0.0f;
  const Vec3& p0 = w.points[0].position;
  for (int i = 2; i < w.numpoints(); i++) {
    Vec3 d1, d2, cross;
    Vec3Sub(w.points[size_t(i - 1)].position, p0, d1);
    Vec3Sub(w.points[size_t(i)].position, p0, d2);
    Vec3Cross(d1, d2, cross);
    area += Vec3Length(cross) / 2.0f;
  }
  return area;
}

// Splits w on the middle of axis; false when the split would leave all of it
// on one side (a box too thin for the epsilon), which would never end.
bool SplitOnAxis(const RadWinding& w, int axis, const Vec3& mins, const Vec3& maxs, int surfaceNum,
                 RadWinding& front, RadWinding& back) {
  Vec3 normal(0.0f, 0.0f, 0.0f);
  normal[axis] = 1.0f;
  const float dist = (mins[axis] + maxs[axis]) / 2.0f;
  RadClipWindingEpsilon(w, normal, dist, RAD_SPLIT_EPSILON, front, back, surfaceNum);
  // The clip puts a polygon that it does not cut wholly into one piece and leaves the other empty,
  // so two filled pieces prove that a real cut was made.
  return !front.points.empty() && !back.points.empty();
}

// Makes one light from a finished piece, with the mean of its corners as the origin. Runs inside
// the work items, so it may append only to the out list of its own surface.
void MakeDiffuseLight(const BspDrawSurface& s, const ShaderInfo* shader, const RadWinding& w, float area,
                      const Vec3& normal, const Vec3& color, std::vector<DiffuseLight>& out) {
  const float intensity = shader->bounce * RAD_BOUNCE_INTENSITY;
  DiffuseLight light;
  light.flags = RAD_LIGHT_FLAGS;
  if (shader->contentsFlags & CONTENTS_FOG) light.flags |= RAD_LIGHT_TWO_SIDED;
  light.shader = shader;
  light.winding.reserve(w.points.size());
  Vec3 sum(0.0f, 0.0f, 0.0f);
  for (const RadVert& v : w.points) {
    light.winding.push_back(v.position);
    Vec3Add(sum, v.position, sum);
  }
  Vec3Scale(sum, 1.0f / static_cast<float>(w.numpoints()), light.origin);
  light.normal = normal;
  // dist is taken while the origin still lies on the polygon; the next step moves the origin one
  // unit along the normal. Swapping the two would shift the light's plane by that unit.
  light.dist = Vec3Dot(light.origin, normal);
  Vec3Add(light.origin, normal, light.origin);
  // photons grows with the area of the piece while areaIntensity does not. With an intensity of
  // 1000, an area of 64 and the default areaScale of 0.25, photons is 16000 and areaIntensity 750.
  light.photons = ClampToInt(intensity * area * lightSettings.areaScale);
  light.areaIntensity = intensity * 3.0f * lightSettings.areaScale;
  light.color = color;
  // Leaves before the counters are touched, so they count only lights that reach the list.
  if (!Finite(light.origin) || !std::isfinite(light.dist) || !std::isfinite(light.areaIntensity)) return;

  radiosity.totalDiffuseLights++;
  if (s.kind == KIND_PLANAR)
    radiosity.brushDiffuseLights++;
  else if (s.kind == KIND_PATCH)
    radiosity.patchDiffuseLights++;
  else if (s.kind == KIND_TRIANGLES)
    radiosity.triangleDiffuseLights++;
  out.push_back(std::move(light));
}

const BspDrawSurface& SurfaceRecord(int surfaceNum) {
  if (surfaceNum < 0 || surfaceNum >= bsp.numDrawSurfaces)
    Error("RadDiffuseSurface: surface %d outside the %d draw surfaces", surfaceNum, bsp.numDrawSurfaces);
  return bsp.drawSurfaces[surfaceNum];
}

// origin shifts the position alone; normals and coordinates stay as stored. The colour comes from
// the radiosity store, not from the drawvert, because the light received in the last pass is what
// bounces.
RadVert RadVertFrom(const DrawVert& v, int vertexIndex, const Vec3& origin) {
  RadVert r;
  for (int k = 0; k < 3; k++) {
    r.position[k] = v.position[k] + origin[k];
    r.normal[k] = v.normal[k];
  }
  for (int k = 0; k < 2; k++) {
    r.texCoord[k] = v.texCoord[k];
    r.lightmapCoord[k] = v.lightmapCoord[k];
  }
  const size_t i = size_t(vertexIndex) * 3;
  if (vertexIndex >= 0 && i + 3 <= radiosity.vertexColors.size())
    r.color = Vec3(radiosity.vertexColors[i], radiosity.vertexColors[i + 1], radiosity.vertexColors[i + 2]);
  return r;
}

void RadPlanarSurface(int surfaceNum, const BspDrawSurface& s, const ShaderInfo* shader, float subdivide,
                      const Vec3& origin, std::vector<DiffuseLight>& out) {
  // The index count tells the two layouts apart. A square with a centre vertex has 5 vertices and
  // 12 indexes, which is 3 * (5 - 1), so 4 points are used; a plain square has 4 vertices and 6
  // indexes and keeps all 4.
  int n = s.vertCount;
  // A fan face keeps its centre as the last vertex; the polygon is its outline.
  if (n > 0 && (s.indexCount == 3 * n || s.indexCount == 3 * (n - 1))) n--;
  RadWinding w;
  w.points.reserve(size_t(n > 0 ? n : 0));
  for (int k = 0; k < n; k++) w.points.push_back(RadVertFrom(bsp.drawVerts[s.vertStart + k], s.vertStart + k, origin));
  RadSubdivideDiffuse(surfaceNum, shader, subdivide, w, out);
}

void RadTriangleSurface(int surfaceNum, const BspDrawSurface& s, const ShaderInfo* shader, float subdivide,
                        const Vec3& origin, std::vector<DiffuseLight>& out) {
  RadWinding w;
  // Indexes count from the surface's first vertex, hence the test against vertCount. One or two
  // indexes left over at the end form no triangle and are ignored.
  for (int i = 0; i + 2 < s.indexCount; i += 3) {
    w.points.clear();
    for (int k = 0; k < 3; k++) {
      const int index = bsp.drawIndexes[s.indexStart + i + k];
      if (index < 0 || index >= s.vertCount)
        Error("RadTriangleSurface: surface %d has index %d outside its %d vertices", surfaceNum, index, s.vertCount);
      w.points.push_back(RadVertFrom(bsp.drawVerts[s.vertStart + index], s.vertStart + index, origin));
    }
    RadSubdivideDiffuse(surfaceNum, shader, subdivide, w, out);
  }
}

void RadPatchSurface(int surfaceNum, const BspDrawSurface& s, const ShaderInfo* shader, float subdivide,
                     const Vec3& origin, std::vector<DiffuseLight>& out) {
  // A control grid needs an odd number of columns and rows, at least 3 each, and exactly as many
  // vertices as the grid has places. This is tested before any mesh is built from the file's
  // numbers.
  const int columns = s.patchColumns, rows = s.patchRows;
  if (columns < 3 || rows < 3 || columns > MAX_CONTROL_GRID_AXIS || rows > MAX_CONTROL_GRID_AXIS ||
      !(columns & 1) || !(rows & 1) || columns * rows != s.vertCount)
    Error("RadPatchSurface: surface %d has a bad patch size %d x %d for %d vertices", surfaceNum, columns, rows,
          s.vertCount);
  // The control vertex each mesh vertex comes from is followed through the
  // mesh operations by row and column, so every control vertex keeps its own
  // received colour however many there are.
  MeshOrigins origins;
  MeshPtr control = MeshForControlGrid(columns, rows, bsp.drawVerts + s.vertStart, s.vertCount);
  // The same origins object goes through both the subdivision and the later removal of columns and
  // rows, so that at the end it matches the reduced mesh. Leaving it out of either step would make
  // the colour lookup below use the wrong rows and columns.
  MeshPtr mesh = SubdivideMesh(*control, 8.0f, 999.0f, &origins);
  control.reset();
  PutMeshOnCurve(*mesh);
  MakeMeshNormals(*mesh);
  MeshPtr reduced = RemoveLinearMeshColumnsRows(*mesh, &origins);
  mesh.reset();

  const int width = reduced->width;
  // Position, normal and coordinates come from the mesh vertex, the received colour from the
  // control vertex it was traced back to. With 5 columns, origin row 2 and origin column 3 give
  // control vertex 13. A number outside the grid falls back to the last vertex.
  auto point = [&](int i, int j) {
    int number = origins.rows[j] * columns + origins.columns[i];
    if (number < 0 || number >= s.vertCount) number = s.vertCount - 1;
    return RadVertFrom(reduced->verts[j * width + i], s.vertStart + number, origin);
  };
  auto position = [&](int i, int j) {
    const float* p = reduced->verts[j * width + i].position;
    return Vec3(p[0], p[1], p[2]);
  };
  RadWinding w;
  for (int i = 0; i < width - 1; i++) {
    for (int j = 0; j < reduced->height - 1; j++) {
      // The corners go round the cell in order, so the four form a proper outline and corners 0
      // and 2 are the ends of a diagonal.
      const int ci[4] = {i, i, i + 1, i + 1};
      const int cj[4] = {j, j + 1, j + 1, j};
      PlaneEquation plane;
      // The plane runs through three corners and the fourth must lie close to it. When those three
      // give no plane, as when they fall on one line, the cell is handled as two triangles, and a
      // triangle without area is dropped later.
      const bool flat = PlaneThroughPoints(plane, position(ci[0], cj[0]), position(ci[1], cj[1]),
                                           position(ci[2], cj[2])) &&
                        std::fabs(Vec3Dot(position(ci[3], cj[3]), plane.normal) - plane.dist) <= RAD_QUAD_FLATNESS;
      if (flat) {
        w.points.clear();
        for (int k = 0; k < 4; k++) w.points.push_back(point(ci[k], cj[k]));
        RadSubdivideDiffuse(surfaceNum, shader, subdivide, w, out);
      } else {
        const int triangles[2][3] = {{0, 1, 2}, {0, 2, 3}};
        for (const auto& triangle : triangles) {
          w.points.clear();
          for (int k : triangle) w.points.push_back(point(ci[k], cj[k]));
          RadSubdivideDiffuse(surfaceNum, shader, subdivide, w, out);
        }
      }
    }
  }
}

}  // namespace

// Cuts a convex polygon by a plane, keeping vertex colours and coordinates. A polygon the plane
// does not cross goes whole to one side; one lying entirely within epsilon of the plane goes to
// back. front and back are cleared before w is copied, so neither may be the same object as w.
void RadClipWindingEpsilon(const RadWinding& w, const Vec3& normal, float dist, float epsilon, RadWinding& front,
                           RadWinding& back, int surfaceNum) {
  enum { SIDE_FRONT, SIDE_BACK, SIDE_ON };
  const int n = w.numpoints();
  // Kept between calls to save allocations, and one per thread because surfaces are split in
  // parallel work items.
  static thread_local std::vector<float> dists;
  static thread_local std::vector<int> sides;
  dists.resize(size_t(n) + 1);
  sides.resize(size_t(n) + 1);
  int counts[3] = {0, 0, 0};
  for (int i = 0; i < n; i++) {
    const float d = Vec3Dot(w.points[size_t(i)].position, normal) - dist;
    dists[size_t(i)] = d;
    sides[size_t(i)] = d > epsilon ? SIDE_FRONT : (d < -epsilon ? SIDE_BACK : SIDE_ON);
    counts[sides[size_t(i)]]++;
  }
  if (n > 0) {
    // The first entry is repeated after the last, so the edge that closes the polygon can read i +
    // 1 like the others.
    dists[size_t(n)] = dists[0];
    sides[size_t(n)] = sides[0];
  }
  front.points.clear();
  back.points.clear();
  if (!counts[SIDE_FRONT]) {
    back = w;
    return;
  }
  if (!counts[SIDE_BACK]) {
    front = w;
    return;
  }
  // A convex polygon gains at most two points on either side; more means the
  // input was not convex.
  const size_t estimate = size_t(n) + 4;
  auto append = [&](RadWinding& piece, const RadVert& v) {
    if (piece.points.size() >= estimate) {
      if (surfaceNum >= 0) Error("RadClipWindingEpsilon: points exceeded estimate on surface %d", surfaceNum);
      Error("RadClipWindingEpsilon: points exceeded estimate");
    }
    piece.points.push_back(v);
  };
  for (int i = 0; i < n; i++) {
    const RadVert& p = w.points[size_t(i)];
    const int side = sides[size_t(i)];
    if (side == SIDE_ON) {
      // A point on the plane belongs to both pieces. Edges that start or end at such a point need
      // no new vertex, which is why the test further down skips them.
      append(front, p);
      append(back, p);
      continue;
    }
    append(side == SIDE_FRONT ? front : back, p);
    const int next = sides[size_t(i) + 1];
    if (next == SIDE_ON || next == side) continue;
    // The ends lie on opposite sides and beyond epsilon, so the divisor cannot be zero. Distances
    // of 6 and -2 give t = 6 / 8 = 0.75, three quarters of the way to the next point.
    const float t = dists[size_t(i)] / (dists[size_t(i)] - dists[size_t(i) + 1]);
    const RadVert mid = LerpRadVert(p, w.points[size_t((i + 1) % n)], t);
    append(front, mid);
    append(back, mid);
  }
}

// The result is on a 0 to 255 scale whether it comes from a pixel or from the average colour,
// which stands in when the shader has no usable image. Coordinates outside 0 to 1 repeat the
// image.
void RadTextureColor(const ShaderInfo* shader, const float st[2], float rgba[4]) {
  if (!shader->imagePixels || shader->imageWidth <= 0 || shader->imageHeight <= 0) {
    for (int c = 0; c < 3; c++) rgba[c] = shader->averageColor[c];
    rgba[3] = 255.0f;
    return;
  }
  const int x = WrapTexel(static_cast<float>(shader->imageWidth) * st[0], shader->imageWidth);
  const int y = WrapTexel(static_cast<float>(shader->imageHeight) * st[1], shader->imageHeight);
  const uint8_t* pixel = shader->imagePixels + (size_t(y) * size_t(shader->imageWidth) + size_t(x)) * 4;
  for (int c = 0; c < 4; c++) rgba[c] = static_cast<float>(pixel[c]);
}

// Averages received light times texture colour over the piece. range is the spread between the
// largest and smallest sample in each channel, which the caller uses to decide whether the piece
// is even enough. A return of 0 means no sample was found and color is just black.
int RadSurfaceColor(const BspDrawSurface& s, const ShaderInfo* shader, const RadWinding& w, Vec3& color,
                    Vec3& range) {
  Vec3 mins, maxs;
  ResetBounds(mins, maxs);
  Vec3 sum(0.0f, 0.0f, 0.0f);
  int count = 0;
  auto addSample = [&](const Vec3& received, const float st[2]) {
    float t[4];
    RadTextureColor(shader, st, t);
    Vec3 sample;
    // Both factors are brought from 255 to 1 first: received light of 255 on a texture value of 51
    // gives 0.2.
    for (int c = 0; c < 3; c++) sample[c] = (received[c] / 255.0f) * (t[c] / 255.0f);
    ExtendBounds(sample, mins, maxs);
    Vec3Add(sum, sample, sum);
    count++;
  };

  // Lightmapped surfaces are sampled inside the polygon from the lightmap store; others have only
  // their vertex colours, one sample for each corner.
  if (s.lmIndex >= 0) {
    const int n = w.numpoints();
    for (int j = 1; j + 1 < n && count < RAD_MAX_SAMPLES; j++) {
      const RadVert& p0 = w.points[0];
      const RadVert& p1 = w.points[size_t(j)];
      const RadVert& p2 = w.points[size_t(j + 1)];
      // The three weights are divided by their sum, so they add up to 1, and since none is zero
      // the sample lies inside the triangle. For example 1, 1, 2 gives 0.25, 0.25, 0.5. That makes
      // up to 125 samples a triangle, some at the same spot, until RAD_MAX_SAMPLES is reached for
      // the whole polygon.
      for (int a = 1; a <= 5 && count < RAD_MAX_SAMPLES; a++) {
        for (int b = 1; b <= 5 && count < RAD_MAX_SAMPLES; b++) {
          for (int c = 1; c <= 5 && count < RAD_MAX_SAMPLES; c++) {
            const float total = static_cast<float>(a + b + c);
            const float wa = static_cast<float>(a) / total, wb = static_cast<float>(b) / total,
                        wc = static_cast<float>(c) / total;
            float st[2], lm[2];
            for (int k = 0; k < 2; k++) {
              st[k] = p0.texCoord[k] * wa + p1.texCoord[k] * wb + p2.texCoord[k] * wc;
              lm[k] = p0.lightmapCoord[k] * wa + p1.lightmapCoord[k] * wb + p2.lightmapCoord[k] * wc;
            }
            const int x = TexelOf(lm[0]), y = TexelOf(lm[1]);
            // Samples that fall off the page or past the store are skipped without being counted,
            // so they do not darken the mean.
            if (x < 0 || y < 0) continue;
            const size_t i = ((size_t(s.lmIndex) * LIGHTMAP_HEIGHT + size_t(y)) * LIGHTMAP_WIDTH + size_t(x)) * 3;
            if (i + 3 > radiosity.lightmapColors.size()) continue;
            const Vec3 texel(radiosity.lightmapColors[i], radiosity.lightmapColors[i + 1],
                             radiosity.lightmapColors[i + 2]);
            addSample(texel, st);
          }
        }
      }
    }
  } else {
    for (const RadVert& v : w.points) addSample(v.color, v.texCoord);
  }

  if (count == 0) {
    color = Vec3(0.0f, 0.0f, 0.0f);
    range = Vec3(0.0f, 0.0f, 0.0f);
    return 0;
  }
  Vec3Scale(sum, 1.0f / static_cast<float>(count), color);
  Vec3Sub(maxs, mins, range);
  return count;
}

// Cuts a polygon until no side of its bounds exceeds the subdivide length and its colour is even,
// then makes a light of what remains. The length travels with each piece, so an uneven corner is
// cut finer without affecting its neighbours.
void RadSubdivideDiffuse(int surfaceNum, const ShaderInfo* shader, float subdivide, const RadWinding& start,
                         std::vector<DiffuseLight>& out) {
  const BspDrawSurface& s = SurfaceRecord(surfaceNum);
  // An explicit stack in the order of a recursion (front piece first), since
  // the coordinates of a file decide how deep the splits go.
  struct Piece {
    RadWinding w;
    float subdivide;
  };
  std::vector<Piece> stack;
  stack.push_back({start, subdivide});
  while (!stack.empty()) {
    Piece piece = std::move(stack.back());
    stack.pop_back();
    const RadWinding& w = piece.w;
    const int n = w.numpoints();
    if (n < 3) continue;
    // An infinite coordinate would give bounds that stay too large however often they are halved,
    // so such a piece is dropped before any split.
    bool finite = true;
    for (const RadVert& v : w.points) finite = finite && Finite(v.position);
    if (!finite) continue;

    Vec3 mins, maxs;
    ResetBounds(mins, maxs);
    for (const RadVert& v : w.points) ExtendBounds(v.position, mins, maxs);
    RadWinding front, back;
    bool split = false;
    for (int axis = 0; axis < 3 && !split; axis++) {
      if (maxs[axis] - mins[axis] > piece.subdivide)
        split = SplitOnAxis(w, axis, mins, maxs, surfaceNum, front, back);
    }
    // A light's polygon has a fixed capacity: halve a polygon of more points
    // on its longest axis.
    if (!split && n > RAD_MAX_LIGHT_POINTS) {
      int longest = 0;
      for (int axis = 1; axis < 3; axis++)
        if (maxs[axis] - mins[axis] > maxs[longest] - mins[longest]) longest = axis;
      if (!SplitOnAxis(w, longest, mins, maxs, surfaceNum, front, back)) continue;
      split = true;
    }
    if (split) {
      // The back piece goes in first so that the front piece, with everything cut from it, is
      // finished before it. This fixes the order of the lights in out.
      stack.push_back({std::move(back), piece.subdivide});
      stack.push_back({std::move(front), piece.subdivide});
      continue;
    }

    const float area = PolygonArea(w);
    // The negated form also drops an area that is NaN.
    if (!(area > 0.0f && area <= RAD_MAX_AREA)) continue;

    Vec3 color, range;
    const int samples = RadSurfaceColor(s, shader, w, color, range);
    // No sample found counts as uneven: halved while it may be, then dropped.
    if (samples == 0 || !Finite(color) || Vec3Length(range) > RAD_COLOR_RANGE) {
      // Nothing is cut here: the same piece goes back with half the length, and the next round
      // splits it if it is now too long. The length shrinks every time, so this ends. A piece
      // still uneven at the smallest length becomes a light with its mean colour; only one without
      // a usable colour is dropped.
      if (piece.subdivide > RAD_MIN_SUBDIVIDE) {
        // w refers to the winding being moved away, so nothing may read it after this; the loop
        // continues at once.
        stack.push_back({std::move(piece.w), piece.subdivide / 2.0f});
        continue;
      }
      if (samples == 0 || !Finite(color)) continue;
    }

    Vec3 normal(0.0f, 0.0f, 0.0f);
    // The light faces along the mean of the vertex normals, not the plane of the polygon. Normals
    // that cancel out leave no direction, and such a piece gives no light, nor does one that is
    // almost black.
    for (const RadVert& v : w.points) Vec3Add(normal, v.normal, normal);
    Vec3Scale(normal, 1.0f / static_cast<float>(n), normal);
    if (Vec3Normalise(normal, normal) == 0.0f || !Finite(normal) || Vec3Length(color) < 0.0001f) continue;
    MakeDiffuseLight(s, shader, w, area, normal, color, out);
  }
}

void RadDiffuseSurface(int surfaceNum, const Vec3& origin, std::vector<DiffuseLight>& out) {
  const BspDrawSurface& s = SurfaceRecord(surfaceNum);
  if (s.shaderIndex < 0 || s.shaderIndex >= bsp.numShaders)
    Error("RadDiffuseSurface: surface %d has shader %d outside the %d shaders", surfaceNum, s.shaderIndex,
          bsp.numShaders);
  const ShaderInfo* shader = FindShaderInfo(BspName(bsp.shaders[s.shaderIndex].shaderName).c_str());
  // Only shaders with a bounce above zero reflect light; the negated test also turns away NaN.
  if (!(shader->bounce > 0.0f)) return;
  const float subdivide = shader->lightsubdivide > 0.0f ? shader->lightsubdivide : RAD_DEFAULT_SUBDIVIDE;
  // Counted before the kind is looked at, so surfaces of other kinds with a bouncing shader are
  // included although they make no lights.
  radiosity.diffuseSurfaces++;
  if (s.kind != KIND_PLANAR && s.kind != KIND_PATCH && s.kind != KIND_TRIANGLES) return;
  // The count is compared with what is left after vertStart instead of adding the two, since a sum
  // of large values from a file could overflow.
  if (s.vertStart < 0 || s.vertCount < 0 || s.vertStart > bsp.numDrawVerts || s.vertCount > bsp.numDrawVerts - s.vertStart)
    Error("RadDiffuseSurface: surface %d has vertices %d + %d outside the %d drawverts", surfaceNum, s.vertStart,
          s.vertCount, bsp.numDrawVerts);
  if (s.kind == KIND_TRIANGLES && (s.indexStart < 0 || s.indexCount < 0 || s.indexStart > bsp.numDrawIndexes ||
                                   s.indexCount > bsp.numDrawIndexes - s.indexStart))
    Error("RadDiffuseSurface: surface %d has indexes %d + %d outside the %d drawindexes", surfaceNum, s.indexStart,
          s.indexCount, bsp.numDrawIndexes);
  if (s.kind == KIND_PLANAR)
    RadPlanarSurface(surfaceNum, s, shader, subdivide, origin, out);
  else if (s.kind == KIND_PATCH)
    RadPatchSurface(surfaceNum, s, shader, subdivide, origin, out);
  else
    RadTriangleSurface(surfaceNum, s, shader, subdivide, origin, out);
}

std::vector<DiffuseLight> RadCollectDiffuseLights(const std::vector<Vec3>& surfaceOrigins) {
  PrintVerbose("--- RadCreateDiffuseLights ---\n");
  // Reset for every bounce, so the printed counts belong to that bounce alone.
  radiosity.diffuseSurfaces = 0;
  radiosity.totalDiffuseLights = 0;
  radiosity.brushDiffuseLights = 0;
  radiosity.patchDiffuseLights = 0;
  radiosity.triangleDiffuseLights = 0;
  std::vector<DiffuseLight> lights;
  if (!radiosity.storesMade) return lights;

  const int count = bsp.numDrawSurfaces;
  // Sized before the work starts: each item then fills only its own slot, and the vector never
  // moves under a running item. Joining the slots by surface number gives the same light order
  // however the items were scheduled.
  radiosity.surfaceLights.assign(size_t(count > 0 ? count : 0), std::vector<DiffuseLight>());
  RunWorkItems(count, true, [&surfaceOrigins](int surfaceNum) {
    // A surface beyond the end of surfaceOrigins gets a default vector instead of reading past the
    // list.
    const Vec3 origin = size_t(surfaceNum) < surfaceOrigins.size() ? surfaceOrigins[size_t(surfaceNum)] : Vec3();
    RadDiffuseSurface(surfaceNum, origin, radiosity.surfaceLights[size_t(surfaceNum)]);
  });
  size_t total = 0;
  for (const auto& list : radiosity.surfaceLights) total += list.size();
  lights.reserve(total);
  for (auto& list : radiosity.surfaceLights)
    for (DiffuseLight& light : list) lights.push_back(std::move(light));
  radiosity.surfaceLights = std::vector<std::vector<DiffuseLight>>();
  return lights;
}

void RadCreateDiffuseLights() {
  std::vector<DiffuseLight> lights = RadCollectDiffuseLights(lightState.surfaceOrigin);
  if (!radiosity.storesMade) return;
  // The list is pushed at its head: the last light first keeps it in surface order.
  for (auto it = lights.rbegin(); it != lights.rend(); ++it) {
    const DiffuseLight& diffuse = *it;
    Light* light = NewLight();
    light->type = LIGHT_AREA;
    light->flags = diffuse.flags;
    light->shader = diffuse.shader;
    light->origin = diffuse.origin;
    light->normal = diffuse.normal;
    light->dist = diffuse.dist;
    // ClampToInt may return values up to INT_MAX, well above the limit that keeps sums of photons
    // from overflowing, so the cap is applied as the light enters the global list.
    light->photons = diffuse.photons < MAX_LIGHT_PHOTONS ? diffuse.photons : MAX_LIGHT_PHOTONS;
    light->color = diffuse.color;
    light->areaIntensity = diffuse.areaIntensity;
    light->fade = 1.0f;
    light->winding = WindingFromPoints(diffuse.winding.data(), static_cast<int>(diffuse.winding.size()));
  }
  DumpBounceFile(settings.sourcePath, lights, lightSettings.dump);
  PrintDiffuseCounters();
}

// With RemoveExtension taking off the ending, maps/test.bsp and number 3 give
// maps/test_bounce_003.pfb.
std::string BounceFileName(const std::string& bspPath, int number) {
  std::string name = bspPath;
  RemoveExtension(name);
  return name + FormatString("_bounce_%03d.pfb", number);
}

// Writes one light entity for each diffuse light. The brightness is areaIntensity cut to a whole
// number, so 187.5 becomes 187, while the origin is rounded to whole units.
std::string BounceFileText(const std::vector<DiffuseLight>& lights) {
  std::string text;
  for (const DiffuseLight& light : lights) {
    text += "{\n\"classname\" \"light\"\n";
    text += FormatString("\"light\" \"%d\"\n", ClampToInt(light.areaIntensity));
    text += FormatString("\"origin\" \"%.0f %.0f %.0f\"\n", light.origin[0], light.origin[1], light.origin[2]);
    text += FormatString("\"_color\" \"%.3f %.3f %.3f\"\n", light.color[0], light.color[1], light.color[2]);
    text += "}\n";
  }
  return text;
}

void DumpBounceFile(const std::string& bspPath, const std::vector<DiffuseLight>& lights, bool dump) {
  if (dump) {
    const std::string name = BounceFileName(bspPath, radiosity.bounceFileNumber);
    Print("Writing %s...\n", name.c_str());
    FILE* file = std::fopen(name.c_str(), "wb");
    if (!file) {
      Print("WARNING: Could not open %s for writing, no bounce file written\n", name.c_str());
    } else {
      const std::string text = BounceFileText(lights);
      const bool written = std::fwrite(text.data(), 1, text.size(), file) == text.size();
      // fclose comes first in the test so that it runs even after a short write. Its result
      // matters because buffered data may fail to reach the disk only at that point.
      if (std::fclose(file) != 0 || !written) Print("WARNING: Could not write all of %s\n", name.c_str());
    }
  }
  // Advances even when nothing was dumped or the file could not be opened, so the number in a file
  // name follows the bounces and not the files written.
  radiosity.bounceFileNumber++;
}

void PrintDiffuseCounters() {
  Print("%8d diffuse surfaces\n", radiosity.diffuseSurfaces.load());
  PrintVerbose("%8d total diffuse lights\n", radiosity.totalDiffuseLights.load());
  PrintVerbose("%8d brush diffuse lights\n", radiosity.brushDiffuseLights.load());
  PrintVerbose("%8d patch diffuse lights\n", radiosity.patchDiffuseLights.load());
  PrintVerbose("%8d triangle diffuse lights\n", radiosity.triangleDiffuseLights.load());
}

// The first byte is the angle down from +z, the second the turn around z, with 255 standing for a
// full circle. A first byte of 0 gives (0, 0, 1) whatever the second is.
Vec3 UnpackNormalLatLong(const uint8_t bytes[2]) {
  const float lat = static_cast<float>(bytes[0]) * (2.0f * MathPi / 255.0f);
  const float lon = static_cast<float>(bytes[1]) * (2.0f * MathPi / 255.0f);
  return Vec3(std::cos(lon) * std::sin(lat), std::sin(lon) * std::sin(lat), std::cos(lat));
}

// Each direction counts by the length of its directed colour, so the brighter light pulls harder;
// newDirection should be a unit vector for this to hold. An old +x of strength 30 and a new +y of
// strength 10 sum to (30, 10, 0), about (0.95, 0.32, 0) once normalised. If the sum vanishes or is
// not finite, the stored bytes stay as they were.
void BlendGridDirection(uint8_t direction[2], const Vec3& oldDirected, const Vec3& newDirection,
                        const Vec3& newDirected) {
  Vec3 sum;
  Vec3Scale(UnpackNormalLatLong(direction), Vec3Length(oldDirected), sum);
  Vec3AddScaled(sum, Vec3Length(newDirected), newDirection, sum);
  if (Vec3Normalise(sum, sum) == 0.0f || !Finite(sum)) return;
  PackNormalLatLong(sum, direction);
}
