// Shader scripts: the shader lists and scripts of the game read into one table
// of ShaderInfo records (surface and content bits, light settings, editor and
// light images with their colour), and the lookup by shader name.
#pragma once

#include <cstdint>

#include "common/mathlib.h"

// One record per distinct shader name.
constexpr int MAX_SURFACE_INFO = 4096;
constexpr int MAX_SHADER_FILES = 128;       // distinct names in the shader lists
constexpr int MAX_CUST_SURFACEPARMS = 48;   // rows of "scripts/custinfoparms.txt"
constexpr int MAX_SHADER_FIELD = 64;        // the fixed text fields, NUL included

constexpr int CONTENTS_SOLID = 0x1;
constexpr int CONTENTS_LIGHTGRID = 0x4;
constexpr int CONTENTS_LAVA = 0x8;
constexpr int CONTENTS_SLIME = 0x10;
constexpr int CONTENTS_WATER = 0x20;
constexpr int CONTENTS_FOG = 0x40;
constexpr int CONTENTS_LADDER = 0x80;
constexpr int CONTENTS_AI_NOSIGHT = 0x1000;
constexpr int CONTENTS_CLIPSHOT = 0x2000;
constexpr int CONTENTS_AREAPORTAL = 0x8000;
constexpr int CONTENTS_PLAYERCLIP = 0x10000;
constexpr int CONTENTS_MONSTERCLIP = 0x20000;
constexpr int CONTENTS_SHOTCLIP = 0x40000;
constexpr int CONTENTS_CLUSTERPORTAL = 0x100000;
constexpr int CONTENTS_DONOTENTER = 0x200000;
constexpr int CONTENTS_BOTCLIP = 0x400000;
constexpr int CONTENTS_ORIGIN = 0x1000000;
constexpr int CONTENTS_DETAIL = 0x8000000;
constexpr int CONTENTS_STRUCTURAL = 0x10000000;
constexpr int CONTENTS_TRANSLUCENT = 0x20000000;
constexpr int CONTENTS_NODROP = static_cast<int>(0x80000000u);

constexpr int SURF_NODAMAGE = 0x1;
constexpr int SURF_SLICK = 0x2;
constexpr int SURF_SKY = 0x4;
constexpr int SURF_NOIMPACT = 0x10;
constexpr int SURF_NOMARKS = 0x20;
constexpr int SURF_FLESH = 0x40;
constexpr int SURF_NODRAW = 0x80;
constexpr int SURF_NOLIGHTMAP = 0x400;
constexpr int SURF_POINTLIGHT = 0x800;
constexpr int SURF_METALSTEPS = 0x1000;
constexpr int SURF_NOSTEPS = 0x2000;
constexpr int SURF_NONSOLID = 0x4000;
constexpr int SURF_LIGHTFILTER = 0x8000;
constexpr int SURF_ALPHASHADOW = 0x10000;
constexpr int SURF_NODLIGHT = 0x20000;
constexpr int SURF_DUST = 0x40000;

struct ShaderInfo {
  char shaderName[MAX_SHADER_FIELD] = {};
  int surfaceFlags = 0;
  int contentsFlags = CONTENTS_SOLID;
  int surfacelight = 0;
  char backshader[MAX_SHADER_FIELD] = {};
  char flare[MAX_SHADER_FIELD] = {};
  float tesssize = 0.0f;
  float backsplashScale = 0.05f;
  float backsplashRange = 24.0f;
  float lightsubdivide = 0.0f;
  int lightmapsamplesize = 0;
  float bounce = 1.0f;
  int nofast = 0;
  int hasStages = 0;
  int globaltexture = 0;
  int cullNone = 0;
  int autosprite = 0;
  int polygonoffset = 0;
  int tracelight = 0;
  int vlight = 0;
  int patchshadows = 0;
  int vertexshadows = 1;
  int novertexshadows = 0;
  int forcesunlight = 0;
  int notjunc = 0;
  float vertexscale = 1.0f;
  char editorimage[MAX_SHADER_FIELD] = {};
  char lightimage[MAX_SHADER_FIELD] = {};
  Vec3 color;
  Vec3 averageColor;
  int imageWidth = 0;  // 0: the images are not loaded yet
  int imageHeight = 0;
  uint8_t* imagePixels = nullptr;  // RGBA, owned by the table
  Vec3 sunColor;
  Vec3 sunDirection;
  // The value brush sides copy; no script keyword sets it.
  int value = 0;
  // Set by "brask_lightrgb": the image loading keeps that colour.
  bool explicitColor = false;
};

// One row of the surface parameter table.
struct SurfaceParm {
  const char* name;
  bool clearSolid;
  int surfaceFlags;
  int contents;
};
constexpr int NUM_SURFACE_PARMS = 56;
extern const SurfaceParm surfaceParms[NUM_SURFACE_PARMS];

// Reads "scripts/custinfoparms.txt" (when settings.custinfoparms is set),
// every "scripts/shaderlist.txt" of the game and the scripts they name, into
// the shader table. Called once on the main thread before any lookup.
void ReadShaderScripts();

// The record for a shader name (extension removed, case ignored, the first
// of equal names wins), with its images loaded; a default record is created
// for a name no script defines. Never null. Safe to call from worker threads:
// existing records are found without a lock, creation and the first image
// load are serialized. Records stay at their address until ResetShaders.
ShaderInfo* FindShaderInfo(const char* name);

// The table in creation order, for listings and tests.
int NumShaderInfos();
ShaderInfo* ShaderInfoAt(int index);
// The custom surface parameters read from "scripts/custinfoparms.txt".
int NumCustomSurfaceParms();
const SurfaceParm& CustomSurfaceParm(int index);

// Drops every record, its image and the custom parameters, so a test starts clean.
void ResetShaders();
