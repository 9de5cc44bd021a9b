// The loaded level as the lighting phases share it: the per-surface tables,
// model origins, the size of the lightmaps lump, and the cluster a point or a
// surface is in and what a cluster sees.
#pragma once

#include <atomic>
#include <vector>

#include "common/mathlib.h"

// Process-wide tables of the run, sized from the level.
struct LightState {
  std::vector<Vec3> surfaceOrigin;    // per draw surface
  std::vector<int> surfaceHasOrigin;  // per draw surface
  std::vector<int> surfaceClusters;   // per draw surface, made by SetupClusters
  bool clustersMade = false;
  int spanningSurfaces = 0;
  // Sample counters of the lightmap passes; counted at every thread count.
  std::atomic<long long> visibleSamples{0};
  std::atomic<long long> occludedSamples{0};
  std::atomic<long long> subsampledSamples{0};
};
extern LightState lightState;

// Sizes the per-surface tables for the loaded level, zero-filled.
void AllocateSurfaceTables();
// The per-surface tables and counters of the run.
void ResetLightState();

// Sizes the lightmaps lump for the largest lightmap page any surface names.
void CountLightmaps();
// Moves the surfaces of brush models with an "origin" by that origin.
void SetModelOrigins();
// The cluster of every draw surface: -1 for one that spans clusters or
// belongs to a brush model.
void SetupClusters();

// Every leaf's cluster is -1 or one of the level's clusters.
void CheckLightLeafs();

int LeafForPoint(const Vec3& point);
// -1 in an opaque leaf.
int ClusterForPoint(const Vec3& point);
bool ClusterVisible(int a, int b);
bool PointSeesCluster(const Vec3& point, int cluster);

// Where the radiosity passes join the run; the run's driver fills them in.
struct RadiosityHooks {
  // Every lit texel (page, column, row) and vertex colour of a pass, as floats.
  void (*storeLightmapColor)(int page, int x, int y, const Vec3& color) = nullptr;
  void (*storeVertexColor)(int vertexIndex, const Vec3& color) = nullptr;
  // Replaces the emptied light list with the diffuse lights of one bounce.
  void (*createDiffuseLights)() = nullptr;
};
extern RadiosityHooks radiosityHooks;
