/*
 * Builds the list of lights in vlight from three sources: entities, draw surfaces whose shaders
 * emit light, and the sky sides of brushes. Each candidate is filled in as a LightSource and
 * handed to AppendLight, which takes ownership and refuses numbers that are not finite. Emitting
 * surfaces go through SubdivideSurfaceLight, which cuts them into pieces and may add a point light
 * in front of each piece. The scales in vlight.settings are multiplied in here, so they must be
 * set before the lights are made.
 */
#include "vlight/lightsources.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/output.h"
#include "formats/bspfile.h"
#include "formats/entities.h"
#include "formats/shaders.h"

namespace {

constexpr float DEFAULT_INTENSITY = 300.0f;
constexpr float DEFAULT_SPOT_RADIUS = 64.0f;
constexpr float DEFAULT_LIGHT_SUBDIVIDE = 999.0f;
constexpr float SURFACE_LIGHT_COLOUR_FACTOR = 3.0f;
constexpr float MAX_LIGHT_PIECE_AREA = 20000000.0f;

bool Finite(const Vec3& v) { return std::isfinite(v[0]) && std::isfinite(v[1]) && std::isfinite(v[2]); }

// A light with a non-finite number would send volumes nowhere; it is dropped.
bool AppendLight(std::unique_ptr<LightSource> light) {
  if (!Finite(light->origin) || !Finite(light->normal) || !Finite(light->colour) || !std::isfinite(light->photons) ||
      !std::isfinite(light->radiusByDistance)) {
    Print("WARNING: a light with a number that is not finite is ignored\n");
    return false;
  }
  vlight.lights.push_back(std::move(light));
  return true;
}

Vec3 KeyVector(const Entity* e, const char* key) {
  float v[3];
  EntityKeyVector(e, key, v);
  return Vec3(v[0], v[1], v[2]);
}

ShaderInfo* ShaderOfSurface(const BspDrawSurface& s) {
  return FindShaderInfo(BspName(bsp.shaders[s.shaderIndex].shaderName).c_str());
}

namespace {

// The shader of each shader index, looked up when a surface first uses it:
// a name lookup for every surface was most of the serial loops below.
class SurfaceShaders {
 public:
  ShaderInfo* Of(const BspDrawSurface& s) {
    const size_t index = static_cast<size_t>(s.shaderIndex);
    // Grows to the highest index met so far; the new slots are null, which marks a shader not yet
    // looked up.
    if (index >= known_.size()) known_.resize(index + 1, nullptr);
    if (!known_[index]) known_[index] = ShaderOfSurface(s);
    return known_[index];
  }

 private:
  std::vector<ShaderInfo*> known_;
};

}  // namespace

Vec3 VertexPosition(int index) {
  const DrawVert& v = bsp.drawVerts[index];
  return Vec3(v.position[0], v.position[1], v.position[2]);
}

}  // namespace

void CreateEntityLights() {
  Print("Creating entity lights...\n");
  int made = 0;
  for (int i = 0; i < entityTable.num_entities; i++) {
    const Entity* e = &entityTable.entities[i];
    // Only the first five characters are compared, so any class name that begins with "light"
    // makes a light.
    if (std::strncmp(EntityKeyValue(e, "classname"), "light", 5) != 0) continue;
    auto light = std::make_unique<LightSource>();
    const double flagValue = std::atof(EntityKeyValue(e, "spawnflags"));
    // Converting a double outside the range of int is undefined in C++, so such a value, an
    // infinity or a NaN counts as no flags.
    const int spawnflags = std::isfinite(flagValue) && std::fabs(flagValue) < 2147483647.0 ? static_cast<int>(flagValue) : 0;
    if (spawnflags & 1) light->distanceFalloff = 1;
    // The higher bit of each pair wins: flags 3 give distanceFalloff 2, and flags 12 give
    // angleFalloff 2.
    if (spawnflags & 2) light->distanceFalloff = 2;
    if (spawnflags & 4) light->angleFalloff = 1;
    if (spawnflags & 8) light->angleFalloff = 2;
    light->distanceScale = EntityKeyFloat(e, "atten_distscale");
    light->angleScale = EntityKeyFloat(e, "atten_anglescale");
    light->origin = KeyVector(e, "origin");
    float intensity = EntityKeyFloat(e, "light");
    // A zero means the key is missing, so a light written with an intensity of 0 also falls
    // through to "_light" and then to 300.
    if (intensity == 0.0f) intensity = EntityKeyFloat(e, "_light");
    if (intensity == 0.0f) intensity = DEFAULT_INTENSITY;
    light->colour = Vec3(1.0f, 1.0f, 1.0f);
    const char* colour = EntityKeyValue(e, "_color");
    if (colour[0]) {
      Vec3 c;
      std::sscanf(colour, "%f %f %f", &c[0], &c[1], &c[2]);
      NormaliseColour(c, light->colour);
    }
    light->photons = intensity * vlight.settings.pointScale;
    light->kind = VL_POINT_LIGHT;
    const char* target = EntityKeyValue(e, "target");
    if (target[0]) {
      const Entity* found = nullptr;
      // The first entity with a matching targetname is taken; later ones of the same name are
      // ignored.
      for (int j = 0; j < entityTable.num_entities && !found; j++)
        if (std::strcmp(EntityKeyValue(&entityTable.entities[j], "targetname"), target) == 0)
          found = &entityTable.entities[j];
      if (found) {
        Vec3 d;
        Vec3Sub(KeyVector(found, "origin"), light->origin, d);
        // The normal is the unit direction from the light to its target, and D the distance
        // between them.
        float D = Vec3Normalise(d, light->normal);
        float radius = EntityKeyFloat(e, "radius");
        if (radius == 0.0f) radius = DEFAULT_SPOT_RADIUS;
        if (D == 0.0f) D = 64.0f;
        // The cone's radius per unit of depth, with 16 units of margin. A radius of 64 and a
        // target 160 away give 80 / 160 = 0.5, so the cone is 50 wide at a depth of 100.
        // LightContribution multiplies this by the depth of the lit point.
        light->radiusByDistance = (radius + 16.0f) / D;
        light->kind = VL_SPOT_LIGHT;
      } else {
        // The light is still kept, as a point light, since its kind was set before the target was
        // looked up.
        Print("WARNING: Light at (%i %i %i) has missing target\n", static_cast<int>(light->origin[0]),
              static_cast<int>(light->origin[1]), static_cast<int>(light->origin[2]));
      }
    }
    if (AppendLight(std::move(light))) made++;
  }
  Print("%7i entity lights\n", made);
}

// Halves a piece at the middle of its bounds along the first axis longer than size, until it fits
// on all three. With a size of 999, a strip 1600 long becomes two of 800. Each piece left becomes
// one surface light at its centre.
void SubdivideSurfaceLight(const ShaderInfo* shader, WindingPtr w, const Vec3& normal, float size, bool backsplash) {
  // Pieces wait on an explicit stack, front before back, as a recursive cut would take them.
  std::vector<WindingPtr> pending;
  pending.push_back(std::move(w));
  while (!pending.empty()) {
    WindingPtr piece = std::move(pending.back());
    pending.pop_back();
    // A cut may leave nothing on one side, which arrives here as a null piece.
    if (!piece) continue;
    Vec3 mins, maxs;
    BoundsOfWinding(piece.get(), mins, maxs);
    bool split = false;
    for (int axis = 0; axis < 3 && !split; axis++) {
      if (!(maxs[axis] - mins[axis] > size)) continue;
      Vec3 planeNormal;
      planeNormal[axis] = 1.0f;
      WindingPtr front, back;
      ClipWinding(piece.get(), planeNormal, (mins[axis] + maxs[axis]) * 0.5f, 0.1f, front, back);
      // The stack is last in, first out, so the back goes in first for the front to be handled
      // first.
      pending.push_back(std::move(back));
      pending.push_back(std::move(front));
      split = true;
    }
    if (split) continue;
    const float area = AreaOfWinding(piece.get());
    // Written as a negated test so that a NaN area is dropped together with empty pieces.
    if (!(area > 0.0f) || area > MAX_LIGHT_PIECE_AREA) continue;
    // The light stores its outline in a fixed array, which a piece with more points would overrun.
    if (piece->numpoints > MAX_POINTS_ON_FIXED_WINDING) continue;
    auto light = std::make_unique<LightSource>();
    light->kind = VL_SURFACE_LIGHT;
    CentreOfWinding(piece.get(), light->origin);
    light->winding.numpoints = piece->numpoints;
    for (int k = 0; k < piece->numpoints; k++) light->winding.points[k] = piece->p[k];
    light->normal = normal;
    light->planeNormal = normal;
    // Has to be taken while origin still lies on the surface; the origin is moved one unit along
    // the normal further down.
    light->planeDist = Vec3Dot(light->origin, normal);
    light->photons = static_cast<float>(shader->surfacelight) * area * vlight.settings.areaScale;
    Vec3Add(light->origin, normal, light->origin);
    // For a surface light LightContribution yields only the form factor, so the brightness travels
    // in the colour. The photons computed above set the strength of the backsplash light.
    Vec3Scale(shader->color, static_cast<float>(shader->surfacelight) * SURFACE_LIGHT_COLOUR_FACTOR *
                                 vlight.settings.areaScale,
              light->colour);
    // A two-sided light also lights points behind its winding, where the form factor comes out
    // negative.
    light->twoSided = (shader->contentsFlags & CONTENTS_FOG) != 0;
    // Copied out because the light is moved away before the backsplash light is made.
    const Vec3 origin = light->origin;
    const float photons = light->photons;
    AppendLight(std::move(light));
    if (backsplash && shader->backsplashScale > 0.0f) {
      auto splash = std::make_unique<LightSource>();
      splash->kind = VL_POINT_LIGHT;
      // The start point is already one unit off the surface, so a range of 24 puts this light 25
      // units from it.
      Vec3AddScaled(origin, shader->backsplashRange, normal, splash->origin);
      splash->colour = shader->color;
      splash->photons = photons * shader->backsplashScale;
      AppendLight(std::move(splash));
    }
  }
}

void CreateSurfaceLights() {
  Print("Creating surface lights...\n");
  int count = 0;
  SurfaceShaders shaders;
  for (int i = 0; i < bsp.numDrawSurfaces; i++) {
    const BspDrawSurface& s = bsp.drawSurfaces[i];
    const ShaderInfo* shader = shaders.Of(s);
    if (shader->surfacelight == 0) continue;
    // Counts emitting surfaces, not lights: one surface may give many pieces, or none if it is
    // skipped below.
    count++;
    const float size = shader->lightsubdivide != 0.0f ? shader->lightsubdivide : DEFAULT_LIGHT_SUBDIVIDE;
    const LitSurface* lit = vlight.litSurfaces[static_cast<size_t>(i)].get();
    // An autosprite turns to face the viewer, so its stored plane says nothing about where it
    // shines; one point light at its centre replaces the pieces.
    if (shader->autosprite) {
      Vec3 centre;
      if (lit && !lit->facets.empty()) {
        const Facet& first = lit->facets[0];
        if (lit->facets.size() != 1 || first.numpoints != 4)
          Print("WARNING: Surface at (%i %i %i) has autosprite shader but isn't a quad\n",
                static_cast<int>(first.points[0][0]), static_cast<int>(first.points[0][1]),
                static_cast<int>(first.points[0][2]));
        for (int k = 0; k < first.numpoints; k++) Vec3Add(centre, first.points[k], centre);
        Vec3Scale(centre, 1.0f / static_cast<float>(first.numpoints), centre);
      } else {
        // A record without facets has no first facet: its vertices decide, as without a record.
        if (s.vertCount != 4) {
          const Vec3 p = s.vertCount > 0 ? VertexPosition(s.vertStart) : Vec3();
          Print("WARNING: Surface at (%i %i %i) has autosprite shader but %i verts\n", static_cast<int>(p[0]),
                static_cast<int>(p[1]), static_cast<int>(p[2]), s.vertCount);
          continue;
        }
        for (int k = 0; k < 4; k++) Vec3Add(centre, VertexPosition(s.vertStart + k), centre);
        Vec3Scale(centre, 0.25f, centre);
      }
      auto light = std::make_unique<LightSource>();
      light->kind = VL_POINT_LIGHT;
      light->origin = centre;
      light->colour = shader->color;
      light->photons = static_cast<float>(shader->surfacelight) * vlight.settings.pointScale;
      AppendLight(std::move(light));
      continue;
    }
    const int sides = shader->cullNone ? 2 : 1;
    for (int side = 0; side < sides; side++) {
      // The normal comes in by value, so turning it for the second side leaves the facet's own
      // normal alone. The winding is flipped with it to keep its point order in step.
      auto make = [&](WindingPtr w, Vec3 normal) {
        if (side == 1) {
          w = FlipWinding(w.get());
          Vec3Negate(normal);
        }
        SubdivideSurfaceLight(shader, std::move(w), normal, size, true);
      };
      if (lit) {
        for (const Facet& facet : lit->facets) make(WindingFromPoints(facet.points, facet.numpoints), facet.normal);
      } else {
        // Fewer than three vertices span no area, and the upper limit bounds the winding made from
        // them.
        if (s.vertCount < 3 || s.vertCount >= MAX_POINTS_ON_WINDING) continue;
        std::vector<Vec3> points(static_cast<size_t>(s.vertCount));
        for (int k = 0; k < s.vertCount; k++) points[static_cast<size_t>(k)] = VertexPosition(s.vertStart + k);
        // Without a lit record there are no facets, so the vertices are taken as one polygon with
        // the third lightmap vector as its normal.
        make(WindingFromPoints(points.data(), s.vertCount),
             Vec3(s.lmVectors[2][0], s.lmVectors[2][1], s.lmVectors[2][2]));
      }
    }
  }
  Print("%7i light emitting surfaces\n", count);
}

void CreateSkyLights() {
  Print("Creating sky lights...\n");
  Vec3 sunColour;
  Vec3 direction;
  // This direction stands if no draw surface has a sky shader. It is negated because the light
  // stores the way its rays travel, not the way to the sun.
  Vec3Normalise(Vec3(0.45f, 0.3f, 0.9f), direction);
  Vec3Negate(direction);
  SurfaceShaders shaders;
  for (int i = 0; i < bsp.numDrawSurfaces; i++) {
    const ShaderInfo* shader = shaders.Of(bsp.drawSurfaces[i]);
    if (shader->surfaceFlags & SURF_SKY) {
      sunColour = shader->sunColor;
      direction = Vec3(-shader->sunDirection[0], -shader->sunDirection[1], -shader->sunDirection[2]);
      // The first sky surface decides the sun for the whole level; other sky shaders do not add
      // one.
      break;
    }
  }
  int count = 0;
  for (int b = 0; b < bsp.numBrushes; b++) {
    const BspBrush& brush = bsp.brushes[b];
    for (int k = 0; k < brush.sideCount; k++) {
      const BspBrushSide& side = bsp.brushSides[brush.sideStart + k];
      if (!(bsp.shaders[side.shaderIndex].surfaceFlags & SURF_SKY)) continue;
      const BspPlane& plane = bsp.planes[side.planenum];
      const Vec3 normal(plane.normal[0], plane.normal[1], plane.normal[2]);
      // Keeps the sides through which the rays leave the brush. With rays going straight down, (0,
      // 0, -1), that is the underside; the top gives -1 and the vertical sides give 0.
      if (!(Vec3Dot(direction, normal) > 0.0f)) continue;
      WindingPtr base = BaseWindingForPlane(Vec3(-normal[0], -normal[1], -normal[2]), -plane.distance);
      FixedWinding w;
      w.numpoints = base->numpoints;
      for (int q = 0; q < base->numpoints; q++) w.points[q] = base->p[q];
      bool gone = false;
      for (int j = 0; j < brush.sideCount && !gone; j++) {
        if (j == k) continue;
        const BspPlane& other = bsp.planes[bsp.brushSides[brush.sideStart + j].planenum];
        // Brush planes face outwards, so each is negated to keep the part of the face inside the
        // brush. A face with nothing left, or lying in another side's plane, gives no light.
        const PlaneSide result = VL_ChopWinding(
            w, Vec3(-other.normal[0], -other.normal[1], -other.normal[2]), -other.distance, 0.1f);
        gone = result == PlaneSide::Back || result == PlaneSide::On;
      }
      if (gone) continue;
      auto light = std::make_unique<LightSource>();
      light->kind = VL_SKY_LIGHT;
      light->colour = sunColour;
      light->normal = direction;
      light->planeNormal = normal;
      light->planeDist = plane.distance;
      // LightContribution leaves both distance and photons out of this falloff, which is why the
      // photons can be 0.
      light->distanceFalloff = 2;
      light->photons = 0.0f;
      light->winding = w;
      if (AppendLight(std::move(light))) count++;
    }
  }
  Print("%7i light emitting sky surfaces\n", count);
}
