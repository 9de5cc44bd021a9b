// Radiosity for the lighting run: the light each pass delivers is kept as
// floats, and every reflecting surface is cut into small polygons that become
// area lights (the diffuse lights) for the next bounce.
#pragma once

#include <atomic>
#include <string>
#include <vector>

#include "common/mathlib.h"
#include "formats/bspfile.h"

struct ShaderInfo;

constexpr float RAD_BOUNCE_INTENSITY = 200.0f;  // per unit of shader "bounce"
constexpr float RAD_DEFAULT_SUBDIVIDE = 256.0f;
constexpr float RAD_SPLIT_EPSILON = 0.1f;
constexpr float RAD_COLOR_RANGE = 0.25f;
constexpr float RAD_MIN_SUBDIVIDE = 32.0f;  // the colour test halves only above it
constexpr float RAD_MAX_AREA = 20000000.0f;
constexpr int RAD_MAX_SAMPLES = 150;
constexpr float RAD_QUAD_FLATNESS = 0.1f;
// The most points an area light's polygon may have (a Winding's capacity).
constexpr int RAD_MAX_LIGHT_POINTS = 63;

// One point of a radiosity polygon; every field is interpolated on a split.
struct RadVert {
  Vec3 position;  // already moved by the surface's origin
  float texCoord[2] = {0.0f, 0.0f};
  float lightmapCoord[2] = {0.0f, 0.0f};
  Vec3 normal;
  Vec3 color;  // received vertex light
};

// A polygon of any number of points: faces mended for T-junctions have many.
struct RadWinding {
  std::vector<RadVert> points;
  int numpoints() const { return static_cast<int>(points.size()); }
};

// What one reflecting polygon becomes: an area light in all but the list link.
struct DiffuseLight {
  std::vector<Vec3> winding;  // the emitting polygon, at most RAD_MAX_LIGHT_POINTS points
  Vec3 origin;                // one unit in front of the polygon's centre
  Vec3 normal;
  float dist = 0.0f;
  int flags = 0;
  const ShaderInfo* shader = nullptr;
  int photons = 0;
  float areaIntensity = 0.0f;
  Vec3 color;
};

constexpr int RAD_LIGHT_FLAGS = 0x1a;     // angle attenuation, grid, surfaces
constexpr int RAD_LIGHT_TWO_SIDED = 0x4;  // fog shaders light both sides

struct RadiosityState {
  // Made zero-filled on the main thread before the first pass (so no two
  // work items race to create them) and kept for the rest of the run.
  bool storesMade = false;
  std::vector<float> vertexColors;    // 3 per drawvert
  std::vector<float> lightmapColors;  // 1 per byte of the lightmaps lump
  // One list per draw surface, filled by its own work item and joined in
  // surface order, so the light list is the same at any thread count.
  std::vector<std::vector<DiffuseLight>> surfaceLights;
  std::atomic<int> diffuseSurfaces{0};
  std::atomic<int> totalDiffuseLights{0};
  std::atomic<int> brushDiffuseLights{0};
  std::atomic<int> patchDiffuseLights{0};
  std::atomic<int> triangleDiffuseLights{0};
  int bounceFileNumber = 0;
};

extern RadiosityState radiosity;

void ResetRadiosity();

// Sizes both stores from the loaded level and zero-fills them.
void CreateRadiosityStores();
// Both ignore an index outside the lumps and do nothing before the stores exist.
void StoreVertexColor(int vertexIndex, const Vec3& color);
void StoreLightmapColor(int page, int x, int y, const Vec3& color);

// Splits w by the plane; points within epsilon are on it. A polygon with no
// point in front goes whole to the back, one with none behind whole to the
// front. surfaceNum (when known) names the surface in the error.
void RadClipWindingEpsilon(const RadWinding& w, const Vec3& normal, float dist, float epsilon, RadWinding& front,
                           RadWinding& back, int surfaceNum = -1);
// The shader's texel at (s, t), wrapped, as 0..255 floats; the average colour
// when it has no image.
void RadTextureColor(const ShaderInfo* shader, const float st[2], float rgba[4]);
// Average received light times texture colour over the polygon, and the
// spread of the samples; returns how many samples were taken.
int RadSurfaceColor(const BspDrawSurface& s, const ShaderInfo* shader, const RadWinding& w, Vec3& color,
                    Vec3& range);
// Cuts w down to the subdivision and appends one light per piece that
// reflects anything.
void RadSubdivideDiffuse(int surfaceNum, const ShaderInfo* shader, float subdivide, const RadWinding& w,
                         std::vector<DiffuseLight>& out);
// The diffuse lights of one draw surface moved by origin, appended to out.
void RadDiffuseSurface(int surfaceNum, const Vec3& origin, std::vector<DiffuseLight>& out);

// Every draw surface's diffuse lights, made on the worker threads and joined
// in surface order; empty when the stores were never made. Resets and fills
// the counters. surfaceOrigins holds one entry per draw surface (or is empty).
std::vector<DiffuseLight> RadCollectDiffuseLights(const std::vector<Vec3>& surfaceOrigins);

// Replaces the emptied light list with the diffuse lights of one bounce, in
// surface order; writes the bounce file with -dump. Nothing is made before
// the stores exist.
void RadCreateDiffuseLights();

// "<bsp path without extension>_bounce_%03d.pfb".
std::string BounceFileName(const std::string& bspPath, int number);
// The light entities of one bounce file, one per light in list order.
std::string BounceFileText(const std::vector<DiffuseLight>& lights);
// Writes the bounce file of the next number (when dump is set) and counts the
// number up; a file that cannot be opened is a warning.
void DumpBounceFile(const std::string& bspPath, const std::vector<DiffuseLight>& lights, bool dump);
// The counters of the last collection.
void PrintDiffuseCounters();

// The unit direction that packed lat/long bytes stand for.
Vec3 UnpackNormalLatLong(const uint8_t bytes[2]);
// A grid point's direction after a bounce: the sum of the stored and the new
// direction, each weighted by the length of its directed light, normalised;
// the stored bytes stay when the sum vanishes.
void BlendGridDirection(uint8_t direction[2], const Vec3& oldDirected, const Vec3& newDirection,
                        const Vec3& newDirected);
