// The volume lighter's process-wide state: its switches, the clusters and
// portals of the portal file, the facets of the lit surfaces, the lights, and
// the per-texel light and area tables.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "common/mathlib.h"
#include "formats/mesh.h"
#include "vlight/fixedwinding.h"

struct ShaderInfo;
struct ObjectLock;

constexpr int MAX_LIGHT_CLUSTERS = 16384;
constexpr int MAX_PORTALS_ON_CLUSTER = 128;
constexpr int MAX_CLUSTER_SURFACES = 131071;
constexpr int MAX_TRANSLUCENT_FACETS = 32;
constexpr float LINEAR_SCALE = 0.000125f;
// Light is summed in texels as integers of this many steps per unit, so that
// the sum does not depend on the order in which threads add to it.
constexpr double TEXEL_LIGHT_STEPS = 65536.0;

// Unmaps a table made by MapTable.
struct MappedTableRelease {
  void* base = nullptr;
  size_t bytes = 0;
  void operator()(void* table) const;
};
template <typename T>
using MappedTable = std::unique_ptr<T[], MappedTableRelease>;

struct VLightSettings {
  float areaScale = 0.25f;
  float pointScale = 7500.0f;
  bool novertex = false;
  bool nogrid = false;
  bool nostitching = false;
  bool noalphashading = false;
  bool nocolorshading = false;
  bool nobackfaceculling = false;
  bool tracelight = false;
  int radiosity = 0;
};

struct LightPortal {
  PlaneEquation plane;  // faces into the cluster that holds the record
  int cluster = 0;      // on the other side
  std::vector<Vec3> points;
  Vec3 sphereOrigin;
  float sphereRadius = 0.0f;
};

struct LightCluster {
  std::vector<int> portals;  // indexes into VLightState::portals
  int surfaceStart = 0;      // run in VLightState::clusterSurfaces
  int surfaceCount = 0;
};

struct Facet {
  int num = 0;  // unique in the run: the facet's bit in a volume's done set
  Vec3 normal;
  float dist = 0.0f;
  Vec3 points[4];
  int numpoints = 0;
  float lmCoords[4][2] = {};
  PlaneEquation borders[4];
  float texMatrix[2][4] = {};
  float lmMatrix[2][4] = {};
  Vec3 lmOrigin;
  int lmRect[4] = {};  // patches: x, y, width, height of the texels covered
};

struct LitSurface {
  Vec3 mins;
  Vec3 maxs;
  Vec3 sphereOrigin;
  float sphereRadius = 0.0f;
  bool isPatch = false;
  bool isTriangleSoup = false;
  std::vector<Facet> facets;
  MeshPtr lightmapMesh;
  ShaderInfo* shader = nullptr;
  std::atomic<int> volumeHits{0};
  bool forceTrace = false;
  bool forceVolume = false;
  // Facet numbers the surface used, rejected triangles included; its facets
  // are numbered from 0 while built and then moved past the earlier surfaces'.
  int numbersUsed = 0;
};

enum LightKind { VL_POINT_LIGHT = 1, VL_SPOT_LIGHT = 2, VL_SURFACE_LIGHT = 3, VL_SKY_LIGHT = 4 };

struct LightSource {
  Vec3 origin;
  FixedWinding winding;
  Vec3 planeNormal;
  float planeDist = 0.0f;
  Vec3 normal;
  int kind = VL_POINT_LIGHT;
  Vec3 colour;
  bool twoSided = false;
  int distanceFalloff = 0;  // 0 inverse square, 1 linear, 2 none
  int angleFalloff = 0;
  float distanceScale = 0.0f;
  float angleScale = 0.0f;
  float radiusByDistance = 0.0f;
  float photons = 0.0f;
  bool inSolid = false;
  // A bounce light gives nothing back to the texel it was made from.
  int64_t skipTexel = -1;
};

struct VLightState {
  VLightSettings settings;

  int portalclusters = 0;
  std::vector<LightCluster> clusters;
  std::vector<LightPortal> portals;
  std::vector<int> clusterSurfaces;

  std::vector<int32_t> savedWidthBits;  // per draw surface, the bits above the low 8
  std::vector<int32_t> savedHeightBits;
  bool bitsStripped = false;

  // Per surface, set for brush model surfaces with an origin: traced, never faceted.
  std::vector<char> originMarked;
  std::vector<std::unique_ptr<LitSurface>> litSurfaces;
  int facetCount = 0;
  std::atomic<bool> badMatrixReported{false};
  int facetGeneration = 0;  // changes with every BuildFacets

  // Three per texel, indexed like the lightmap lump, in TEXEL_LIGHT_STEPS;
  // shared by the casting threads, so read and added through TexelLightRef.
  MappedTable<int64_t> texelLight;
  int64_t texelLightCount = 0;
  MappedTable<float> texelArea;  // one per texel

  std::vector<std::unique_ptr<LightSource>> lights;
  std::atomic<int> lightsInSolid{0};
  Vec3 ambient;
  float bounceFactor = 1.0f;
};

// Never destroyed: at exit the system takes the memory back at once, where
// freeing the run's many tables one by one was a serial step of every run.
extern VLightState& vlight;
void ResetVLight();

// Allocates texelLight and texelArea for the current lightmap lump, zero-filled.
void AllocateTexelTables();
inline std::atomic_ref<int64_t> TexelLightRef(int64_t index) {
  return std::atomic_ref<int64_t>(vlight.texelLight[index]);
}

// Far beyond any light a byte can show, and well inside an int64 of steps.
constexpr double MAX_TEXEL_LIGHT = 1.0e9;

// A light value in steps, rounded half away from zero as llround does; inline
// and without the library call, since every texel a light reaches takes one.
inline int64_t TexelLightSteps(float value) {
  if (!(value == value)) return 0;
  double v = static_cast<double>(value);
  if (v > MAX_TEXEL_LIGHT) v = MAX_TEXEL_LIGHT;
  if (v < -MAX_TEXEL_LIGHT) v = -MAX_TEXEL_LIGHT;
  // Exact: a float times a power of two, far below 2^53, and its distance
  // from the truncated whole number.
  const double scaled = v * TEXEL_LIGHT_STEPS;
  int64_t whole = static_cast<int64_t>(scaled);
  const double rest = scaled - static_cast<double>(whole);
  if (rest >= 0.5) whole++;
  if (rest <= -0.5) whole--;
  return whole;
}

// The value of one channel of texelLight as a float.
inline float TexelLightValue(int64_t index) {
  return static_cast<float>(static_cast<double>(TexelLightRef(index).load(std::memory_order_relaxed)) /
                            TEXEL_LIGHT_STEPS);
}
inline void AddTexelLight(int64_t index, float value) {
  TexelLightRef(index).fetch_add(TexelLightSteps(value), std::memory_order_relaxed);
}
inline void SetTexelLight(int64_t index, float value) {
  TexelLightRef(index).store(TexelLightSteps(value), std::memory_order_relaxed);
}
// Monotonic seconds with sub-second resolution, for the -v phase times.
double PhaseClock();
