// Light volumes: every light is cut into convex volumes (pyramids from a
// point, prisms along a direction for sky light) that are flooded through the
// clusters and portals and split along the edges of the facets they meet, so
// each piece ends exactly on one facet and lights it.
#pragma once

#include <cstdint>
#include <vector>

#include "vlight/vlightdata.h"

struct LightVolume {
  int startCluster = 0;
  PlaneEquation endPlane;  // faces back towards the light
  PlaneEquation farPlane;  // the end plane the volume was made with
  Vec3 points[MAX_POINTS_ON_FIXED_WINDING];
  PlaneEquation sidePlanes[MAX_POINTS_ON_FIXED_WINDING];  // plane i bounds edge i; normals face in
  int planeCount = 0;
  int kind = 0;  // 0 point volume, 1 directed volume
  int translucentFacets[MAX_TRANSLUCENT_FACETS] = {};
  int translucentSurfaces[MAX_TRANSLUCENT_FACETS] = {};
  int translucentCount = 0;
  // Sized from the level's clusters and facets.
  std::vector<uint64_t> visitedClusters;
  std::vector<uint64_t> doneFacets;
  int hitSurface = -1;
  int hitFacet = 0;
};

enum VolumeSplit { VOLUME_FRONT = 0, VOLUME_BACK = 1, VOLUME_SPLIT = 2 };

// Builds the light's volumes and floods each; one work item per light.
void CastLight(LightSource& light);
// Splits V by the plane: V keeps the front piece, back gets the back piece.
// A piece of more than 48 points warns and leaves V whole in front.
VolumeSplit VL_SplitLightVolume(LightVolume& V, LightVolume& back, const PlaneEquation& plane, float epsilon);
// The leaf of a point, preferring the open leaf for points within 0.1 of a plane.
int LightLeaf(const Vec3& point);
// The volume's length for the light's intensity and falloff.
float VolumeLength(const LightSource& light);
// The deepest stack of volumes any cast has held (for tests and benchmarks).
int DeepestVolumeStack();
