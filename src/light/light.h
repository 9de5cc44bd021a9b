// The lighting run: its entry and switches, the order of its phases, the
// per-surface tables the phases share, and the cluster visibility look-ups.
#pragma once

#include <atomic>
#include <vector>

#include "common/mathlib.h"

// Entry of the run; argv[0] is the mode switch itself ("-light").
int RunLight(int argc, char** argv);
void PrintLightHelp();
// Parses the switches from argv[1] on into the settings and returns the index
// of the file argument.
int ParseLightSwitches(int argc, char** argv);

// The world's "gridsize" key into the grid spacing, echoed.
void ReadWorldGridSize();
// The ambient light from the world's "_color" and "ambient".
void SetupAmbient();
// Everything the run does to the level in memory, from the sky and the trace
// set-up to the stitching of vertex light.
void LightLevel();
// The lighting phases in order, on a level whose lights and traces are made.
void LightWorld();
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
// Every table of the lighting modules, the settings and the trace, so a test
// starts clean.
void ResetLightRun();

// Where the radiosity passes join the run.
struct RadiosityHooks {
  // Every lit texel (page, column, row) and vertex colour of a pass, as floats.
  void (*storeLightmapColor)(int page, int x, int y, const Vec3& color) = nullptr;
  void (*storeVertexColor)(int vertexIndex, const Vec3& color) = nullptr;
  // Replaces the emptied light list with the diffuse lights of one bounce.
  void (*createDiffuseLights)() = nullptr;
};
extern RadiosityHooks radiosityHooks;
