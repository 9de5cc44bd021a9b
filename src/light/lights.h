// Light sources of the lighting runs: the sky and sun, entity lights, area
// lights of emitting surfaces, their envelopes and PVS bounds, the short list
// of lights that may reach one surface, and the strength of a light at a
// point before shadows.
#pragma once

#include <atomic>
#include <vector>

#include "common/mathlib.h"
#include "common/windings.h"

struct ShaderInfo;
struct TraceWork;

enum LightType { LIGHT_POINT = 0, LIGHT_AREA = 1, LIGHT_SPOT = 2 };

constexpr int LIGHT_LINEAR = 0x1;     // linear falloff
constexpr int LIGHT_ANGLE = 0x2;      // the receiver's cosine
constexpr int LIGHT_TWOSIDED = 0x4;   // an area light that lights both sides
constexpr int LIGHT_GRID = 0x8;       // lights the light grid
constexpr int LIGHT_SURFACES = 0x10;  // lights surfaces
constexpr int LIGHT_FAST = 0x100;     // a weak contribution may be skipped

constexpr float LIGHT_FALLOFF_TOLERANCE = 1.0f;
constexpr float LIGHT_LINEAR_SCALE = 0.000125f;
constexpr float LIGHT_AREA_FORM_FACTOR_SCALE = 3.0f;
constexpr float DEFAULT_LIGHT_SUBDIVIDE = 999.0f;
// photons are kept below this, so that no sum of them overflows.
constexpr int MAX_LIGHT_PHOTONS = 1000000000;

struct Light {
  Light* next = nullptr;
  int type = LIGHT_POINT;
  int flags = 0;
  const ShaderInfo* shader = nullptr;  // emitting shader of surface, backsplash and diffuse lights
  Vec3 origin;
  Vec3 normal;  // area: of the emitting polygon; spot: unit direction to the target
  float dist = 0.0f;
  int photons = 0;
  Vec3 color;
  float radiusByDist = 0.0f;
  float fade = 1.0f;
  float areaIntensity = 0.0f;
  float envelope = 0.0f;  // 0: culled in the current phase
  float envelopeSquared = 0.0f;
  Vec3 mins;  // bounds of every leaf the light's cluster can see
  Vec3 maxs;
  int cluster = -1;
  WindingPtr winding;  // area: the emitting polygon
  // The flags as made, which every phase's envelope set-up starts from.
  int createdFlags = 0;
  bool flagsSaved = false;
};

struct SkyBrush {
  int brushNum;
  Vec3 mins;
  Vec3 maxs;
};

struct LightSources {
  Light* lights = nullptr;  // newest first
  std::vector<SkyBrush> skyBrushes;
  Vec3 sunDirection;
  Vec3 sunColor{100.0f, 100.0f, 50.0f};
  int pointLightCount = 0;
  int areaLightCount = 0;
  int lightCount = 0;
  int culledLightCount = 0;
  int emittingSurfaces = 0;
  std::atomic<long long> planeCulled{0};
  std::atomic<long long> envelopeCulled{0};
  std::atomic<long long> boundsCulled{0};
  std::atomic<long long> clusterCulled{0};
};
extern LightSources lightSources;

// Pushes a new light at the head of the list and returns it.
Light* NewLight();
// The lights in list order, newest first.
std::vector<const Light*> LightListInOrder();

void SetupSky();
void MakeEntityLights();
void MakeSurfaceLights();
void AddAreaLights(const ShaderInfo* shader, WindingPtr w, const Vec3& normal, float subdivision, bool backsplash);
void FreeLights();
void SetupEnvelopes(bool forGrid, bool fastMode);

// The lights that may reach a box into work.lights (no end marker). normal
// null: no plane test; cluster -1: no cluster test.
void GatherLights(const Vec3& mins, const Vec3& maxs, const Vec3* normal, int cluster, int flag, TraceWork& work);
void GatherLightsForSurface(int surfaceNum, TraceWork& work);
void ReleaseLightList(TraceWork& work);

// The form factor of the polygon seen from point along normal; positive when
// it lies in front.
float PolygonFormFactor(const Vec3& point, const Vec3& normal, const Winding* w);
// The strength of the light at a sample point before shadows; false when the
// light adds nothing there.
bool SampleAttenuation(const Light& light, const Vec3& point, const Vec3& normal, float& strength);
// The sun's colour at the point, no cosine; black without sky brushes.
void SunLight(const Vec3& point, TraceWork& work, Vec3& color);
void AddSunToSample(const Vec3& point, const Vec3& normal, Vec3& color, TraceWork& work);

void ResetLights();
