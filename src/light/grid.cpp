/*
 * Lays a regular lattice of sample points over the world model and works out the light at each
 * one. SetupGrid must run first, since it fixes the origin and counts in gridState from which
 * TraceGridPoint turns an index into a position. TraceGrid spreads the points over the worker
 * threads; each point gathers its lights through Attenuation, folds them into ambient light,
 * directed light and one direction, and stores these in bsp.gridPoints. While
 * lightSettings.bouncing is set, the light is added to what is stored.
 */
#include "light/grid.h"

#include <algorithm>
#include <cmath>

#include "base/output.h"
#include "base/threads.h"
#include "formats/bspfile.h"
#include "light/lightcolor.h"
#include "light/lightlevel.h"
#include "light/lights.h"
#include "light/lightsettings.h"
#include "light/radiosity.h"
#include "light/trace.h"

GridState gridState;

namespace {

struct GridContribution {
  Vec3 color;
  Vec3 direction;
};

struct GridScratch {
  TraceWork work;
  GridContribution contributions[MAX_GRID_CONTRIBUTIONS + 1];  // the lights and the sun
};

// One scratch per thread, kept from point to point, so it needs no lock. Only the first count
// contributions belong to the current point; later slots hold leftovers.
GridScratch& ThreadGridScratch() {
  thread_local GridScratch scratch;
  return scratch;
}

bool InsideBox(const Vec3& p, const Vec3& mins, const Vec3& maxs) {
  for (int i = 0; i < 3; i++)
    if (p[i] < mins[i] || p[i] > maxs[i]) return false;
  return true;
}

}  // namespace

// Points lie on whole multiples of the grid size inside the world bounds: size 64 with bounds -100
// to 200 gives -64 to 192, which is 256 / 64 + 1 = 5 points.
void SetupGrid() {
  if (bsp.numModels < 1) Error("SetupGrid: the level has no world model");
  const BspModel& world = bsp.models[0];
  double points = 1.0;
  int bounds[3];
  for (int i = 0; i < 3; i++) {
    const float size = lightSettings.gridSize[i];
    if (!std::isfinite(world.boundsMin[i]) || !std::isfinite(world.boundsMax[i]))
      Error("SetupGrid: the bounds of the world model are not finite numbers");
    if (!(size > 0.0f) || !std::isfinite(size)) Error("SetupGrid: the grid size %f is not a positive number", size);
    gridState.gridMins[i] = size * std::ceil(world.boundsMin[i] / size);
    const float maxs = size * std::floor(world.boundsMax[i] / size);
    // Counted before the conversion, so a vast world cannot overflow it.
    const double count = std::floor(static_cast<double>((maxs - gridState.gridMins[i]) / size + 1.0f));
    // An axis can miss every multiple: bounds 10 to 50 at size 64 give 64 and 0, so a count of 0.
    // One such axis makes the product zero, and all three bounds are then stored as 0.
    if (count < 1.0) {
      bounds[i] = 0;
      points = 0.0;
      continue;
    }
    points *= count;
    bounds[i] = count > 8388600.0 ? 8388600 : static_cast<int>(count);
  }
  // This allows at most 1048575 points, so the conversion to int below cannot overflow.
  if (points * 8.0 > 8388600.0) Error("MAX_MAP_LIGHTGRID");
  for (int i = 0; i < 3; i++) gridState.gridBounds[i] = points > 0.0 ? bounds[i] : 0;
  SetGridPoints(static_cast<int>(points));
  Print("%9d grid points\n", bsp.numGridPoints);
}

namespace {

// The culling counts of one grid point, added to the shared ones once, so
// that threads do not contend for them light by light.
struct GridCulling {
  long long envelope = 0;
  long long bounds = 0;
};

bool Attenuation(const Light& light, const Vec3& point, const Vec3& direction, Vec3& color, TraceWork& work,
                 GridCulling& culling) {
  color = Vec3();
  if (!(light.flags & LIGHT_GRID) || !(light.envelope > 0.0f)) return false;
  Vec3 delta;
  Vec3Sub(light.origin, point, delta);
  if (Vec3Dot(delta, delta) > light.envelopeSquared) {
    culling.envelope++;
    return false;
  }
  if (!InsideBox(point, light.mins, light.maxs)) {
    culling.bounds++;
    return false;
  }
  float strength;
  if (light.type == LIGHT_AREA) {
    const float d = Vec3Dot(point, light.normal) - light.dist;
    if (!(light.flags & LIGHT_TWOSIDED) && d < -1.0f) return false;
    Vec3 p = point;
    // A point within 8 units of the light's plane is measured from 8 units in front of it: d = 3
    // moves it 5 along the normal, d = -2 moves it 10.
    if (d > -8.0f && d < 8.0f) Vec3AddScaled(point, 8.0f - d, light.normal, p);
    float f = PolygonFormFactor(p, direction, light.winding.get());
    if (f <= 0.0f) {
      if (!(light.flags & LIGHT_TWOSIDED)) return false;
      f = -f;
    }
    strength = f * light.areaIntensity;
  } else {
    float dist = Vec3Length(delta);
    // Distances below 16 count as 16, which bounds the inverse square: 2560 photons give at most
    // 2560 / 256 = 10.
    if (dist < 16.0f) dist = 16.0f;
    if (light.flags & LIGHT_LINEAR) {
      strength = static_cast<float>(light.photons) * LIGHT_LINEAR_SCALE - dist * light.fade;
      if (strength < 0.0f) strength = 0.0f;
    } else {
      strength = static_cast<float>(light.photons) / (dist * dist);
    }
  }
  if (!(strength > LIGHT_FALLOFF_TOLERANCE) && (light.flags & LIGHT_FAST)) return false;
  Vec3 filter(1.0f, 1.0f, 1.0f);
  if (!lightSettings.notrace) {
    TraceResult result;
    TraceLine(point, light.origin, result, false, work);
    if (result.blocked) return false;
    filter = result.filter;
  }
  for (int c = 0; c < 3; c++) color[c] = FiniteLight(strength * light.color[c] * filter[c]);
  return true;
}

void AddCulling(const GridCulling& culling) {
  if (culling.envelope) gridState.envelopeCulled += culling.envelope;
  if (culling.bounds) gridState.boundsCulled += culling.bounds;
}

}  // namespace

bool GridAttenuation(const Light& light, const Vec3& point, const Vec3& direction, Vec3& color, TraceWork& work) {
  GridCulling culling;
  const bool reaches = Attenuation(light, point, direction, color, work, culling);
  AddCulling(culling);
  return reaches;
}

void TraceGridPoint(int index) {
  GridScratch& scratch = ThreadGridScratch();
  TraceWork& work = scratch.work;
  const int bx = gridState.gridBounds[0], by = gridState.gridBounds[1];
  // x runs fastest, then y, then z: with x and y bounds of 5 and 4, index 47 is z = 2, y = 1, x =
  // 2. The x and y bounds must not be 0 here.
  const int z = index / (bx * by);
  const int y = (index - z * bx * by) / bx;
  const int x = index - z * bx * by - y * bx;
  Vec3 p(gridState.gridMins[0] + static_cast<float>(x) * lightSettings.gridSize[0],
         gridState.gridMins[1] + static_cast<float>(y) * lightSettings.gridSize[1],
         gridState.gridMins[2] + static_cast<float>(z) * lightSettings.gridSize[2]);
  work.patchShadows = lightSettings.patchshadows ? 1 : 0;
  BspLightGridPoint& out = bsp.gridPoints[index];

  int cluster = ClusterForPoint(p);
  // A point in no cluster tries the eight corners of a box around it, 9 units out and then 18, and
  // the first corner in a cluster replaces it for all lighting below. The bits of k pick the
  // signs: k = 5 is +x, -y, +z.
  if (cluster < 0) {
    bool found = false;
    for (const float d : {9.0f, 18.0f}) {
      for (int k = 0; k < 8 && !found; k++) {
        const Vec3 corner(p[0] + ((k & 1) ? d : -d), p[1] + ((k & 2) ? d : -d), p[2] + ((k & 4) ? d : -d));
        cluster = ClusterForPoint(corner);
        if (cluster >= 0) {
          p = corner;
          found = true;
        }
      }
      if (found) break;
    }
    if (!found) {
      out = BspLightGridPoint{};
      return;
    }
  }

  GridContribution* contributions = scratch.contributions;
  GridCulling culling;
  int count = 0;
  Vec3 dirSum, colorSum;
  for (const Light* light = lightSources.lights; light; light = light->next) {
    if (!ClusterVisible(light->cluster, cluster)) continue;
    if (light->origin[0] == p[0] && light->origin[1] == p[1] && light->origin[2] == p[2]) continue;
    Vec3 dir, toLight;
    Vec3Sub(light->origin, p, toLight);
    Vec3Normalise(toLight, dir);
    Vec3 c;
    if (!Attenuation(*light, p, dir, c, work, culling)) continue;
    contributions[count++] = {c, dir};
    Vec3AddScaled(dirSum, Vec3Length(c), dir, dirSum);
    Vec3Add(colorSum, c, colorSum);
    // Stopping here leaves the last slot of the array free for the sun.
    if (count == MAX_GRID_CONTRIBUTIONS) break;
    if (lightSettings.cheapgrid && colorSum[0] >= 255.0f && colorSum[1] >= 255.0f && colorSum[2] >= 255.0f) break;
  }
  AddCulling(culling);
  if (!lightSettings.bouncing) {
    Vec3 sun;
    SunLight(p, work, sun);
    const float strength = Vec3Length(sun);
    if (strength > 0.0f) {
      contributions[count++] = {sun, lightSources.sunDirection};
      Vec3AddScaled(dirSum, strength, lightSources.sunDirection, dirSum);
    }
  }
  Vec3Normalise(dirSum, dirSum);

  // A bounce counts each contribution once, through the folding below.
  Vec3 ambient = lightSettings.bouncing ? Vec3() : lightSettings.ambientColor;
  Vec3 directed;
  // Splits each contribution by how well it agrees with the summed direction. Whatever d is,
  // ambient ends up with a quarter of the colour: d = 0.5 gives 0.125 here and 0.25 * 0.5 = 0.125
  // through directed after the loop.
  for (int i = 0; i < count; i++) {
    float d = Vec3Dot(dirSum, contributions[i].direction);
    if (d < 0.0f) d = 0.0f;
    Vec3AddScaled(directed, d, contributions[i].color, directed);
    Vec3AddScaled(ambient, (1.0f - d) * 0.25f, contributions[i].color, ambient);
  }
  Vec3AddScaled(ambient, 0.25f, directed, ambient);

  uint8_t direction[2];
  PackNormalLatLong(dirSum, direction);
  if (lightSettings.bouncing) {
    const Vec3 oldDirected(out.directed[0], out.directed[1], out.directed[2]);
    direction[0] = out.direction[0];
    direction[1] = out.direction[1];
    // Must come before the loop below, while directed still holds this bounce's light alone and
    // not yet the stored light as well.
    BlendGridDirection(direction, oldDirected, dirSum, directed);
    for (int c = 0; c < 3; c++) {
      ambient[c] += static_cast<float>(out.ambient[c]);
      directed[c] += static_cast<float>(out.directed[c]);
    }
  }
  ColorToBytes(ambient, out.ambient);
  ColorToBytes(directed, out.directed);
  out.direction[0] = direction[0];
  out.direction[1] = direction[1];
}

void TraceGrid() {
  constexpr int POINTS_PER_ITEM = 16;
  const int count = bsp.numGridPoints;
  // The item count is rounded up to keep a partial last item: 33 points make 3 items, the third
  // with one point. Each point writes only its own grid entry, so the items need no lock for the
  // results.
  RunWorkItems((count + POINTS_PER_ITEM - 1) / POINTS_PER_ITEM, true, [count](int item) {
    const int end = std::min(count, (item + 1) * POINTS_PER_ITEM);
    for (int i = item * POINTS_PER_ITEM; i < end; i++) TraceGridPoint(i);
    // Same thread, so this is the TraceWork that the points of this item have just used.
    FlushTraceStatistics(ThreadGridScratch().work);
  });
}

void ResetGrid() {
  gridState.gridMins = Vec3();
  for (int& b : gridState.gridBounds) b = 0;
  gridState.envelopeCulled = 0;
  gridState.boundsCulled = 0;
}
