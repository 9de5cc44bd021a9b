/*
 * Builds one linked list of light sources from entities and glowing surfaces, works out how far
 * each light reaches, and then picks and weighs those lights for the points being lit.
 * SetupEnvelopes must run after the list is filled and before GatherLights, because it sets the
 * envelope, cluster and bounds that the culling reads; it can run again for another phase.
 * GatherLights leaves the surviving lights in the caller's TraceWork, and SampleAttenuation then
 * gives the strength of one light at one point. The sun stays outside the list: SetupSky stores it
 * with the sky brush boxes, and AddSunToSample adds it by tracing.
 */
#include "light/lights.h"

#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <vector>

#include "base/output.h"
#include "base/settings.h"
#include "base/threads.h"
#include "formats/bspfile.h"
#include "formats/entities.h"
#include "formats/shaders.h"
#include "light/lightcolor.h"
#include "light/lightlevel.h"
#include "light/lightsettings.h"
#include "light/trace.h"

// Shared by the whole lighting run. The functions that make lights change the list without a lock,
// while GatherLights only walks it and adds to the cull counters.
LightSources lightSources;

namespace {

Vec3 PositionOf(const DrawVert& vert) { return Vec3(vert.position[0], vert.position[1], vert.position[2]); }

// A float from outside made an int without overflow: clamped into the range.
int ClampedInt(float value, int limit) {
  // Only a NaN differs from itself, and casting one to int is undefined, so it becomes 0.
  if (!(value == value)) return 0;
  // For INT_MAX the float limit rounds up to 2147483648. The test is >=, so the largest float that
  // gets to the cast is 2147483520, which still fits an int.
  if (value >= static_cast<float>(limit)) return limit;
  if (value <= -static_cast<float>(limit)) return -limit;
  return static_cast<int>(value);
}

int Photons(float value) { return ClampedInt(value, MAX_LIGHT_PHOTONS); }

bool IsFiniteVec(const Vec3& v) { return std::isfinite(v[0]) && std::isfinite(v[1]) && std::isfinite(v[2]); }

// Reads a number from an entity and stops with the key and its text if it is infinite or NaN, so
// that the light formulas start from finite input.
float CheckedEntityFloat(int entityNum, const char* key) {
  const Entity* entity = &entityTable.entities[entityNum];
  const float value = EntityKeyFloat(entity, key);
  if (!std::isfinite(value))
    Error("Entity %i: its \"%s\" \"%s\" is not a finite number", entityNum, key, EntityKeyValue(entity, key));
  return value;
}

Vec3 CheckedEntityVector(int entityNum, const char* key) {
  const Entity* entity = &entityTable.entities[entityNum];
  float v[3];
  EntityKeyVector(entity, key, v);
  const Vec3 value(v[0], v[1], v[2]);
  if (!IsFiniteVec(value))
    Error("Entity %i: its \"%s\" \"%s\" is not made of finite numbers", entityNum, key, EntityKeyValue(entity, key));
  return value;
}

// The shader record of a draw surface; the one the tracer looked up when it
// is built, so that every phase reads the same record.
const ShaderInfo* ShaderOfSurface(int surfaceNum) {
  if (const ShaderInfo* shader = SurfaceShader(surfaceNum)) return shader;
  const BspDrawSurface& s = bsp.drawSurfaces[surfaceNum];
  // The index is checked before it is used on bsp.shaders; the code below relies on Error not
  // returning.
  if (s.shaderIndex < 0 || s.shaderIndex >= bsp.numShaders)
    Error("Draw surface %i names shader %i, outside the %i of the level", surfaceNum, s.shaderIndex, bsp.numShaders);
  return FindShaderInfo(BspName(bsp.shaders[s.shaderIndex].shaderName).c_str());
}

// Bounds of every leaf in each cluster, for the PVS bounds of the lights.
struct ClusterBoxes {
  std::vector<Vec3> mins;
  std::vector<Vec3> maxs;
  // Tells a cluster with leafs from a gap in the numbering. The box of a gap keeps its inverted
  // start values and must not be merged into another box.
  std::vector<char> used;
};

// Works in two passes: the highest cluster number sets the array size, then every leaf grows the
// box of its cluster. With leafs in clusters 0 and 2 the arrays have three entries and used[1]
// stays 0.
ClusterBoxes MakeClusterBoxes() {
  ClusterBoxes boxes;
  int clusterCount = 0;
  for (int l = 0; l < bsp.numLeafs; l++)
    if (bsp.leafs[l].cluster >= clusterCount) clusterCount = bsp.leafs[l].cluster + 1;
  boxes.mins.assign(static_cast<size_t>(clusterCount), Vec3(99999.0f, 99999.0f, 99999.0f));
  boxes.maxs.assign(static_cast<size_t>(clusterCount), Vec3(-99999.0f, -99999.0f, -99999.0f));
  boxes.used.assign(static_cast<size_t>(clusterCount), 0);
  for (int l = 0; l < bsp.numLeafs; l++) {
    const BspLeaf& leaf = bsp.leafs[l];
    // A leaf with a negative cluster belongs to no cluster and would index before the arrays.
    if (leaf.cluster < 0) continue;
    const size_t c = static_cast<size_t>(leaf.cluster);
    boxes.used[c] = 1;
    ExtendBounds(Vec3(static_cast<float>(leaf.boundsMin[0]), static_cast<float>(leaf.boundsMin[1]),
                      static_cast<float>(leaf.boundsMin[2])),
                 boxes.mins[c], boxes.maxs[c]);
    ExtendBounds(Vec3(static_cast<float>(leaf.boundsMax[0]), static_cast<float>(leaf.boundsMax[1]),
                      static_cast<float>(leaf.boundsMax[2])),
                 boxes.mins[c], boxes.maxs[c]);
  }
  return boxes;
}

}  // namespace

// Puts the new light at the head of the list, so the list runs from newest to oldest. The list
// owns the light until FreeLights deletes it; callers only fill it in.
Light* NewLight() {
  Light* light = new Light;
  light->next = lightSources.lights;
  lightSources.lights = light;
  return light;
}

// Copies the pointers in list order, newest light first. They do not own the lights and dangle
// after FreeLights.
std::vector<const Light*> LightListInOrder() {
  std::vector<const Light*> list;
  for (const Light* light = lightSources.lights; light; light = light->next) list.push_back(light);
  return list;
}

// Collects a box for each sky brush, which SunLight uses to tell whether a ray ended in the sky,
// and then takes the sun from the first draw surface with a sky shader.
void SetupSky() {
  lightSources.skyBrushes.clear();
  for (int b = 0; b < bsp.numBrushes; b++) {
    const BspBrush& brush = bsp.brushes[b];
    // The sum is made in long long, since two large ints from the level could overflow before the
    // comparison.
    if (brush.sideStart < 0 || brush.sideCount < 0 ||
        static_cast<long long>(brush.sideStart) + brush.sideCount > bsp.numBrushSides)
      Error("SetupSky: brush %i uses brush sides %i to %lld, outside the %i of the level", b, brush.sideStart,
            static_cast<long long>(brush.sideStart) + brush.sideCount - 1, bsp.numBrushSides);
    bool sky = false;
    // One sky side is enough to make the whole brush sky, so the search stops at the first.
    for (int k = 0; k < brush.sideCount && !sky; k++) {
      const int shader = bsp.brushSides[brush.sideStart + k].shaderIndex;
      if (shader < 0 || shader >= bsp.numShaders)
        Error("SetupSky: brush side %i names shader %i, outside the %i of the level", brush.sideStart + k, shader,
              bsp.numShaders);
      sky = (bsp.shaders[shader].surfaceFlags & SURF_SKY) != 0;
    }
    if (!sky) continue;
    // The first six sides of a compiled brush are its axial bevels -x, +x, -y, +y, -z, +z.
    if (brush.sideCount < 6) Error("SetupSky: sky brush %i has %i sides, fewer than its six axial ones", b,
                                   brush.sideCount);
    float d[6];
    for (int k = 0; k < 6; k++) {
      const int plane = bsp.brushSides[brush.sideStart + k].planenum;
      if (plane < 0 || plane >= bsp.numPlanes)
        Error("SetupSky: brush side %i names plane %i, outside the %i of the level", brush.sideStart + k, plane,
              bsp.numPlanes);
      d[k] = bsp.planes[plane].distance;
      if (!std::isfinite(d[k])) Error("SetupSky: plane %i of sky brush %i is not a finite number", plane, b);
    }
    // The planes facing the negative axes store the negated coordinate. A brush from x = 64 to x =
    // 128 has d[0] = -64 and d[1] = 128, which gives 63 to 129. The extra unit on each side lets a
    // trace that stops on the brush face count as inside.
    lightSources.skyBrushes.push_back(
        {b, Vec3(-d[0] - 1.0f, -d[2] - 1.0f, -d[4] - 1.0f), Vec3(d[1] + 1.0f, d[3] + 1.0f, d[5] + 1.0f)});
  }
  // The sun used when no surface has a sky shader. The vector has length 1.05, so it becomes about
  // (0.43, 0.29, 0.86).
  Vec3Normalise(Vec3(0.45f, 0.3f, 0.9f), lightSources.sunDirection);
  lightSources.sunColor = Vec3(100.0f, 100.0f, 50.0f);
  // Each of the level's shaders is looked up once, at its first surface.
  std::vector<const ShaderInfo*> byIndex(static_cast<size_t>(bsp.numShaders > 0 ? bsp.numShaders : 0), nullptr);
  for (int s = 0; s < bsp.numDrawSurfaces; s++) {
    const int index = bsp.drawSurfaces[s].shaderIndex;
    const ShaderInfo* shader = SurfaceShader(s);
    if (!shader && index >= 0 && index < bsp.numShaders) {
      // A reference into the table, so the lookup below also fills the entry for later surfaces
      // with the same shader.
      const ShaderInfo*& known = byIndex[static_cast<size_t>(index)];
      if (!known) known = ShaderOfSurface(s);
      shader = known;
    }
    // Reached when the shader index is out of range as well; ShaderOfSurface then reports the
    // surface by number.
    if (!shader) shader = ShaderOfSurface(s);
    if (shader->surfaceFlags & SURF_SKY) {
      for (int i = 0; i < 3; i++) {
        lightSources.sunColor[i] = FiniteLight(shader->sunColor[i]);
        lightSources.sunDirection[i] = FiniteLight(shader->sunDirection[i]);
      }
      break;
    }
  }
}

// Turns every entity whose classname starts with "light" into a point light, or into a spot light
// if its target is found. The spawnflags choose the falloff and the phases the light takes part
// in.
void MakeEntityLights() {
  for (int e = 0; e < entityTable.num_entities; e++) {
    const Entity* entity = &entityTable.entities[e];
    const char* classname = EntityKeyValue(entity, "classname");
    // "lightJunior" also starts with "light", so it needs its own test to be told apart.
    const bool junior = !std::strncmp(classname, "lightJunior", 11);
    if (!junior && std::strncmp(classname, "light", 5)) continue;

    lightSources.pointLightCount++;
    Light* light = NewLight();
    light->type = LIGHT_POINT;
    light->fade = 1.0f;
    const int spawnflags = ClampedInt(CheckedEntityFloat(e, "spawnflags"), INT_MAX);
    // The setting reverses the meaning of bit 1: with it off, a set bit gives linear falloff; with
    // it on, a clear bit does.
    const bool linear = (spawnflags & 1) != settings.lightSpawnflagVariant;
    light->flags = linear ? (LIGHT_FAST | LIGHT_SURFACES | LIGHT_GRID | LIGHT_LINEAR)
                          : (LIGHT_FAST | LIGHT_SURFACES | LIGHT_GRID | LIGHT_ANGLE);
    // Matters only for linear lights, since the others already have LIGHT_ANGLE.
    if (spawnflags & 2) light->flags |= LIGHT_ANGLE;
    if (spawnflags & 16) light->flags &= ~LIGHT_GRID;
    // Comes after the test of bit 16 and so overrides it: a junior light is always on the grid and
    // never on surfaces.
    if (junior) {
      light->flags &= ~LIGHT_SURFACES;
      light->flags |= LIGHT_GRID;
    }
    if (linear) {
      light->fade = CheckedEntityFloat(e, "fade");
      // SetupEnvelopes divides by fade for linear lights, so zero and negative values are replaced
      // here.
      if (!(light->fade > 0.0f)) light->fade = 1.0f;
    }
    light->origin = CheckedEntityVector(e, "origin");
    float intensity = CheckedEntityFloat(e, "light");
    if (intensity == 0.0f) intensity = CheckedEntityFloat(e, "_light");
    // Zero counts as not given, so an entity cannot ask for no light this way. A negative value is
    // kept, and SetupEnvelopes later culls the light because its photons are not above zero.
    if (intensity == 0.0f) intensity = 300.0f;
    light->photons = Photons(intensity * lightSettings.pointScale);

    light->color = Vec3(1.0f, 1.0f, 1.0f);
    const char* color = EntityKeyValue(entity, "_color");
    if (color[0]) {
      float c[3] = {0.0f, 0.0f, 0.0f};
      // Components that cannot be read keep their zero: "1 0.5" gives (1, 0.5, 0) before the
      // colour is normalised.
      std::sscanf(color, "%f %f %f", &c[0], &c[1], &c[2]);
      const Vec3 read(c[0], c[1], c[2]);
      if (!IsFiniteVec(read))
        Error("Entity %i: its \"_color\" \"%s\" is not made of finite numbers", e, color);
      NormaliseColour(read, light->color);
    }

    const char* target = EntityKeyValue(entity, "target");
    if (target[0]) {
      int found = -1;
      // The first entity with a matching targetname wins; later duplicates are ignored.
      for (int t = 0; t < entityTable.num_entities && found < 0; t++)
        if (!std::strcmp(EntityKeyValue(&entityTable.entities[t], "targetname"), target)) found = t;
      if (found >= 0) {
        const Vec3 destination = CheckedEntityVector(found, "origin");
        Vec3 delta;
        Vec3Sub(destination, light->origin, delta);
        float d = Vec3Normalise(delta, light->normal);
        // A target at the light's own origin has distance 0, which would divide by zero below.
        if (d == 0.0f) d = 64.0f;
        float radius = CheckedEntityFloat(e, "radius");
        if (radius == 0.0f) radius = 64.0f;
        // The cone's radius per unit of distance along its axis. With radius 64 and a target 160
        // units away it is 80 / 160 = 0.5, so the cone is 50 units in radius at 100 units from the
        // light.
        light->radiusByDist = (radius + 16.0f) / d;
        // A slope of 0 leaves a cone without width, in which SampleAttenuation lights nothing.
        if (!std::isfinite(light->radiusByDist)) light->radiusByDist = 0.0f;
        light->type = LIGHT_SPOT;
      } else {
        // The light is kept and stays a point light.
        Print("WARNING: Light at (%i %i %i) has missing target\n", ClampedInt(light->origin[0], INT_MAX),
              ClampedInt(light->origin[1], INT_MAX), ClampedInt(light->origin[2], INT_MAX));
      }
    }
  }
}

// Makes area lights from one polygon and takes ownership of the winding. A polygon wider than
// subdivision on some axis is halved there and both halves go through this function again: 300
// units at a subdivision of 120 become two of 150 and then four of 75.
void AddAreaLights(const ShaderInfo* shader, WindingPtr w, const Vec3& normal, float subdivision, bool backsplash) {
  if (!w) return;
  Vec3 mins, maxs;
  BoundsOfWinding(w.get(), mins, maxs);
  for (int axis = 0; axis < 3; axis++) {
    if (maxs[axis] - mins[axis] <= subdivision) continue;
    Vec3 split(0.0f, 0.0f, 0.0f);
    split[axis] = 1.0f;
    WindingPtr front, back;
    ClipWinding(w.get(), split, (mins[axis] + maxs[axis]) * 0.5f, 0.1f, front, back);
    // A piece too thin to cut (both sides within the clip's epsilon) is lit
    // whole instead of being split again forever.
    if (!front || !back) break;
    // The pieces go on with backsplash off, so only a polygon that needs no cutting gets a splash
    // light.
    AddAreaLights(shader, std::move(front), normal, subdivision, false);
    AddAreaLights(shader, std::move(back), normal, subdivision, false);
    return;
  }

  const float area = AreaOfWinding(w.get());
  // Below one square unit a polygon gives no useful light.
  if (!(area >= 1.0f) || area > 2e7f) return;

  lightSources.areaLightCount++;
  Light* light = NewLight();
  light->type = LIGHT_AREA;
  light->flags = LIGHT_ANGLE | LIGHT_GRID | LIGHT_SURFACES;
  if (shader->contentsFlags & CONTENTS_FOG) light->flags |= LIGHT_TWOSIDED;
  light->shader = shader;
  CentreOfWinding(w.get(), light->origin);
  light->normal = normal;
  // dist must be taken before the origin moves. It describes the plane of the polygon itself, from
  // which SampleAttenuation measures, while the origin then moves one unit out in front, where
  // SetupEnvelopes looks up its leaf.
  light->dist = Vec3Dot(light->origin, normal);
  Vec3Add(light->origin, normal, light->origin);
  light->color = shader->color;
  // The photons carry the polygon's area and serve for the envelope and the splash light.
  // areaIntensity leaves the area out, because the form factor it is multiplied by already grows
  // with the polygon's apparent size.
  light->photons = Photons(static_cast<float>(shader->surfacelight) * area * lightSettings.areaScale);
  light->areaIntensity =
      static_cast<float>(shader->surfacelight) * LIGHT_AREA_FORM_FACTOR_SCALE * lightSettings.areaScale;
  light->fade = 1.0f;
  // Last use of w: the area, centre and plane have to be worked out before the winding moves into
  // the light.
  light->winding = std::move(w);

  if (backsplash && shader->backsplashScale > 0.0f) {
    // Each light is its own allocation, so this pointer stays good while NewLight adds the splash
    // light.
    const Light* area_light = light;
    Light* splash = NewLight();
    splash->type = LIGHT_POINT;
    splash->flags = LIGHT_FAST | LIGHT_SURFACES | LIGHT_GRID | LIGHT_ANGLE;
    splash->fade = 1.0f;
    splash->shader = shader;
    // The area light's origin is already one unit off the polygon, so the splash light sits
    // backsplashRange + 1 units in front of it.
    Vec3AddScaled(area_light->origin, shader->backsplashRange, normal, splash->origin);
    splash->color = shader->color;
    splash->photons = Photons(static_cast<float>(area_light->photons) * shader->backsplashScale);
  }
}

// Makes area lights from each surface whose shader emits light. The polygons come from the
// tracer's facets where there are some, otherwise from the vertices, and from the triangles when
// there are too many vertices for one winding. Autosprite surfaces get a point light instead.
void MakeSurfaceLights() {
  PrintVerbose("--- Creating Surface Lights ---\n");
  lightSources.emittingSurfaces = 0;
  for (int s = 0; s < bsp.numDrawSurfaces; s++) {
    const ShaderInfo* shader = ShaderOfSurface(s);
    if (shader->surfacelight == 0) continue;
    const BspDrawSurface& surface = bsp.drawSurfaces[s];
    if (surface.vertStart < 0 || surface.vertCount < 0 ||
        static_cast<long long>(surface.vertStart) + surface.vertCount > bsp.numDrawVerts)
      Error("MakeSurfaceLights: draw surface %i uses vertexes %i to %lld, outside the %i of the level", s,
            surface.vertStart, static_cast<long long>(surface.vertStart) + surface.vertCount - 1, bsp.numDrawVerts);
    lightSources.emittingSurfaces++;
    float subdivision = shader->lightsubdivide;
    // Zero or below (or not a number) would split without end.
    if (!(subdivision > 0.0f)) subdivision = DEFAULT_LIGHT_SUBDIVIDE;
    const SurfaceTest* test = SurfaceTestFor(s);
    const DrawVert* verts = bsp.drawVerts + surface.vertStart;

    if (!shader->autosprite) {
      // A shader without culling shines from both sides, so a second pass emits the same polygons
      // turned over.
      const int passes = shader->cullNone ? 2 : 1;
      for (int pass = 0; pass < passes; pass++) {
        // Takes the normal by value, so turning it over in the second pass does not touch the
        // facet or the surface normal it came from.
        auto emit = [&](WindingPtr w, Vec3 normal) {
          if (pass == 1) {
            w = FlipWinding(w.get());
            Vec3Negate(normal);
          }
          AddAreaLights(shader, std::move(w), normal, subdivision, true);
        };
        if (test && !test->facets.empty()) {
          for (const TraceFacet& facet : test->facets) {
            // Fewer than three edges enclose no area.
            if (facet.boundaryCount < 3) continue;
            emit(WindingFromPoints(facet.points, facet.boundaryCount), facet.plane.normal);
          }
        } else if (surface.vertCount >= 3) {
          const Vec3 normal(surface.lmVectors[2][0], surface.lmVectors[2][1], surface.lmVectors[2][2]);
          if (surface.vertCount < MAX_POINTS_ON_WINDING) {
            WindingPtr w = AllocWinding(surface.vertCount);
            for (int v = 0; v < surface.vertCount; v++) AddPointToWinding(w.get(), PositionOf(verts[v]));
            emit(std::move(w), normal);
          } else {
            // More points than a winding holds: the surface's triangles, each on its own.
            if (surface.indexStart < 0 || surface.indexCount < 0 ||
                static_cast<long long>(surface.indexStart) + surface.indexCount > bsp.numDrawIndexes)
              Error("MakeSurfaceLights: draw surface %i uses draw indexes %i to %lld, outside the %i of the level", s,
                    surface.indexStart, static_cast<long long>(surface.indexStart) + surface.indexCount - 1,
                    bsp.numDrawIndexes);
            // Indexes left over after the last full triangle are ignored: 8 indexes give 2
            // triangles.
            for (int t = 0; t + 2 < surface.indexCount; t += 3) {
              WindingPtr w = AllocWinding(3);
              for (int k = 0; k < 3; k++) {
                const int index = bsp.drawIndexes[surface.indexStart + t + k];
                // Draw indexes count from the surface's first vertex, so they are checked against
                // vertCount and not against the level's total.
                if (index < 0 || index >= surface.vertCount)
                  Error("MakeSurfaceLights: draw surface %i has index %i, outside its %i vertexes", s, index,
                        surface.vertCount);
                AddPointToWinding(w.get(), PositionOf(verts[index]));
              }
              emit(std::move(w), normal);
            }
          }
        }
      }
      continue;
    }

    // A sprite: one point light at the centre of its quad.
    Vec3 points[4];
    if (!test) {
      if (surface.vertCount != 4) {
        const Vec3 first = surface.vertCount > 0 ? PositionOf(verts[0]) : Vec3();
        Print("WARNING: Surface at (%i %i %i) has autosprite shader but %i verts\n", ClampedInt(first[0], INT_MAX),
              ClampedInt(first[1], INT_MAX), ClampedInt(first[2], INT_MAX), surface.vertCount);
        continue;
      }
      for (int k = 0; k < 4; k++) points[k] = PositionOf(verts[k]);
    } else {
      // The tracer has an entry for this surface but no facets, so there is no quad to take a
      // centre from.
      if (test->facets.empty()) continue;
      const TraceFacet& facet = test->facets[0];
      if (test->facets.size() > 1 || facet.boundaryCount != 4)
        Print("WARNING: Surface at (%i %i %i) has autosprite shader but isn't a quad\n",
              ClampedInt(facet.points[0][0], INT_MAX), ClampedInt(facet.points[0][1], INT_MAX),
              ClampedInt(facet.points[0][2], INT_MAX));
      for (int k = 0; k < 4; k++) points[k] = facet.points[k];
    }
    Light* light = NewLight();
    light->type = LIGHT_POINT;
    // Adds up the four corners in place, which relies on the origin of a new light being zero.
    for (int k = 0; k < 4; k++) Vec3Add(light->origin, points[k], light->origin);
    Vec3Scale(light->origin, 0.25f, light->origin);
    light->color = shader->color;
    light->photons = Photons(static_cast<float>(shader->surfacelight) * lightSettings.pointScale);
    // Without flags: every phase culls a sprite light, so it never lights.
    light->flags = 0;
    light->shader = shader;
    lightSources.pointLightCount++;
  }
  Print("%9d light emitting surfaces\n", lightSources.emittingSurfaces);
}

// Deletes every light with the winding it holds. Pointers handed out by LightListInOrder or left
// in a TraceWork dangle afterwards, so work lists must be released first. The point and area
// counts stay; ResetLights clears those.
void FreeLights() {
  Light* light = lightSources.lights;
  while (light) {
    // The link has to be read before the light that holds it is deleted.
    Light* next = light->next;
    delete light;
    light = next;
  }
  lightSources.lights = nullptr;
  lightSources.lightCount = 0;
}

// Sets how far each light reaches for one phase, grid or surfaces. The costly parts run first as
// work items that write only to their own slots; the serial loop after them sets the lights and
// prints, so the results and messages keep the list order.
void SetupEnvelopes(bool forGrid, bool fastMode) {
  PrintVerbose("--- Setting up Envelope %s ---\n", fastMode ? " (fast)" : "");
  lightSources.lightCount = 0;
  lightSources.culledLightCount = 0;
  const ClusterBoxes boxes = MakeClusterBoxes();
  std::vector<Light*> lights;
  for (Light* light = lightSources.lights; light; light = light->next) lights.push_back(light);
  // Each light's leaf, and the PVS bounds of each cluster that holds a light,
  // are found on the worker threads: with many lights and clusters they were
  // a long serial step. Each box grows over the clusters in index order, and
  // for the cluster of the first light that needs it, as one loop would.
  auto spread = [](int count, const std::function<void(int)>& item) {
    // Work items are not started from inside a running worker; a plain loop does the same work
    // there.
    if (settings.threads > 1 && count > 1 && !WorkersRunning()) {
      RunWorkItems(count, false, item);
    } else {
      for (int i = 0; i < count; i++) item(i);
    }
  };
  std::vector<int> leafs(lights.size());
  spread(static_cast<int>(lights.size()),
         [&](int i) { leafs[static_cast<size_t>(i)] = LeafForPoint(lights[static_cast<size_t>(i)]->origin); });
  std::vector<char> made(boxes.used.size(), 0);
  std::vector<Vec3> pvsMins(boxes.used.size()), pvsMaxs(boxes.used.size());
  std::vector<size_t> boxSlots;
  std::vector<int> boxClusters;
  for (size_t i = 0; i < lights.size(); i++) {
    const int cluster = bsp.leafs[leafs[i]].cluster;
    if (cluster < 0) continue;
    // Without visibility rows every cluster sees every other: one box serves all lights.
    const size_t c = bsp.visDataSize <= 8 ? 0 : static_cast<size_t>(cluster);
    if (c >= made.size() || made[c]) continue;
    // Lets each box slot into the work list once, so no two work items write the same box.
    made[c] = 1;
    boxSlots.push_back(c);
    boxClusters.push_back(cluster);
  }
  spread(static_cast<int>(boxSlots.size()), [&](int j) {
    const size_t c = boxSlots[static_cast<size_t>(j)];
    const int cluster = boxClusters[static_cast<size_t>(j)];
    ResetBounds(pvsMins[c], pvsMaxs[c]);
    for (size_t other = 0; other < boxes.used.size(); other++) {
      if (!boxes.used[other] || !ClusterVisible(cluster, static_cast<int>(other))) continue;
      ExtendBounds(boxes.mins[other], pvsMins[c], pvsMaxs[c]);
      ExtendBounds(boxes.maxs[other], pvsMins[c], pvsMaxs[c]);
    }
  });
  // How far an area light's form factor stays above the tolerance: a walk of
  // up to 13,000 steps a light, so on the worker threads too.
  struct AreaReach {
    float last = 0.0f;      // the last radius tried
    float envelope = 0.0f;  // the radius where it fell below, or 0
  };
  std::vector<AreaReach> areaReach(lights.size());
  spread(static_cast<int>(lights.size()), [&](int i) {
    const Light* light = lights[static_cast<size_t>(i)];
    if (light->type != LIGHT_AREA || !light->winding) return;
    AreaReach& reach = areaReach[static_cast<size_t>(i)];
    // The polygon is viewed from a point straight in front of it, with the view direction turned
    // back towards it.
    Vec3 back = light->normal;
    Vec3Negate(back);
    for (float radius = 100.0f; radius < 130000.0f; radius += 10.0f) {
      // If the form factor never drops below the tolerance, envelope stays 0 and last holds the
      // final radius, which the serial loop adds to the photon estimate.
      reach.last = radius;
      Vec3 point;
      Vec3AddScaled(light->origin, radius, light->normal, point);
      if (std::fabs(PolygonFormFactor(point, back, light->winding.get())) * light->areaIntensity <=
          LIGHT_FALLOFF_TOLERANCE) {
        reach.envelope = radius;
        break;
      }
    }
  });
  int number = 0;
  for (Light* light : lights) {
    number++;
    lightSources.lightCount++;
    // Each phase starts from the flags the light was made with, so that the
    // fast mode of one phase does not carry into the next.
    if (!light->flagsSaved) {
      // Saved on the first call only. Later calls would otherwise save flags that an earlier phase
      // had already changed.
      light->createdFlags = light->flags;
      light->flagsSaved = true;
    }
    light->flags = light->createdFlags;
    if (fastMode) {
      light->flags |= LIGHT_FAST;
      if (light->shader && light->shader->nofast) light->flags &= ~LIGHT_FAST;
    }

    float envelope = 0.0f;
    float r = 0.0f;
    if (light->type == LIGHT_AREA && light->winding) {
      // number has already been raised for this light, so its slot is number - 1. This holds only
      // while the loop has no way to skip a light before the increment.
      r = areaReach[static_cast<size_t>(number - 1)].last;
      envelope = areaReach[static_cast<size_t>(number - 1)].envelope;
      // Without the fast mode the measured reach is replaced by a very large one, and the PVS box
      // below sets the limit.
      if (!(light->flags & LIGHT_FAST)) envelope = 65536.0f;
    }
    if (envelope == 0.0f && light->photons > 0) {
      const float photons = static_cast<float>(light->photons);
      // Solves photons / distance² = tolerance for the distance: with 10000 photons and a
      // tolerance of 1, that is 100 units. Spot lights go this way even when flagged linear, since
      // SampleAttenuation gives them inverse square falloff regardless.
      if (!(light->flags & LIGHT_LINEAR) || light->type == LIGHT_SPOT)
        envelope = std::sqrt(photons / LIGHT_FALLOFF_TOLERANCE) + r;
      else
        envelope = (photons / LIGHT_FALLOFF_TOLERANCE * LIGHT_LINEAR_SCALE - 1.0f + r) / light->fade;
    }
    // Envelope 0 means culled. NaN and infinity are folded into it, because a NaN would pass the
    // "<= 0" test in GatherLights.
    if (!(envelope > 0.0f) || !std::isfinite(envelope)) envelope = 0.0f;

    const int leaf = leafs[static_cast<size_t>(number - 1)];
    light->cluster = bsp.leafs[leaf].cluster;
    // A light outside every cluster can be seen from nowhere. Its bounds are not updated, which
    // does no harm because GatherLights drops it by its zero envelope before reading them.
    if (light->cluster < 0) {
      light->cluster = -1;
      envelope = 0.0f;
    } else {
      // Without visibility rows every cluster sees every other: one box serves all lights.
      const size_t c = bsp.visDataSize <= 8 ? 0 : static_cast<size_t>(light->cluster);
      // Copies, because lights in one cluster share the box. Growing it around one stray light
      // must not widen it for the others.
      Vec3 mins = pvsMins[c], maxs = pvsMaxs[c];
      bool inside = true;
      for (int i = 0; i < 3; i++)
        if (light->origin[i] < mins[i] || light->origin[i] > maxs[i]) inside = false;
      if (!inside) {
        Print("WARNING: Light PVS bounds (%.0f, %.0f, %.0f) -> (%.0f, %.0f, %.0f)\ndo not encompass light %d (%f, "
              "%f, %f)\n",
              mins[0], mins[1], mins[2], maxs[0], maxs[1], maxs[2], number, light->origin[0], light->origin[1],
              light->origin[2]);
        ExtendBounds(light->origin, mins, maxs);
      }
      light->mins = mins;
      light->maxs = maxs;
      // No light reaches past the farthest corner of what its cluster can see.
      Vec3 reach;
      // Takes the longer side on each axis: a light at 10 in a box from 0 to 100 can reach 90 that
      // way.
      for (int i = 0; i < 3; i++)
        reach[i] = std::fmax(maxs[i] - light->origin[i], light->origin[i] - mins[i]);
      const float farthest = Vec3Length(reach);
      if (envelope > farthest) envelope = farthest;
    }

    // Comes last so that nothing above can give a reach back to a light that has no part in this
    // phase.
    if (forGrid) {
      if (!(light->flags & LIGHT_GRID)) envelope = 0.0f;
    } else if (!(light->flags & LIGHT_SURFACES)) {
      envelope = 0.0f;
    }
    light->envelope = envelope;
    light->envelopeSquared = envelope * envelope;
    if (envelope == 0.0f) lightSources.culledLightCount++;
  }
  Print("%i total lights\n", lightSources.lightCount);
  Print("%i culled lights\n", lightSources.culledLightCount);
}

// Fills work.lights with the lights that may reach the box. A null or zero normal turns the plane
// test off, and cluster -1 turns the visibility test off. The tests only rule lights out;
// occlusion and exact strength are left to the sampling.
void GatherLights(const Vec3& mins, const Vec3& maxs, const Vec3* normal, int cluster, int flag, TraceWork& work) {
  work.lights.clear();
  Vec3 centre, extent;
  Vec3Add(mins, maxs, centre);
  Vec3Scale(centre, 0.5f, centre);
  Vec3Sub(maxs, centre, extent);
  // Half the box's diagonal: the radius of a sphere around the box, used for the distance test
  // below.
  const float radius = Vec3Length(extent);
  // Counted here and added once, so that threads do not contend for the shared counters light by light.
  long long planeCulled = 0, envelopeCulled = 0, boundsCulled = 0, clusterCulled = 0;
  const bool planeTest = normal && ((*normal)[0] != 0.0f || (*normal)[1] != 0.0f || (*normal)[2] != 0.0f);
  for (const Light* light = lightSources.lights; light; light = light->next) {
    if (light->envelope <= 0.0f) {
      envelopeCulled++;
      continue;
    }
    // SetupEnvelopes has already given lights without the flag of its phase a zero envelope, so a
    // dot shows a light prepared for a different phase than the one asked for here.
    if (!(light->flags & flag)) {
      Print(".");
      continue;
    }
    if (cluster != -1 && !ClusterVisible(cluster, light->cluster)) {
      clusterCulled++;
      continue;
    }
    Vec3 toLight;
    Vec3Sub(light->origin, centre, toLight);
    // The side is judged from the centre of the box, which lies in the plane when the surface is
    // flat.
    if (planeTest && Vec3Dot(toLight, *normal) < 0.0f) {
      planeCulled++;
      continue;
    }
    // Culls when the light's sphere and the box's sphere do not touch: at distance 500 with
    // envelope 300 and radius 150, 50 units are left between them.
    if (Vec3Length(toLight) - light->envelope - radius > 0.0f) {
      envelopeCulled++;
      continue;
    }
    bool overlap = true;
    for (int i = 0; i < 3; i++)
      if (mins[i] > light->maxs[i] || maxs[i] < light->mins[i]) overlap = false;
    if (!overlap) {
      boundsCulled++;
      continue;
    }
    work.lights.push_back(light);
  }
  if (planeCulled) lightSources.planeCulled += planeCulled;
  if (envelopeCulled) lightSources.envelopeCulled += envelopeCulled;
  if (boundsCulled) lightSources.boundsCulled += boundsCulled;
  if (clusterCulled) lightSources.clusterCulled += clusterCulled;
}

// Gathers the lights for one surface from the box around its vertices. lightState must hold the
// origin and clusters of every surface before this is called.
void GatherLightsForSurface(int surfaceNum, TraceWork& work) {
  if (!lightState.clustersMade || lightState.surfaceOrigin.size() != static_cast<size_t>(bsp.numDrawSurfaces))
    Error("GatherLightsForSurface: the surface tables are not set up");
  const BspDrawSurface& s = bsp.drawSurfaces[surfaceNum];
  Vec3 mins, maxs;
  ResetBounds(mins, maxs);
  const Vec3 origin = lightState.surfaceOrigin[static_cast<size_t>(surfaceNum)];
  for (int v = 0; v < s.vertCount; v++) {
    Vec3 p = PositionOf(bsp.drawVerts[s.vertStart + v]);
    // The lights are in world space, so the vertices are moved by the surface's origin before they
    // are compared.
    Vec3Add(p, origin, p);
    ExtendBounds(p, mins, maxs);
  }
  Vec3 normal;
  // Stays null for surfaces without a single normal. Culling those by one plane could drop lights
  // that reach a part facing another way.
  const Vec3* normalPointer = nullptr;
  if (s.kind == KIND_PLANAR) {
    normal = Vec3(s.lmVectors[2][0], s.lmVectors[2][1], s.lmVectors[2][2]);
    normalPointer = &normal;
  } else if (s.kind == KIND_PATCH && s.indexCount == 6 && s.vertCount > 0) {
    const DrawVert& first = bsp.drawVerts[s.vertStart];
    normal = Vec3(first.normal[0], first.normal[1], first.normal[2]);
    normalPointer = &normal;
  }
  GatherLights(mins, maxs, normalPointer, lightState.surfaceClusters[static_cast<size_t>(surfaceNum)], LIGHT_SURFACES,
               work);
}

// Clearing keeps the vector's memory, so the next surface handled with the same TraceWork need not
// allocate again.
void ReleaseLightList(TraceWork& work) { work.lights.clear(); }

// Gives the cosine-weighted share of the hemisphere around normal that the polygon covers, as seen
// from point. Each edge adds the angle it spans times the dot of normal with the plane through the
// edge and the point. Edges running round the whole horizon add up to 2 pi, which gives 1. The
// sign depends on the winding order, so a polygon seen from its other side comes out negative.
float PolygonFormFactor(const Vec3& point, const Vec3& normal, const Winding* w) {
  if (!w || w->numpoints <= 0) return 0.0f;
  Vec3 dirs[MAX_POINTS_ON_WINDING];
  const int count = w->numpoints < MAX_POINTS_ON_WINDING ? w->numpoints : MAX_POINTS_ON_WINDING;
  for (int i = 0; i < count; i++) {
    Vec3 d;
    Vec3Sub(w->p[i], point, d);
    Vec3Normalise(d, dirs[i]);
  }
  float total = 0.0f;
  for (int i = 0; i < count; i++) {
    const Vec3& a = dirs[i];
    const Vec3& b = dirs[(i + 1) % count];
    float c = Vec3Dot(a, b);
    // Rounding can push the dot of two unit vectors slightly past 1, for which acos returns NaN.
    if (c > 1.0f) c = 1.0f;
    if (c < -1.0f) c = -1.0f;
    const float angle = std::acos(c);
    Vec3 v;
    Vec3Cross(a, b, v);
    // When the point is in line with an edge, the cross product has no usable direction, so the
    // edge adds nothing.
    if (Vec3Length(v) >= 0.0001f) {
      Vec3Normalise(v, v);
      total += Vec3Dot(v, normal) * angle;
      // 6.3 is just above 2 pi, the largest sum a polygon can give. More than that is numerical
      // trouble and counts as no light.
      if (total > 6.3f || total < -6.3f) return 0.0f;
    }
  }
  return total / 6.283185314f;
}

// Works out the unshadowed strength of one light at a point; the caller applies colour and
// occlusion. False means that the light is to be skipped. Go by the result and not by strength,
// which may hold a small value when the last test fails.
bool SampleAttenuation(const Light& light, const Vec3& point, const Vec3& normal, float& strength) {
  strength = 0.0f;
  Vec3 toLight;
  Vec3Sub(light.origin, point, toLight);
  // The light is behind the surface at this point. The negated form also refuses a NaN.
  if (!(Vec3Dot(toLight, normal) >= 0.0f)) return false;
  if (light.type == LIGHT_AREA) {
    // Height of the point over the polygon's plane. One unit of slack behind a one-sided light
    // allows for points lying on the emitting surface.
    const float d = Vec3Dot(point, light.normal) - light.dist;
    if (!(light.flags & LIGHT_TWOSIDED) && d < -1.0f) return false;
    Vec3 p = point;
    // Close to the polygon the directions to its corners swing sharply, so a nearer point is moved
    // out to exactly 8 units: at height 3 it moves 5, at height -0.5 it moves 8.5.
    if (d > -8.0f && d < 8.0f) Vec3AddScaled(point, 8.0f - d, light.normal, p);
    float f = PolygonFormFactor(p, normal, light.winding.get());
    if (f <= 0.0f) {
      if (!(light.flags & LIGHT_TWOSIDED)) return false;
      // A negative factor means the polygon is seen from behind, which counts only for a two-sided
      // light.
      f = -f;
    }
    strength = f * light.areaIntensity;
  } else if (light.type == LIGHT_SPOT) {
    // toLight points from the sample to the light, so the sign is turned to get the distance along
    // the cone's axis. Below zero the point is behind the light.
    const float along = -Vec3Dot(toLight, light.normal);
    if (along < 0.0f) return false;
    const float coneRadius = along * light.radiusByDist;
    Vec3 onAxis, off;
    Vec3AddScaled(light.origin, along, light.normal, onAxis);
    Vec3Sub(point, onAxis, off);
    const float r = Vec3Length(off);
    if (r >= coneRadius) return false;
    // Full strength up to 32 units from the cone's edge, then a linear fade to zero. With a cone
    // radius of 100, a point 68 off the axis gets 1 and one at 84 gets 0.5.
    const float edge = r <= coneRadius - 32.0f ? 1.0f : (coneRadius - r) / 32.0f;
    Vec3 direction;
    float dist = Vec3Normalise(toLight, direction);
    if (dist < 16.0f) dist = 16.0f;
    strength = static_cast<float>(light.photons) / (dist * dist) * Vec3Dot(direction, normal) * edge;
  } else {
    Vec3 direction;
    float dist = Vec3Normalise(toLight, direction);
    // Keeps the inverse square from growing without limit next to the light: the result is at most
    // photons / 256.
    if (dist < 16.0f) dist = 16.0f;
    const float angle = (light.flags & LIGHT_ANGLE) ? Vec3Dot(direction, normal) : 1.0f;
    if (light.flags & LIGHT_LINEAR) {
      // Linear falloff: the angle scales the photons only, and the distance is then subtracted. A
      // larger fade shortens the reach.
      strength = static_cast<float>(light.photons) * angle * LIGHT_LINEAR_SCALE - dist * light.fade;
      if (strength < 0.0f) strength = 0.0f;
    } else {
      strength = static_cast<float>(light.photons) / (dist * dist) * angle;
    }
  }
  // Only fast lights are cut off at the tolerance; the others keep even the faintest contribution.
  if (strength <= LIGHT_FALLOFF_TOLERANCE && (light.flags & LIGHT_FAST)) return false;
  return true;
}

// Gives the sun colour that arrives at the point, or black. The first trace finds where a ray
// towards the sun ends; if that is inside a sky box, a second trace to that spot gives the filter
// for just the stretch up to the sky.
void SunLight(const Vec3& point, TraceWork& work, Vec3& color) {
  color = Vec3();
  if (lightSources.skyBrushes.empty()) return;
  Vec3 end;
  Vec3AddScaled(point, 131072.0f, lightSources.sunDirection, end);
  TraceResult result;
  TraceLine(point, end, result, true, work);
  bool inSky = false;
  for (const SkyBrush& sky : lightSources.skyBrushes) {
    bool inside = true;
    for (int i = 0; i < 3; i++)
      if (result.hit[i] < sky.mins[i] || result.hit[i] > sky.maxs[i]) inside = false;
    if (inside) {
      inSky = true;
      break;
    }
  }
  if (!inSky) return;
  // TraceLine writes into result, so the end point is copied first instead of being passed as part
  // of the structure that is overwritten.
  const Vec3 hit = result.hit;
  TraceLine(point, hit, result, true, work);
  for (int i = 0; i < 3; i++) color[i] = result.filter[i] * lightSources.sunColor[i];
}

// Adds the sun to color, scaled by the cosine between the sun and the normal. Both early returns
// come before the traces, so surfaces turned away from the sun cost nothing more.
void AddSunToSample(const Vec3& point, const Vec3& normal, Vec3& color, TraceWork& work) {
  if (lightSources.skyBrushes.empty()) return;
  const float d = Vec3Dot(lightSources.sunDirection, normal);
  if (!(d > 0.0f)) return;
  Vec3 sun;
  SunLight(point, work, sun);
  Vec3AddScaled(color, d, sun, color);
}

// Puts the light state back for a new run. The sun direction is zero until SetupSky runs, but with
// the sky brushes cleared no sun is added before then.
void ResetLights() {
  FreeLights();
  lightSources.skyBrushes.clear();
  lightSources.sunDirection = Vec3();
  lightSources.sunColor = Vec3(100.0f, 100.0f, 50.0f);
  lightSources.pointLightCount = 0;
  lightSources.areaLightCount = 0;
  lightSources.lightCount = 0;
  lightSources.culledLightCount = 0;
  lightSources.emittingSurfaces = 0;
  lightSources.planeCulled = 0;
  lightSources.envelopeCulled = 0;
  lightSources.boundsCulled = 0;
  lightSources.clusterCulled = 0;
}
