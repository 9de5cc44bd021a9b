#include "formats/bspfile.h"

#include <cstdlib>
#include <cstring>

#include "common/files.h"
#include "formats/entities.h"
#include "base/output.h"
#include "base/settings.h"

BspFile bsp;

namespace {

struct LumpInfo {
  const char* name;
  int recordSize;
  int capacity;          // records; 0: a heap table sized by the file
  const char* limitName;
};

// By lump index.
constexpr LumpInfo LUMPS[BSP_LUMP_COUNT] = {
    {"entities", 1, MAX_MAP_ENTSTRING, "MAX_MAP_ENTSTRING"},
    {"shaders", sizeof(BspShader), MAX_MAP_SHADERS, "MAX_MAP_SHADERS"},
    {"planes", sizeof(BspPlane), MAX_MAP_PLANES, "MAX_MAP_PLANES"},
    {"nodes", sizeof(BspNode), MAX_MAP_NODES, "MAX_MAP_NODES"},
    {"leafs", sizeof(BspLeaf), MAX_MAP_LEAFS, "MAX_MAP_LEAFS"},
    {"leafsurfaces", 4, MAX_MAP_LEAFFACES, "MAX_MAP_LEAFFACES"},
    {"leafbrushes", 4, MAX_MAP_LEAFBRUSHES, "MAX_MAP_LEAFBRUSHES"},
    {"models", sizeof(BspModel), MAX_MAP_MODELS, "MAX_MAP_MODELS"},
    {"brushes", sizeof(BspBrush), MAX_MAP_BRUSHES, "MAX_MAP_BRUSHES"},
    {"brushsides", sizeof(BspBrushSide), MAX_MAP_BRUSHSIDES, "MAX_MAP_BRUSHSIDES"},
    {"drawverts", sizeof(DrawVert), 0, nullptr},
    {"drawindexes", 4, MAX_MAP_DRAW_INDEXES, "MAX_MAP_DRAW_INDEXES"},
    {"fogs", sizeof(BspFog), MAX_MAP_FOGS, "MAX_MAP_FOGS"},
    {"drawsurfaces", sizeof(BspDrawSurface), 0, nullptr},
    {"lightmaps", 1, 0, nullptr},
    {"lightgrid", sizeof(BspLightGridPoint), 0, nullptr},
    {"visibility", 1, MAX_MAP_VISIBILITY, "MAX_MAP_VISIBILITY"},
};

constexpr int WRITE_ORDER[BSP_LUMP_COUNT] = {1, 2, 4, 3, 8, 9, 5, 6, 7, 10, 13, 16, 14, 15, 0, 12, 11};

int32_t ReadWord(const uint8_t* p) {
  int32_t word;
  std::memcpy(&word, p, 4);
  return LittleEndianLong(word);
}

void WriteWord(uint8_t* p, int32_t word) {
  word = LittleEndianLong(word);
  std::memcpy(p, &word, 4);
}

// Converts the leading 32-bit words of each record in place. Floats are moved
// as integers, so no bit pattern is altered on the way.
void SwapWords(void* records, int count, int recordSize, int wordsPerRecord) {
  uint8_t* base = static_cast<uint8_t*>(records);
  for (int r = 0; r < count; r++) {
    uint8_t* record = base + static_cast<size_t>(r) * static_cast<size_t>(recordSize);
    for (int w = 0; w < wordsPerRecord; w++) WriteWord(record + 4 * w, ReadWord(record + 4 * w));
  }
}

// Converts every 32-bit field between file and host order; names, colours,
// the byte lumps and the visibility rows stay as they are.
void SwapBspFile() {
  for (int i = 0; i < bsp.numShaders; i++) SwapWords(&bsp.shaders[i].surfaceFlags, 1, 8, 2);
  SwapWords(bsp.planes, bsp.numPlanes, sizeof(BspPlane), 4);
  SwapWords(bsp.nodes, bsp.numNodes, sizeof(BspNode), 9);
  SwapWords(bsp.leafs, bsp.numLeafs, sizeof(BspLeaf), 12);
  SwapWords(bsp.leafSurfaces, bsp.numLeafSurfaces, 4, 1);
  SwapWords(bsp.leafBrushes, bsp.numLeafBrushes, 4, 1);
  SwapWords(bsp.models, bsp.numModels, sizeof(BspModel), 10);
  SwapWords(bsp.brushes, bsp.numBrushes, sizeof(BspBrush), 3);
  SwapWords(bsp.brushSides, bsp.numBrushSides, sizeof(BspBrushSide), 2);
  SwapWords(bsp.drawVerts, bsp.numDrawVerts, sizeof(DrawVert), 10);
  SwapWords(bsp.drawIndexes, bsp.numDrawIndexes, 4, 1);
  for (int i = 0; i < bsp.numFogs; i++) SwapWords(&bsp.fogs[i].brushIndex, 1, 8, 2);
  SwapWords(bsp.drawSurfaces, bsp.numDrawSurfaces, sizeof(BspDrawSurface), 26);
  if (bsp.visDataSize >= 8) SwapWords(bsp.visData, 2, 4, 1);
}

void* ZeroedBuffer(size_t bytes, const char* label) {
  void* buffer = safe_malloc(bytes, label);
  std::memset(buffer, 0, bytes);
  return buffer;
}

struct LumpSlice {
  int offset;
  int length;
};

// Where each lump's bytes go in memory and how many there are.
struct LumpTarget {
  void* data;
  int bytes;
};

LumpTarget TargetOf(int lump) {
  switch (lump) {
    case LUMP_ENTITIES: return {bsp.entData, bsp.entDataSize};
    case LUMP_SHADERS: return {bsp.shaders, bsp.numShaders * int(sizeof(BspShader))};
    case LUMP_PLANES: return {bsp.planes, bsp.numPlanes * int(sizeof(BspPlane))};
    case LUMP_NODES: return {bsp.nodes, bsp.numNodes * int(sizeof(BspNode))};
    case LUMP_LEAFS: return {bsp.leafs, bsp.numLeafs * int(sizeof(BspLeaf))};
    case LUMP_LEAFSURFACES: return {bsp.leafSurfaces, bsp.numLeafSurfaces * 4};
    case LUMP_LEAFBRUSHES: return {bsp.leafBrushes, bsp.numLeafBrushes * 4};
    case LUMP_MODELS: return {bsp.models, bsp.numModels * int(sizeof(BspModel))};
    case LUMP_BRUSHES: return {bsp.brushes, bsp.numBrushes * int(sizeof(BspBrush))};
    case LUMP_BRUSHSIDES: return {bsp.brushSides, bsp.numBrushSides * int(sizeof(BspBrushSide))};
    case LUMP_DRAWVERTS: return {bsp.drawVerts, bsp.numDrawVerts * int(sizeof(DrawVert))};
    case LUMP_DRAWINDEXES: return {bsp.drawIndexes, bsp.numDrawIndexes * 4};
    case LUMP_FOGS: return {bsp.fogs, bsp.numFogs * int(sizeof(BspFog))};
    case LUMP_DRAWSURFACES: return {bsp.drawSurfaces, bsp.numDrawSurfaces * int(sizeof(BspDrawSurface))};
    case LUMP_LIGHTMAPS: return {bsp.lightBytes, bsp.lightBytesSize};
    case LUMP_LIGHTGRID: return {bsp.gridPoints, bsp.numGridPoints * int(sizeof(BspLightGridPoint))};
    case LUMP_VISIBILITY: return {bsp.visData, bsp.visDataSize};
  }
  return {nullptr, 0};
}

// Sets a lump's count from the file and sizes its table; the bytes are copied afterwards.
void SizeLump(int lump, int count) {
  switch (lump) {
    case LUMP_ENTITIES: bsp.entDataSize = count; break;
    case LUMP_SHADERS: bsp.numShaders = count; break;
    case LUMP_PLANES: bsp.numPlanes = count; break;
    case LUMP_NODES: bsp.numNodes = count; break;
    case LUMP_LEAFS: bsp.numLeafs = count; break;
    case LUMP_LEAFSURFACES: bsp.numLeafSurfaces = count; break;
    case LUMP_LEAFBRUSHES: bsp.numLeafBrushes = count; break;
    case LUMP_MODELS: bsp.numModels = count; break;
    case LUMP_BRUSHES: bsp.numBrushes = count; break;
    case LUMP_BRUSHSIDES: bsp.numBrushSides = count; break;
    case LUMP_DRAWVERTS: AllocDrawVerts(count); break;
    case LUMP_DRAWINDEXES: bsp.numDrawIndexes = count; break;
    case LUMP_FOGS: bsp.numFogs = count; break;
    case LUMP_DRAWSURFACES: AllocDrawSurfaces(count); break;
    case LUMP_LIGHTMAPS: SetLightBytes(count); break;
    case LUMP_LIGHTGRID: SetGridPoints(count); break;
    case LUMP_VISIBILITY: bsp.visDataSize = count; break;
  }
}

constexpr int READ_ORDER[BSP_LUMP_COUNT] = {
    LUMP_SHADERS,   LUMP_MODELS,       LUMP_PLANES, LUMP_LEAFS,       LUMP_NODES,      LUMP_LEAFSURFACES,
    LUMP_LEAFBRUSHES, LUMP_BRUSHES,    LUMP_BRUSHSIDES, LUMP_DRAWVERTS, LUMP_DRAWSURFACES, LUMP_FOGS,
    LUMP_DRAWINDEXES, LUMP_VISIBILITY, LUMP_LIGHTMAPS, LUMP_ENTITIES,  LUMP_LIGHTGRID};

}  // namespace

const char* BspLumpName(int lump) { return lump >= 0 && lump < BSP_LUMP_COUNT ? LUMPS[lump].name : "unknown"; }

void FreeBspBuffers() {
  std::free(bsp.drawVerts);
  bsp.drawVerts = nullptr;
  bsp.numDrawVerts = bsp.drawVertsCapacity = 0;
  std::free(bsp.drawSurfaces);
  bsp.drawSurfaces = nullptr;
  bsp.numDrawSurfaces = bsp.drawSurfacesCapacity = 0;
  std::free(bsp.lightBytes);
  bsp.lightBytes = nullptr;
  bsp.lightBytesSize = 0;
  std::free(bsp.gridPoints);
  bsp.gridPoints = nullptr;
  bsp.numGridPoints = 0;
}

void ResetBspFile() {
  FreeBspBuffers();
  bsp.entDataSize = 0;
  bsp.entData[0] = 0;
  bsp.numShaders = bsp.numPlanes = bsp.numNodes = bsp.numLeafs = 0;
  bsp.numLeafSurfaces = bsp.numLeafBrushes = bsp.numModels = bsp.numBrushes = 0;
  bsp.numBrushSides = bsp.numDrawIndexes = bsp.numFogs = bsp.visDataSize = 0;
}

void IncDrawVerts() {
  // Refuse here too, so no caller can write past the limit.
  if (bsp.numDrawVerts >= MAX_MAP_DRAW_VERTS) Error("MAX_MAP_DRAW_VERTS");
  bsp.numDrawVerts++;
  if (!bsp.drawVerts) {
    int capacity = bsp.numDrawVerts > INITIAL_DRAW_VERTS ? bsp.numDrawVerts : INITIAL_DRAW_VERTS;
    bsp.drawVerts = static_cast<DrawVert*>(safe_malloc(sizeof(DrawVert) * size_t(capacity), "IncDrawVerts"));
    bsp.drawVertsCapacity = capacity;
  } else if (bsp.numDrawVerts > bsp.drawVertsCapacity) {
    int capacity = bsp.drawVertsCapacity * 3 / 2;
    if (capacity > MAX_MAP_DRAW_VERTS) capacity = MAX_MAP_DRAW_VERTS;
    // A capacity of 1 (left by AllocDrawVerts) does not grow by half.
    if (capacity < bsp.numDrawVerts) capacity = bsp.numDrawVerts;
    void* grown = std::realloc(bsp.drawVerts, sizeof(DrawVert) * size_t(capacity));
    if (!grown) Error("realloc() failed (IncDrawVerts)");
    bsp.drawVerts = static_cast<DrawVert*>(grown);
    bsp.drawVertsCapacity = capacity;
  }
  std::memset(&bsp.drawVerts[bsp.numDrawVerts - 1], 0, sizeof(DrawVert));
}

void AllocDrawVerts(int count) {
  if (count < 0) count = 0;
  std::free(bsp.drawVerts);
  bsp.drawVerts = count > 0 ? static_cast<DrawVert*>(ZeroedBuffer(sizeof(DrawVert) * size_t(count), "IncDrawVerts")) : nullptr;
  bsp.numDrawVerts = bsp.drawVertsCapacity = count;
}

void ResetDrawSurfaces() {
  std::free(bsp.drawSurfaces);
  bsp.drawSurfaces = static_cast<BspDrawSurface*>(
      ZeroedBuffer(sizeof(BspDrawSurface) * size_t(MAX_MAP_DRAW_SURFS), "IncDrawSurfaces"));
  bsp.drawSurfacesCapacity = MAX_MAP_DRAW_SURFS;
}

void AllocDrawSurfaces(int count) {
  if (count < 0) count = 0;
  std::free(bsp.drawSurfaces);
  bsp.drawSurfaces = count > 0 ? static_cast<BspDrawSurface*>(
                                     ZeroedBuffer(sizeof(BspDrawSurface) * size_t(count), "IncDrawSurfaces"))
                               : nullptr;
  bsp.numDrawSurfaces = bsp.drawSurfacesCapacity = count;
}

void SetLightBytes(int size) {
  std::free(bsp.lightBytes);
  bsp.lightBytes = nullptr;
  if (size > 0) bsp.lightBytes = static_cast<uint8_t*>(ZeroedBuffer(size_t(size), "SetLightBytes"));
  bsp.lightBytesSize = size > 0 ? size : 0;
}

void SetGridPoints(int count) {
  std::free(bsp.gridPoints);
  bsp.gridPoints = nullptr;
  if (count > 0)
    bsp.gridPoints = static_cast<BspLightGridPoint*>(
        ZeroedBuffer(sizeof(BspLightGridPoint) * size_t(count), "SetGridPoints"));
  bsp.numGridPoints = count > 0 ? count : 0;
}

void LoadBspImage(const std::string& name, const uint8_t* data, size_t length) {
  const char* path = name.c_str();
  // Everything is checked before anything is copied.
  if (length < static_cast<size_t>(BSP_HEADER_SIZE))
    Error("%s is truncated: %zu bytes, less than the %i-byte header of a level file", path, length, BSP_HEADER_SIZE);
  if (std::memcmp(data, "ZBSP", 4) != 0) Error("%s is not a ZBSP file", path);
  int version = ReadWord(data + 4);
  if (version != settings.bspVersion) Error("%s is version %i, not %i", path, version, settings.bspVersion);

  LumpSlice slices[BSP_LUMP_COUNT];
  int counts[BSP_LUMP_COUNT];
  for (int lump = 0; lump < BSP_LUMP_COUNT; lump++) {
    const LumpInfo& info = LUMPS[lump];
    int offset = ReadWord(data + 8 + 8 * lump);
    int size = ReadWord(data + 12 + 8 * lump);
    if (offset < 0 || size < 0)
      Error("%s: the %s lump has a negative offset or length (offset %i, length %i)", path, info.name, offset, size);
    if (static_cast<uint64_t>(offset) + static_cast<uint64_t>(size) > length)
      Error("%s: the %s lump runs past the end of the file (offset %i, length %i, file size %zu)", path, info.name,
            offset, size, length);
    if (size % info.recordSize != 0) {
      Print("%s: the %s lump is %i bytes long, not a multiple of its %i-byte records\n", path, info.name, size,
            info.recordSize);
      Error("Load BSPFile: odd lump size");
    }
    int count = size / info.recordSize;
    if (info.capacity > 0 && count > info.capacity)
      Error("%s: the %s lump holds %i records, more than %s (%i)", path, info.name, count, info.limitName,
            info.capacity);
    slices[lump] = {offset, size};
    counts[lump] = count;
  }
  if (slices[LUMP_VISIBILITY].length > 0) {
    const uint8_t* vis = data + slices[LUMP_VISIBILITY].offset;
    int visLength = slices[LUMP_VISIBILITY].length;
    if (visLength < 8)
      Error("%s: the visibility lump is %i bytes long, too short for its cluster count and row size", path, visLength);
    int clusterCount = ReadWord(vis);
    int rowBytes = ReadWord(vis + 4);
    if (clusterCount < 0 || rowBytes < 0 ||
        int64_t(clusterCount) * int64_t(rowBytes) + 8 > int64_t(visLength))
      Error("%s: the visibility lump (%i bytes) cannot hold %i clusters of %i bytes", path, visLength, clusterCount,
            rowBytes);
  }

  for (int lump : READ_ORDER) {
    SizeLump(lump, counts[lump]);
    LumpTarget target = TargetOf(lump);
    if (slices[lump].length > 0) std::memcpy(target.data, data + slices[lump].offset, size_t(slices[lump].length));
  }
  bsp.entData[bsp.entDataSize] = 0;
  SwapBspFile();
}

void ReadBspFile(const std::string& path) {
  char* buffer = nullptr;
  int64_t length = LoadWholeFile(path, &buffer);
  struct Release {
    char* p;
    ~Release() { std::free(p); }
  } release{buffer};
  LoadBspImage(path, reinterpret_cast<const uint8_t*>(buffer), static_cast<size_t>(length));
}

std::vector<uint8_t> BuildBspImage() {
  // Work on a copy, so the tables stay in host order.
  int64_t total = BSP_HEADER_SIZE;
  for (int lump = 0; lump < BSP_LUMP_COUNT; lump++) total += (int64_t(TargetOf(lump).bytes) + 3) & ~int64_t(3);
  if (total > INT32_MAX) Error("SaveBspFile: the level would be %lld bytes, more than a level file can hold",
                               static_cast<long long>(total));
  std::vector<uint8_t> image(static_cast<size_t>(total), 0);
  std::memcpy(image.data(), "ZBSP", 4);
  WriteWord(image.data() + 4, settings.bspVersion);
  int position = BSP_HEADER_SIZE;
  for (int lump : WRITE_ORDER) {
    LumpTarget target = TargetOf(lump);
    WriteWord(image.data() + 8 + 8 * lump, position);
    WriteWord(image.data() + 12 + 8 * lump, target.bytes);
    if (target.bytes > 0) std::memcpy(image.data() + position, target.data, size_t(target.bytes));
    position += (target.bytes + 3) & ~3;
  }
  // The copy is converted to file order in place, lump by lump, as SwapBspFile would the tables.
  auto at = [&](int lump) { return image.data() + ReadWord(image.data() + 8 + 8 * lump); };
  for (int i = 0; i < bsp.numShaders; i++) SwapWords(at(LUMP_SHADERS) + 72 * i + 64, 1, 8, 2);
  SwapWords(at(LUMP_PLANES), bsp.numPlanes, sizeof(BspPlane), 4);
  SwapWords(at(LUMP_NODES), bsp.numNodes, sizeof(BspNode), 9);
  SwapWords(at(LUMP_LEAFS), bsp.numLeafs, sizeof(BspLeaf), 12);
  SwapWords(at(LUMP_LEAFSURFACES), bsp.numLeafSurfaces, 4, 1);
  SwapWords(at(LUMP_LEAFBRUSHES), bsp.numLeafBrushes, 4, 1);
  SwapWords(at(LUMP_MODELS), bsp.numModels, sizeof(BspModel), 10);
  SwapWords(at(LUMP_BRUSHES), bsp.numBrushes, sizeof(BspBrush), 3);
  SwapWords(at(LUMP_BRUSHSIDES), bsp.numBrushSides, sizeof(BspBrushSide), 2);
  SwapWords(at(LUMP_DRAWVERTS), bsp.numDrawVerts, sizeof(DrawVert), 10);
  SwapWords(at(LUMP_DRAWINDEXES), bsp.numDrawIndexes, 4, 1);
  for (int i = 0; i < bsp.numFogs; i++) SwapWords(at(LUMP_FOGS) + 72 * i + 64, 1, 8, 2);
  SwapWords(at(LUMP_DRAWSURFACES), bsp.numDrawSurfaces, sizeof(BspDrawSurface), 26);
  if (bsp.visDataSize >= 8) SwapWords(at(LUMP_VISIBILITY), 2, 4, 1);
  return image;
}

void SaveBspFile(const std::string& path) {
  std::vector<uint8_t> image = BuildBspImage();
  SaveWholeFileAtomic(path, image.data(), image.size());
}

void PrintBspLumpTable() {
  if (entityTable.num_entities == 0) ParseEntityLump();
  Print("%6i models       %7i\n", bsp.numModels, bsp.numModels * int(sizeof(BspModel)));
  Print("%6i shaders      %7i\n", bsp.numShaders, bsp.numShaders * int(sizeof(BspShader)));
  Print("%6i brushes      %7i\n", bsp.numBrushes, bsp.numBrushes * int(sizeof(BspBrush)));
  Print("%6i brushsides   %7i\n", bsp.numBrushSides, bsp.numBrushSides * int(sizeof(BspBrushSide)));
  Print("%6i fogs         %7i\n", bsp.numFogs, bsp.numFogs * int(sizeof(BspFog)));
  Print("%6i planes       %7i\n", bsp.numPlanes, bsp.numPlanes * int(sizeof(BspPlane)));
  Print("%6i entdata      %7i\n", entityTable.num_entities, bsp.entDataSize);
  Print("\n");
  Print("%6i nodes        %7i\n", bsp.numNodes, bsp.numNodes * int(sizeof(BspNode)));
  Print("%6i leafs        %7i\n", bsp.numLeafs, bsp.numLeafs * int(sizeof(BspLeaf)));
  Print("%6i leafsurfaces %7i\n", bsp.numLeafSurfaces, bsp.numLeafSurfaces * 4);
  Print("%6i leafbrushes  %7i\n", bsp.numLeafBrushes, bsp.numLeafBrushes * 4);
  Print("%6i drawverts    %7i\n", bsp.numDrawVerts, bsp.numDrawVerts * int(sizeof(DrawVert)));
  Print("%6i drawindexes  %7i\n", bsp.numDrawIndexes, bsp.numDrawIndexes * 4);
  Print("%6i drawsurfaces %7i\n", bsp.numDrawSurfaces, bsp.numDrawSurfaces * int(sizeof(BspDrawSurface)));
  Print("%6i lightmaps    %7i\n", bsp.lightBytesSize / LIGHTMAP_PAGE_BYTES, bsp.lightBytesSize);
  Print("       visibility   %7i\n", bsp.visDataSize);
}
