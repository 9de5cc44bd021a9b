// What every primitive read from the map passes through: the parse's
// position (entity, primitive), brush format and counters, the brush checks,
// contents, bevels and link to the entity shared by the brush and terrain
// readers, and old-format texturing. The map parser and the primitive
// readers call it; it calls none of them.
#pragma once

#include "common/mathlib.h"
#include "compile/planes.h"
#include "formats/bspfile.h"  // MAX_MAP_BRUSHSIDES

struct Brush;
struct Entity;

constexpr int MAX_BUILD_SIDES = 300;
// Point coordinates beyond this are refused; within it, brushes outside the
// world box are dropped quietly.
constexpr float MAX_MAP_POINT_COORD = 1048576.0f;

enum BrushFormat {
  BRUSH_FORMAT_UNDECIDED = 0,
  BRUSH_FORMAT_OLD = 1,  // shift / rotate / scale texture parameters
  BRUSH_FORMAT_NEW = 2,  // brushDef with a texture matrix
};

// The working state of one map parse, with the counters printed when it ends:
// read by the readers of brushes, patches and terrain and by the draw surfaces
// (the brush format decides the texturing).
struct MapState {
  MapState();

  int brushFormat = BRUSH_FORMAT_UNDECIDED;
  Brush* scratchBrush = nullptr;  // room for MAX_BUILD_SIDES sides
  int currentEntity = 0;          // index of the entity being parsed
  int currentPrimitive = 0;       // index of the primitive within it

  int numDetailBrushes = 0;
  int numStructuralBrushes = 0;
  int numBoxBevels = 0;
  int numEdgeBevels = 0;
  int numAreaportalBrushes = 0;
  int numPatches = 0;
  int numMapBrushSides = 0;  // parsed brush sides and patch names

  Vec3 mapMins;  // bounds of the world brushes
  Vec3 mapMaxs;
};

extern MapState mapState;

// Releases the windings of a brush's sides, keeping the sides.
void ClearScratchWindings(Brush* brush);

// Old-format texturing.
void TextureAxesForPlane(const Plane& plane, Vec3& sAxis, Vec3& tAxis);
void TextureVectorsFromParams(const Plane& plane, const float shift[2], float rotation, const float scale[2],
                              float textureVectors[2][4]);

// Brush checks and finishing, shared with the terrain builder.
bool CheckBrushPlanes(Brush* brush);
void ClassifyBrushContents(Brush* brush);
// Builds the windings of the scratch brush and, if it is kept, links a copy to
// the current entity. The scratch brush's own windings are released.
void FinishMapBrush(Brush* brush);
void AddBevelSides(Brush* brush);

