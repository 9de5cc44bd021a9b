/*
 * Turns map text into the entity table, with each entity's brushes and patches attached.
 * LoadMapFile and LoadMapText open a script, then ParseMapEntity runs until the tokens end,
 * handing each primitive to the brush, patch or terrain parser. Brushes are built in one reused
 * scratch brush and finished from there. After its closing brace an entity gets its lightmap scale
 * and its origin shift, and may then be dropped or merged into entity 0. The shared mapState holds
 * the current entity and primitive numbers, the brush format and the counters.
 */
#include "compile/map.h"

#include <cerrno>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/files.h"
#include "common/mathlib.h"
#include "common/windings.h"
#include "compile/brushes.h"
#include "compile/patches.h"
#include "compile/planes.h"
#include "compile/primitives.h"
#include "compile/terrain.h"
#include "formats/entities.h"
#include "formats/shaders.h"
#include "formats/tokenizer.h"
#include "base/output.h"
#include "base/settings.h"

namespace {

// The entity table (zero-filled before any constructor runs) can release the
// brushes and patches this module attaches from the start.
struct PrimitiveReleaseInstaller {
  // Runs during static initialisation, so the release function is registered without a prior call
  // to ResetMap.
  PrimitiveReleaseInstaller() { SetEntityPrimitiveRelease(FreeEntityPrimitives); }
} primitiveReleaseInstaller;


[[noreturn]] void RefuseBrushNumber(const std::string& what) {
  FeedbackSelect(what.c_str(), mapState.currentEntity, mapState.currentPrimitive, true);
  Error("%s", what.c_str());  // not reached: an error select ends the run
}

// Numbers of a primitive: finite, and points within the range the compiler's
// float arithmetic can carry.
void CheckFinite(const float* values, int count) {
  for (int i = 0; i < count; i++) {
    if (!std::isfinite(values[i])) RefuseBrushNumber("non-finite number in the map");
  }
}

// Finiteness is checked first because a NaN would pass the range comparison below.
void CheckPointCoordinates(const float* point) {
  CheckFinite(point, 3);
  for (int i = 0; i < 3; i++) {
    if (fabsf(point[i]) > MAX_MAP_POINT_COORD)
      RefuseBrushNumber(FormatString("point coordinate %.0f beyond +-1048576", point[i]));
  }
}

// Reads the current token as an integer like atoi (leading digits, 0 when
// none) but refuses values outside [low, high] instead of overflowing.
long long ReadMapInteger(long long low, long long high) {
  // strtoll sets errno on overflow but does not clear it on success, so an old ERANGE would
  // otherwise refuse a good number.
  errno = 0;
  char* end = nullptr;
  // Parsing stops at the first character that is not a digit, so "12.7" yields 12, and a token
  // without digits yields 0.
  long long value = strtoll(tokenizer.token, &end, 10);
  if (errno == ERANGE || value < low || value > high)
    RefuseBrushNumber(FormatString("integer %s out of range", tokenizer.token));
  return value;
}

// The current token as a float like atof, refusing what a float cannot hold.
float ReadMapFloat() {
  double value = atof(tokenizer.token);
  // The value is tested as a double: 1e39 is finite there but beyond FLT_MAX, and must be refused
  // before the narrowing cast.
  if (!std::isfinite(value) || fabs(value) > FLT_MAX) RefuseBrushNumber("non-finite number in the map");
  return static_cast<float>(value);
}

void CountMapBrushSide() {
  if (mapState.numMapBrushSides >= MAX_MAP_BRUSHSIDES) Error("MAX_MAP_BRUSHSIDES");
  mapState.numMapBrushSides++;
}

// Fills the scratch brush with one side per line of the primitive. Both formats give three plane
// points and a texture name; the old one adds shift, rotation and scale after the name, the new
// one puts a 2 x 3 matrix before it. The closing braces are consumed here too.
void ParseBrushSides() {
  Brush* brush = mapState.scratchBrush;
  // The scratch brush still holds the previous brush's windings, which are cleared before its side
  // count is reset.
  ClearScratchWindings(brush);
  brush->numsides = 0;
  brush->detail = 0;
  const bool newFormat = mapState.brushFormat == BRUSH_FORMAT_NEW;
  if (newFormat) MatchToken("{");

  for (;;) {
    if (!NextToken(true)) break;
    if (strcmp(tokenizer.token, "}") == 0) break;
    if (newFormat) {
      // Skips whatever stands before the next side's first point.
      bool exhausted = false;
      while (strcmp(tokenizer.token, "(") != 0) {
        NextToken(false);
        if (!NextToken(true)) {
          exhausted = true;
          break;
        }
      }
      if (exhausted) break;
    }
    // The token just examined opens the first point, and ReadRealList expects to read that
    // parenthesis itself.
    PushBackToken();

    // Checked before the side is taken, since the array is not grown here.
    if (brush->numsides >= MAX_BUILD_SIDES || brush->numsides >= brush->maxSides)
      FeedbackSelect("MAX_BUILD_SIDES", mapState.currentEntity, mapState.currentPrimitive, true);
    BrushSide* side = &brush->sides[brush->numsides++];
    // The slot may hold a side of an earlier brush; fields not set below must start at zero.
    memset(static_cast<void*>(side), 0, sizeof(*side));

    Vec3 points[3];
    for (int i = 0; i < 3; i++) {
      ReadRealList(3, points[i].v);
      CheckPointCoordinates(points[i].v);
    }
    if (newFormat) {
      ReadRealGrid(2, 3, &side->textureMatrix[0][0]);
      CheckFinite(&side->textureMatrix[0][0], 6);
    }

    NextToken(false);
    // Copied because the tokenizer's buffer is overwritten by the tokens read before the shader
    // lookup.
    std::string textureName = tokenizer.token;
    CountMapBrushSide();

    float shift[2] = {0.0f, 0.0f};
    float rotation = 0.0f;
    float scale[2] = {0.0f, 0.0f};
    if (!newFormat) {
      NextToken(false);
      shift[0] = static_cast<float>(ReadMapInteger(INT_MIN, INT_MAX));
      NextToken(false);
      shift[1] = static_cast<float>(ReadMapInteger(INT_MIN, INT_MAX));
      NextToken(false);
      rotation = static_cast<float>(ReadMapInteger(INT_MIN, INT_MAX));
      NextToken(false);
      scale[0] = ReadMapFloat();
      NextToken(false);
      scale[1] = ReadMapFloat();
    }

    ShaderInfo* si = FindShaderInfo(FormatString("Textures/%s", textureName.c_str()).c_str());
    // The flags start as the shader's; the map line can add the detail bit below.
    side->shaderInfo = si;
    side->surfaceFlags = si->surfaceFlags;
    side->value = si->value;
    side->contentFlags = si->contentsFlags;

    // Three optional numbers may end the line. Just the CONTENTS_DETAIL bit of the first is used;
    // the other two are read to move past them.
    if (TokenOnLine()) {
      NextToken(false);
      // Flags are bit sets and may be written unsigned.
      long long flags = ReadMapInteger(INT_MIN, UINT_MAX);
      if (static_cast<unsigned>(flags) & CONTENTS_DETAIL) side->contentFlags |= CONTENTS_DETAIL;
      NextToken(false);
      NextToken(false);
    }

    side->planenum = PlaneFromThreePoints(points[0], points[1], points[2]);
    // A side without a plane is removed as degenerate; it has no texture axes.
    if (!newFormat && side->planenum != -1)
      TextureVectorsFromParams(PlaneAt(side->planenum), shift, rotation, scale, side->textureVectors);
  }

  if (newFormat) {
    // The loop has already consumed one brace. It goes back so that both the inner brace of the
    // new format and the primitive's own are matched; in the old format the loop's brace is the
    // primitive's.
    PushBackToken();
    MatchToken("}");
    MatchToken("}");
  }
}

// Parses one brush and keeps it unless its planes fail the check or a setting excludes it. An
// early return needs no cleanup, because the scratch brush is simply refilled by the next call.
void ParseMapBrush() {
  ParseBrushSides();
  Brush* brush = mapState.scratchBrush;
  brush->portalAreas[0] = -1;
  brush->portalAreas[1] = -1;
  // Recorded before the checks so that messages about this brush can name its place in the map.
  brush->entityNum = mapState.currentEntity;
  brush->brushNum = mapState.currentPrimitive;
  if (!CheckBrushPlanes(brush)) return;
  // The two setting filters below read the brush's detail and content flags, so they come after
  // this call.
  ClassifyBrushContents(brush);
  if (settings.nodetail && brush->detail) return;
  if (settings.nowater && (brush->contentFlags & (CONTENTS_WATER | CONTENTS_SLIME | CONTENTS_LAVA))) return;
  FinishMapBrush(brush);
}

// The counters printed at the end of a parse.
void ResetMapCounters() {
  mapState.numDetailBrushes = 0;
  mapState.numStructuralBrushes = 0;
  mapState.numBoxBevels = 0;
  mapState.numEdgeBevels = 0;
  mapState.numAreaportalBrushes = 0;
  mapState.numPatches = 0;
  mapState.numMapBrushSides = 0;
}

}  // namespace

void ResetMap() {
  SetEntityPrimitiveRelease(FreeEntityPrimitives);
  ResetPlanes();
  mapState.brushFormat = BRUSH_FORMAT_UNDECIDED;
  // LoadOpenMapScript allocates a new scratch brush when it finds this pointer null.
  if (mapState.scratchBrush) {
    ClearScratchWindings(mapState.scratchBrush);
    FreeBrush(mapState.scratchBrush);
    mapState.scratchBrush = nullptr;
  }
  mapState.currentEntity = 0;
  mapState.currentPrimitive = 0;
  ResetMapCounters();
  ResetBounds(mapState.mapMins, mapState.mapMaxs);
}

void FreeEntityPrimitives(Entity* entity) {
  // The pointers are cleared after each release so that the record can be reused without reaching
  // freed lists.
  FreeBrushList(entity->brushes);
  entity->brushes = nullptr;
  FreePatchList(entity->patches);
  entity->patches = nullptr;
}

// Moves the entity's geometry into coordinates relative to its origin. Planes shift by their
// distance: the plane x = 100 with an origin at x = 64 becomes x = 36. Patches shift by
// subtracting the origin from each control point.
void ShiftEntityByOrigin(Entity* entity) {
  Vec3 origin(entity->origin[0], entity->origin[1], entity->origin[2]);
  for (Brush* b = entity->brushes; b; b = b->next) {
    for (int i = 0; i < b->numsides; i++) {
      const Plane plane = PlaneAt(b->sides[i].planenum);
      b->sides[i].planenum = LookupPlane(plane.normal, plane.dist - Vec3Dot(plane.normal, origin));
    }
    // The windings were cut from the old planes and must be rebuilt once all sides have their new
    // ones.
    CreateBrushWindings(b);
  }
  for (Patch* p = entity->patches; p; p = p->next) {
    int count = p->mesh.width * p->mesh.height;
    for (int i = 0; i < count; i++) {
      for (int j = 0; j < 3; j++) p->mesh.verts[i].position[j] -= origin[j];
    }
  }
}

// Moves both lists to the front of the world's. Brushes go one at a time and end up reversed:
// group A, B before world W gives B, A, W. Patches are spliced as a whole and keep their order.
void MergeGroupIntoWorld(Entity* entity) {
  Entity* world = &entityTable.entities[0];
  if (entity == world) return;
  Brush* next;
  for (Brush* b = entity->brushes; b; b = next) {
    // Read first, because the next statement redirects b->next into the world's list.
    next = b->next;
    b->next = world->brushes;
    world->brushes = b;
  }
  // The world owns these brushes now; leaving them here would let a later reset of this record
  // free them.
  entity->brushes = nullptr;
  if (entity->patches) {
    Patch* tail = entity->patches;
    while (tail->next) tail = tail->next;
    tail->next = world->patches;
    world->patches = entity->patches;
    entity->patches = nullptr;
  }
}

// Reads one entity and returns false once no tokens are left. The caller repeats it until then, so
// an entity that is dropped or merged still returns true.
bool ParseMapEntity() {
  if (!NextToken(true)) return false;
  if (strcmp(tokenizer.token, "{") != 0) {
    float last[3] = {0.0f, 0.0f, 0.0f};
    if (entityTable.num_entities > 0) {
      const Entity& e = entityTable.entities[entityTable.num_entities - 1];
      for (int i = 0; i < 3; i++) last[i] = e.origin[i];
    }
    Error("ParseEntity: { not found, found %s on line %d - last entity was at: <%4.2f, %4.2f, %4.2f>...",
          tokenizer.token, tokenizer.line, last[0], last[1], last[2]);
  }
  if (entityTable.num_entities >= MAX_MAP_ENTITIES) Error("num_entities == MAX_MAP_ENTITIES");
  // The index the new record will get; the parsers use it to find the entity and to report errors.
  mapState.currentEntity = entityTable.num_entities;
  Entity* entity = NewEntity();
  mapState.currentPrimitive = 0;

  for (;;) {
    if (!NextToken(true)) Error("ParseEntity: EOF without closing brace");
    if (strcmp(tokenizer.token, "}") == 0) break;
    if (strcmp(tokenizer.token, "{") != 0) {
      EntityPair* pair = ParseEpar();
      // Pairs are linked at the front, so the list runs from the last key in the text to the
      // first.
      pair->next = entity->pairs;
      entity->pairs = pair;
      continue;
    }
    if (!NextToken(true)) break;
    if (strcmp(tokenizer.token, "patchDef2") == 0) {
      mapState.numPatches++;
      ParsePatch();
    } else if (strcmp(tokenizer.token, "terrainDef") == 0) {
      ParseTerrain(entity);
    } else if (strcmp(tokenizer.token, "brushDef") == 0) {
      // The first brush decides the format for the whole map, and a brush of the other kind is
      // then fatal.
      if (mapState.brushFormat == BRUSH_FORMAT_OLD) Error("Old brush format not allowed in new brush format map");
      mapState.brushFormat = BRUSH_FORMAT_NEW;
      ParseMapBrush();
    } else {
      if (mapState.brushFormat == BRUSH_FORMAT_NEW) Error("New brush format not allowed in old brush format map");
      mapState.brushFormat = BRUSH_FORMAT_OLD;
      // An old-format brush has no keyword, so this token already belongs to its first side.
      PushBackToken();
      ParseMapBrush();
    }
    // Advances for patches, terrain and discarded brushes too, so numbers in messages follow the
    // order of primitives in the map.
    mapState.currentPrimitive++;
  }

  if (EntityKeyValue(entity, "lightmapscale")[0] || EntityKeyValue(entity, "_lightmapscale")[0]) {
    float scale = EntityKeyFloat(entity, "lightmapscale");
    // The plain key takes precedence; the underscored one is used when the first is absent, zero
    // or negative.
    if (!(scale > 0.0f)) scale = EntityKeyFloat(entity, "_lightmapscale");
    if (!std::isfinite(scale))
      Error("Entity %d (%s) has a non-finite lightmap scale", mapState.currentEntity + 1,
            EntityKeyValue(entity, "classname"));
    if (scale > 0.0f) {
      Print("Entity %d (%s) has lightmap scale of %.3f\n", mapState.currentEntity + 1,
            EntityKeyValue(entity, "classname"), scale);
      // Applied before any merge, since afterwards a group's primitives can no longer be told
      // apart from the world's.
      for (Brush* b = entity->brushes; b; b = b->next) b->lightmapScale = scale;
      for (Patch* p = entity->patches; p; p = p->next) p->lightmapScale = scale;
    }
  }

  // Read after the closing brace because keys and primitives can come in any order.
  EntityKeyVector(entity, "origin", entity->origin);
  for (int i = 0; i < 3; i++) {
    if (!std::isfinite(entity->origin[i]) || fabsf(entity->origin[i]) > MAX_MAP_POINT_COORD)
      Error("Entity %i: origin \"%s\" is not a finite point within +-1048576", mapState.currentEntity,
            EntityKeyValue(entity, "origin"));
  }
  if (entity->origin[0] != 0.0f || entity->origin[1] != 0.0f || entity->origin[2] != 0.0f)
    ShiftEntityByOrigin(entity);
  FinishEntityTerrain(entity);

  const char* classname = EntityKeyValue(entity, "classname");
  if (strcmp(classname, "group_info") == 0) {
    FreeEntityPrimitives(entity);
    // Gives the slot back: the next entity parsed takes the same index.
    entityTable.num_entities--;
  } else if (strcmp(classname, "func_group") == 0 && mapState.currentEntity != 0) {
    // A group in the first slot is the world itself: merging it into itself
    // would lose its brushes, so it stays as the world.
    if (strcmp(EntityKeyValue(entity, "terrain"), "1") == 0) SetTerrainTextures(entity);
    // Must follow SetTerrainTextures, which is given the group while its brushes are still
    // attached to it.
    MergeGroupIntoWorld(entity);
    entityTable.num_entities--;
  }
  return true;
}

namespace {

// Everything after the script is open: the parse, the bounds, the counters
// and the debug maps.
void LoadOpenMapScript() {
  entityTable.num_entities = 0;
  mapState.brushFormat = BRUSH_FORMAT_UNDECIDED;
  ResetMapCounters();
  // Allocated once with room for MAX_BUILD_SIDES and kept for later loads until ResetMap frees it.
  if (!mapState.scratchBrush) mapState.scratchBrush = AllocBrush(MAX_BUILD_SIDES);

  while (ParseMapEntity()) {
  }

  Brush* world = entityTable.num_entities > 0 ? entityTable.entities[0].brushes : nullptr;
  // Computed after the whole parse so that merged groups count. Just the world's brushes are
  // included, not its patches or other entities.
  ResetBounds(mapState.mapMins, mapState.mapMaxs);
  for (Brush* b = world; b; b = b->next) {
    ExtendBounds(b->mins, mapState.mapMins, mapState.mapMaxs);
    ExtendBounds(b->maxs, mapState.mapMins, mapState.mapMaxs);
  }

  PrintVerbose("%5i total world brushes\n", CountBrushList(world));
  PrintVerbose("%5i detail brushes\n", mapState.numDetailBrushes);
  PrintVerbose("%5i patches\n", mapState.numPatches);
  PrintVerbose("%5i boxbevels\n", mapState.numBoxBevels);
  PrintVerbose("%5i edgebevels\n", mapState.numEdgeBevels);
  PrintVerbose("%5i entities\n", entityTable.num_entities);
  PrintVerbose("%5i planes\n", planeTable.count);
  Print("%5i areaportals\n", mapState.numAreaportalBrushes);
  Print("Size: %5.0f,%5.0f,%5.0f to %5.0f,%5.0f,%5.0f\n", mapState.mapMins[0], mapState.mapMins[1],
        mapState.mapMins[2], mapState.mapMaxs[0], mapState.mapMaxs[1], mapState.mapMaxs[2]);

  if (settings.fakemap) WriteBrushMap("fakemap.map", world);
  // Comes last, because WriteExpandedMap alters the planes and does not return.
  if (settings.expand) WriteExpandedMap();
}

}  // namespace

void LoadMapFile(const std::string& path) {
  PrintVerbose("--- LoadMapFile ---\n");
  Print("Loading map file %s\n", path.c_str());
  // A missing map is fatal here rather than an empty script.
  FILE* f = OpenReadOrDie(path);
  fclose(f);
  OpenScriptFile(path, -1);
  LoadOpenMapScript();
}

void LoadMapText(const char* text, int length) {
  OpenScriptText(text, length);
  LoadOpenMapScript();
}

// Pushes each world plane outward by the reach of a box of half-size 16 along its normal. An axial
// plane moves 16 units; one with normal (0.6, 0, 0.8) moves 16 * 1.4 = 22.4.
void WriteExpandedMap() {
  Brush* world = entityTable.num_entities > 0 ? entityTable.entities[0].brushes : nullptr;
  for (Brush* b = world; b; b = b->next) {
    for (int i = 0; i < b->numsides; i++) {
      const Plane plane = PlaneAt(b->sides[i].planenum);
      float push = 16.0f * (fabsf(plane.normal[0]) + fabsf(plane.normal[1]) + fabsf(plane.normal[2]));
      b->sides[i].planenum = LookupPlane(plane.normal, plane.dist + push);
    }
  }
  WriteBrushMap("expanded.map", world);
  // The world's sides now refer to the moved planes, so the compile cannot continue with them.
  Error("Can't proceed after expanding brushes");
}
