// Convex brushes bounded by planes: allocation and copies, side windings and
// bounds, splitting by a plane, volume, filtering into a tree, and writing a
// brush list as a minimal map file.
#pragma once

#include <string>

#include "common/mathlib.h"
#include "common/windings.h"

struct ShaderInfo;
struct Tree;
struct TreeNode;
struct Entity;

struct BrushSide {
  int planenum;  // the side's outward plane
  float textureMatrix[2][3];   // new brush format
  float textureVectors[2][4];  // old brush format: s row, t row, offset last
  Winding* winding;            // owned; none when clipped away
  Winding* visibleHull;        // owned; hull of the parts that reach open leaves
  ShaderInfo* shaderInfo;      // none for a side made by a split
  int contentFlags;
  int surfaceFlags;
  int value;
  int visible;  // the brush has reached a leaf of the tree
  int bevel;
  int culled;  // hidden; makes no surface
};

// One allocation holds the header and exactly maxSides sides; sides points
// just behind the header.
struct Brush {
  Brush* next;
  int entityNum;
  int brushNum;  // index of the primitive within its entity
  ShaderInfo* contentShader;
  float lightmapScale;
  int contentFlags;
  int detail;
  int opaque;
  int outputNumber;
  int portalAreas[2];
  Brush* sourceBrush;  // the map brush this brush or fragment came from
  Vec3 mins, maxs;
  int numsides;
  int maxSides;  // capacity of sides
  BrushSide* sides;
};

Brush* AllocBrush(int sideCount);
// Releases the side windings and hulls, then the brush.
void FreeBrush(Brush* brush);
void FreeBrushList(Brush* first);
int CountBrushList(Brush* first);
// Same capacity, every field copied, side windings duplicated; next is kept.
Brush* CopyBrush(const Brush* brush);

// Bounds from the side windings; false when empty or outside the world box.
bool BoundBrush(Brush* brush);
// Builds every side winding (releasing old ones), then BoundBrush.
bool CreateBrushWindings(Brush* brush);
// Welds points closer than 0.1; false when the winding (or none) is no longer valid.
bool FixWinding(Winding* w);
float WeldCoordinate(float a, float b);
void WeldPoint(const Vec3& a, const Vec3& b, Vec3& out);

bool WindingIsTiny(const Winding* w);
bool WindingIsHuge(const Winding* w);

float BrushVolume(const Brush* brush);
// PlaneSide Front or Back: where the point farthest from the plane lies.
int BrushMostlyOnPlaneSide(const Brush* brush, int planenum);
// Both results start as none; the input is left unchanged.
void SplitBrush(const Brush* brush, int planenum, Brush** front, Brush** back);

// Number of leaves the brush reached; consumes the brush.
int FilterBrushIntoTree(Brush* brush, TreeNode* node);
void FilterStructuralBrushesIntoTree(Entity* entity, Tree* tree);
void FilterDetailBrushesIntoTree(Entity* entity, Tree* tree);

// Writes the brushes as a worldspawn of old-format brushes with three
// integer points a side.
void WriteBrushMap(const std::string& path, Brush* first);
