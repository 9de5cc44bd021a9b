// The level file: its lump records, the process-wide tables that hold a level
// in memory, reading and writing the file, and the lump table of -info.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

constexpr int BSP_HEADER_SIZE = 144;
constexpr int BSP_LUMP_COUNT = 17;

enum BspLumpIndex {
  LUMP_ENTITIES = 0,
  LUMP_SHADERS = 1,
  LUMP_PLANES = 2,
  LUMP_NODES = 3,
  LUMP_LEAFS = 4,
  LUMP_LEAFSURFACES = 5,
  LUMP_LEAFBRUSHES = 6,
  LUMP_MODELS = 7,
  LUMP_BRUSHES = 8,
  LUMP_BRUSHSIDES = 9,
  LUMP_DRAWVERTS = 10,
  LUMP_DRAWINDEXES = 11,
  LUMP_FOGS = 12,
  LUMP_DRAWSURFACES = 13,
  LUMP_LIGHTMAPS = 14,
  LUMP_LIGHTGRID = 15,
  LUMP_VISIBILITY = 16,
};

constexpr int MAX_MAP_ENTSTRING = 0x40000;
constexpr int MAX_MAP_SHADERS = 0x400;
constexpr int MAX_MAP_PLANES = 0x20000;
constexpr int MAX_MAP_NODES = 0x20000;
constexpr int MAX_MAP_LEAFS = 0x20000;
constexpr int MAX_MAP_LEAFFACES = 0x20000;
constexpr int MAX_MAP_LEAFBRUSHES = 0x40000;
constexpr int MAX_MAP_MODELS = 0x400;
constexpr int MAX_MAP_BRUSHES = 0x8000;
constexpr int MAX_MAP_BRUSHSIDES = 0x20000;
constexpr int MAX_MAP_DRAW_VERTS = 0x80000;
constexpr int MAX_MAP_DRAW_INDEXES = 0x80000;
constexpr int MAX_MAP_FOGS = 0x100;
constexpr int MAX_MAP_DRAW_SURFS = 0x20000;
constexpr int MAX_MAP_LIGHTING = 0x800000;
constexpr int MAX_MAP_LIGHTGRID = 0x800000;  // bytes; the grid stays below it
constexpr int MAX_MAP_VISIBILITY = 0x200000;

constexpr int INITIAL_DRAW_VERTS = 14169;  // first capacity of the growing drawverts buffer

constexpr int LIGHTMAP_WIDTH = 128;
constexpr int LIGHTMAP_HEIGHT = 128;
constexpr int LIGHTMAP_PAGE_BYTES = LIGHTMAP_WIDTH * LIGHTMAP_HEIGHT * 3;

constexpr int BSP_NAME_LENGTH = 64;

enum SurfaceKind {
  KIND_BAD = 0,
  KIND_PLANAR = 1,
  KIND_PATCH = 2,
  KIND_TRIANGLES = 3,
  KIND_FLARE = 4,
};

struct BspShader {
  char shaderName[BSP_NAME_LENGTH];  // not necessarily NUL-terminated: read with BspName
  int32_t surfaceFlags;
  int32_t contentsFlags;
};

struct BspPlane {
  float normal[3];
  float distance;
};

struct BspNode {
  int32_t planenum;
  int32_t child[2];  // negative: leaf -(child + 1)
  int32_t boundsMin[3];
  int32_t boundsMax[3];
};

struct BspLeaf {
  int32_t cluster;
  int32_t area;
  int32_t boundsMin[3];
  int32_t boundsMax[3];
  int32_t leafSurfaceStart;
  int32_t leafSurfaceCount;
  int32_t leafBrushStart;
  int32_t leafBrushCount;
};

struct BspModel {
  float boundsMin[3];
  float boundsMax[3];
  int32_t surfaceStart;
  int32_t surfaceCount;
  int32_t brushStart;
  int32_t brushCount;
};

struct BspBrush {
  int32_t sideStart;
  int32_t sideCount;
  int32_t shaderIndex;
};

struct BspBrushSide {
  int32_t planenum;
  int32_t shaderIndex;
};

struct BspFog {
  char shaderName[BSP_NAME_LENGTH];  // not necessarily NUL-terminated: read with BspName
  int32_t brushIndex;
  int32_t sideIndex;
};

struct DrawVert {
  float position[3];
  float texCoord[2];
  float lightmapCoord[2];
  float normal[3];
  uint8_t color[4];
};

struct BspDrawSurface {
  int32_t shaderIndex;
  int32_t fogIndex;
  int32_t kind;
  int32_t vertStart;
  int32_t vertCount;
  int32_t indexStart;
  int32_t indexCount;
  int32_t lmIndex;
  int32_t lmLeft;
  int32_t lmTop;
  int32_t lmWidth;  // low 16 bits: width in texels; high 16 bits: sample size (0: default)
  int32_t lmHeight;
  float lmOrigin[3];
  float lmVectors[3][3];
  int32_t patchColumns;
  int32_t patchRows;
};

struct BspLightGridPoint {
  uint8_t ambient[3];
  uint8_t directed[3];
  uint8_t direction[2];
};

static_assert(sizeof(BspShader) == 72);
static_assert(sizeof(BspPlane) == 16);
static_assert(sizeof(BspNode) == 36);
static_assert(sizeof(BspLeaf) == 48);
static_assert(sizeof(BspModel) == 40);
static_assert(sizeof(BspBrush) == 12);
static_assert(sizeof(BspBrushSide) == 8);
static_assert(sizeof(BspFog) == 72);
static_assert(sizeof(DrawVert) == 44);
static_assert(sizeof(BspDrawSurface) == 104);
static_assert(sizeof(BspLightGridPoint) == 8);

// Every lump of the one level held in memory. The fixed tables are arrays of
// their full capacity; drawverts, drawsurfaces, lightmaps and the light grid
// are heap buffers.
struct BspFile {
  int entDataSize;  // bytes, the NUL included
  char entData[MAX_MAP_ENTSTRING + 1];  // one spare byte keeps the text NUL-terminated

  int numShaders;
  BspShader shaders[MAX_MAP_SHADERS];
  int numPlanes;
  BspPlane planes[MAX_MAP_PLANES];
  int numNodes;
  BspNode nodes[MAX_MAP_NODES];
  int numLeafs;
  BspLeaf leafs[MAX_MAP_LEAFS];
  int numLeafSurfaces;
  int32_t leafSurfaces[MAX_MAP_LEAFFACES];
  int numLeafBrushes;
  int32_t leafBrushes[MAX_MAP_LEAFBRUSHES];
  int numModels;
  BspModel models[MAX_MAP_MODELS];
  int numBrushes;
  BspBrush brushes[MAX_MAP_BRUSHES];
  int numBrushSides;
  BspBrushSide brushSides[MAX_MAP_BRUSHSIDES];
  int numDrawIndexes;
  int32_t drawIndexes[MAX_MAP_DRAW_INDEXES];
  int numFogs;
  BspFog fogs[MAX_MAP_FOGS];
  int visDataSize;  // bytes: clusterCount, rowBytes, then the rows
  uint8_t visData[MAX_MAP_VISIBILITY];

  int numDrawVerts;
  int drawVertsCapacity;
  DrawVert* drawVerts;
  int numDrawSurfaces;
  int drawSurfacesCapacity;
  BspDrawSurface* drawSurfaces;
  int lightBytesSize;
  uint8_t* lightBytes;
  int numGridPoints;
  BspLightGridPoint* gridPoints;
};

extern BspFile bsp;

// How a lump's 32-bit words are converted between file and host order. The
// other bytes (names, colours, byte lumps, visibility rows) are kept as read.
enum LumpWordScope {
  WORDS_NONE,         // a byte lump
  WORDS_EACH_RECORD,  // wordCount words from byte firstWordByte of every record
  WORDS_LUMP_START,   // wordCount words from byte firstWordByte of the lump, once, when it holds them
};

// Everything the reader and the writer know about one lump.
struct BspLumpInfo {
  const char* name;
  int recordSize;
  int capacity;           // records of a fixed table, refused above on load; 0: a heap buffer sized by the file
  const char* limitName;  // of the capacity
  LumpWordScope wordScope;
  int firstWordByte;
  int wordCount;
  int BspFile::*count;           // records held (bytes for the byte lumps)
  void* (*records)();            // where they are
  void (*allocate)(int count);   // a heap buffer: replaced with count zeroed records; nullptr: a fixed table
  int readRank;                  // place in the order lumps are copied in on load
  int writeRank;                 // place in the order lumps follow each other in the file
};

// By lump index.
extern const BspLumpInfo BSP_LUMPS[BSP_LUMP_COUNT];
// Lump indexes, by rank.
extern const std::array<int, BSP_LUMP_COUNT> BSP_READ_ORDER;
extern const std::array<int, BSP_LUMP_COUNT> BSP_WRITE_ORDER;

// Calls convert on each 32-bit word of a lump's bytes that the lump's word
// layout names; the reader and the writer pass the host-order swap.
void ConvertLumpWords(int lump, uint8_t* data, int bytes, void (*convert)(uint8_t* word));

// Empties every table and releases the heap buffers.
void ResetBspFile();

void ReadBspFile(const std::string& path);
// The same checks and copies on a file image already in memory; name is used
// in messages.
void LoadBspImage(const std::string& name, const uint8_t* data, size_t length);
void SaveBspFile(const std::string& path);
// The bytes SaveBspFile writes.
std::vector<uint8_t> BuildBspImage();
void PrintBspLumpTable();
// Clusters of the level in memory: its largest leaf cluster + 1, counted in 64
// bits so that no leaf value can overflow it.
int64_t LeafClusterCount();

void IncDrawVerts();
void AllocDrawVerts(int count);
void ResetDrawSurfaces();
void AllocDrawSurfaces(int count);
void SetLightBytes(int size);
void SetGridPoints(int count);
void FreeBspBuffers();

const char* BspLumpName(int lump);

// A name field of a shader or fog record, bounded by its 64 bytes.
inline std::string BspName(const char (&name)[BSP_NAME_LENGTH]) {
  size_t length = 0;
  while (length < BSP_NAME_LENGTH && name[length]) length++;
  return std::string(name, length);
}

// The two halves of lmWidth.
inline int LightmapWidthOf(const BspDrawSurface& surface) { return surface.lmWidth & 0xffff; }
inline int LightmapSampleSizeOf(const BspDrawSurface& surface) {
  return static_cast<int>((static_cast<uint32_t>(surface.lmWidth) >> 16) & 0xffff);
}
inline int32_t PackLightmapWidth(int width, int sampleSize) {
  return static_cast<int32_t>((static_cast<uint32_t>(sampleSize & 0xffff) << 16) | static_cast<uint32_t>(width & 0xffff));
}

// Flat patches keep float bits in drawindexes words; move them without any
// float conversion so every bit pattern survives.
inline int32_t FloatToIndexWord(float value) {
  int32_t word;
  std::memcpy(&word, &value, sizeof(word));
  return word;
}
inline float IndexWordToFloat(int32_t word) {
  float value;
  std::memcpy(&value, &word, sizeof(value));
  return value;
}
