/*
 * Holds the level's lump tables in the global bsp and moves them between memory and the level
 * file. BSP_LUMPS describes each lump once, and checking, loading, saving and word conversion all
 * work from that table. Loading goes in a fixed order: check the header and visibility sizes, size
 * the tables, copy the bytes in pieces, possibly on worker threads, then bring them to host order.
 * Saving lays the lumps out by write rank, padded to four bytes, behind a directory indexed by
 * lump number. Four tables live on the heap and are replaced by the allocators here; the rest are
 * bounded by the capacities in BSP_LUMPS.
 */
#include "formats/bspfile.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <functional>
#include <bit>
#include <cstdlib>
#include <cstring>

#include "common/files.h"
#include "formats/entities.h"
#include "base/output.h"
#include "base/settings.h"
#include "base/threads.h"

// The count pointers and record lambdas of BSP_LUMPS all resolve to this one object, so one level
// is held at a time.
BspFile bsp;

// Record sizes and word layouts are those of the file; the tests hold them
// against the record structs. Columns: name, record size, capacity and its
// limit name, converted words (scope, first byte, count), count field,
// records, heap allocator, read rank, write rank.
constexpr BspLumpInfo BSP_LUMPS[BSP_LUMP_COUNT] = {
    {"entities", 1, MAX_MAP_ENTSTRING, "MAX_MAP_ENTSTRING", WORDS_NONE, 0, 0, &BspFile::entDataSize,
     [] { return static_cast<void*>(bsp.entData); }, nullptr, 15, 14},
    {"shaders", 72, MAX_MAP_SHADERS, "MAX_MAP_SHADERS", WORDS_EACH_RECORD, 64, 2, &BspFile::numShaders,
     [] { return static_cast<void*>(bsp.shaders); }, nullptr, 0, 0},
    {"planes", 16, MAX_MAP_PLANES, "MAX_MAP_PLANES", WORDS_EACH_RECORD, 0, 4, &BspFile::numPlanes,
     [] { return static_cast<void*>(bsp.planes); }, nullptr, 2, 1},
    {"nodes", 36, MAX_MAP_NODES, "MAX_MAP_NODES", WORDS_EACH_RECORD, 0, 9, &BspFile::numNodes,
     [] { return static_cast<void*>(bsp.nodes); }, nullptr, 4, 3},
    {"leafs", 48, MAX_MAP_LEAFS, "MAX_MAP_LEAFS", WORDS_EACH_RECORD, 0, 12, &BspFile::numLeafs,
     [] { return static_cast<void*>(bsp.leafs); }, nullptr, 3, 2},
    {"leafsurfaces", 4, MAX_MAP_LEAFFACES, "MAX_MAP_LEAFFACES", WORDS_EACH_RECORD, 0, 1, &BspFile::numLeafSurfaces,
     [] { return static_cast<void*>(bsp.leafSurfaces); }, nullptr, 5, 6},
    {"leafbrushes", 4, MAX_MAP_LEAFBRUSHES, "MAX_MAP_LEAFBRUSHES", WORDS_EACH_RECORD, 0, 1, &BspFile::numLeafBrushes,
     [] { return static_cast<void*>(bsp.leafBrushes); }, nullptr, 6, 7},
    {"models", 40, MAX_MAP_MODELS, "MAX_MAP_MODELS", WORDS_EACH_RECORD, 0, 10, &BspFile::numModels,
     [] { return static_cast<void*>(bsp.models); }, nullptr, 1, 8},
    {"brushes", 12, MAX_MAP_BRUSHES, "MAX_MAP_BRUSHES", WORDS_EACH_RECORD, 0, 3, &BspFile::numBrushes,
     [] { return static_cast<void*>(bsp.brushes); }, nullptr, 7, 4},
    {"brushsides", 8, MAX_MAP_BRUSHSIDES, "MAX_MAP_BRUSHSIDES", WORDS_EACH_RECORD, 0, 2, &BspFile::numBrushSides,
     [] { return static_cast<void*>(bsp.brushSides); }, nullptr, 8, 5},
    {"drawverts", 44, 0, nullptr, WORDS_EACH_RECORD, 0, 10, &BspFile::numDrawVerts,
     [] { return static_cast<void*>(bsp.drawVerts); }, AllocDrawVerts, 9, 9},
    {"drawindexes", 4, MAX_MAP_DRAW_INDEXES, "MAX_MAP_DRAW_INDEXES", WORDS_EACH_RECORD, 0, 1, &BspFile::numDrawIndexes,
     [] { return static_cast<void*>(bsp.drawIndexes); }, nullptr, 12, 16},
    {"fogs", 72, MAX_MAP_FOGS, "MAX_MAP_FOGS", WORDS_EACH_RECORD, 64, 2, &BspFile::numFogs,
     [] { return static_cast<void*>(bsp.fogs); }, nullptr, 11, 15},
    {"drawsurfaces", 104, 0, nullptr, WORDS_EACH_RECORD, 0, 26, &BspFile::numDrawSurfaces,
     [] { return static_cast<void*>(bsp.drawSurfaces); }, AllocDrawSurfaces, 10, 10},
    {"lightmaps", 1, 0, nullptr, WORDS_NONE, 0, 0, &BspFile::lightBytesSize,
     [] { return static_cast<void*>(bsp.lightBytes); }, SetLightBytes, 14, 12},
    {"lightgrid", 8, 0, nullptr, WORDS_NONE, 0, 0, &BspFile::numGridPoints,
     [] { return static_cast<void*>(bsp.gridPoints); }, SetGridPoints, 16, 13},
    {"visibility", 1, MAX_MAP_VISIBILITY, "MAX_MAP_VISIBILITY", WORDS_LUMP_START, 0, 2, &BspFile::visDataSize,
     [] { return static_cast<void*>(bsp.visData); }, nullptr, 13, 11},
};

namespace {

// Lump indexes by their rank; a rank given twice leaves a -1 behind.
constexpr std::array<int, BSP_LUMP_COUNT> OrderByRank(int BspLumpInfo::*rank) {
  std::array<int, BSP_LUMP_COUNT> order{};
  for (int& lump : order) lump = -1;
  // Inverts the column, from lump to rank into rank to lump. Shaders are lump 1 with read rank 0
  // and models lump 7 with read rank 1, so the read order begins 1, 7.
  for (int lump = 0; lump < BSP_LUMP_COUNT; lump++) order[BSP_LUMPS[lump].*rank] = lump;
  return order;
}

// There are as many ranks as lumps, so a rank used twice must leave another one empty; looking for
// gaps finds duplicates as well.
constexpr bool EveryRankTaken(const std::array<int, BSP_LUMP_COUNT>& order) {
  for (int lump : order)
    if (lump < 0) return false;
  return true;
}

}  // namespace

constexpr std::array<int, BSP_LUMP_COUNT> BSP_READ_ORDER = OrderByRank(&BspLumpInfo::readRank);
constexpr std::array<int, BSP_LUMP_COUNT> BSP_WRITE_ORDER = OrderByRank(&BspLumpInfo::writeRank);
// Breaks the build when a rank column is not a permutation, so the loops over these orders cannot
// index BSP_LUMPS with -1.
static_assert(EveryRankTaken(BSP_READ_ORDER) && EveryRankTaken(BSP_WRITE_ORDER));

namespace {

// Copies through memcpy because p is a plain byte pointer that need not be aligned for an int32_t.
int32_t ReadWord(const uint8_t* p) {
  int32_t word;
  std::memcpy(&word, p, 4);
  return LittleEndianLong(word);
}

void WriteWord(uint8_t* p, int32_t word) {
  word = LittleEndianLong(word);
  std::memcpy(p, &word, 4);
}

// Between file and host order, both ways. Floats are moved as integers, so no
// bit pattern is altered on the way.
void SwapWordToHost(uint8_t* word) { WriteWord(word, ReadWord(word)); }

// Bytes the lump's table holds.
int LumpBytes(int lump) { return bsp.*BSP_LUMPS[lump].count * BSP_LUMPS[lump].recordSize; }

// Both values are bytes, counted from the start of the file. They are signed like the words in the
// header, so CheckBspHeader has to refuse negative ones.
struct LumpSlice {
  int offset;
  int length;
};

// The file's word order is the host's, so the tables are the lumps' bytes as
// they stand and the word conversion can be skipped.
constexpr int64_t MAX_BSP_FILE_SIZE = int64_t(1) << 31;

// When this is false, saving goes through the converted copy of BuildBspImage, and loading swaps
// the tables in FinishLumpTables.
constexpr bool HOST_IN_FILE_ORDER = std::endian::native == std::endian::little;

// Copies and zero fills of big tables run in pieces of this size on the
// worker threads: most of their cost is the first touch of fresh pages, a
// page fault every few kilobytes, and threads take those side by side.
constexpr int64_t PIECE_BYTES = int64_t(1) << 18;

// A single piece, a setting of one thread, or a call made while the workers already run stays on
// the calling thread; the last case keeps a worker from starting workers of its own.
bool PiecesInParallel(int64_t pieces) { return pieces > 1 && settings.threads > 1 && !WorkersRunning(); }

void ZeroInPieces(void* buffer, size_t bytes) {
  auto* start = static_cast<uint8_t*>(buffer);
  // Rounds up, so a partial last piece is counted: 600000 bytes make 3 pieces, the last of 75712
  // bytes. Zero bytes make none.
  const int64_t pieces = (static_cast<int64_t>(bytes) + PIECE_BYTES - 1) / PIECE_BYTES;
  auto zero = [start, bytes](int64_t piece) {
    const size_t first = static_cast<size_t>(piece * PIECE_BYTES);
    const size_t length = bytes - first < static_cast<size_t>(PIECE_BYTES) ? bytes - first : size_t(PIECE_BYTES);
    std::memset(start + first, 0, length);
  };
  if (PiecesInParallel(pieces)) {
    RunWorkItems(static_cast<int>(pieces), false, [&zero](int piece) { zero(piece); });
  } else {
    for (int64_t piece = 0; piece < pieces; piece++) zero(piece);
  }
}

// A reader overwrites every byte of its tables, so it allocates them unzeroed.
bool zeroTables = true;

void* ZeroedBuffer(size_t bytes, const char* label) {
  void* buffer = safe_malloc(bytes, label);
  // With zeroTables off nothing is cleared here, and the caller has to write the whole buffer
  // before reading it.
  if (zeroTables) ZeroInPieces(buffer, bytes);
  return buffer;
}

}  // namespace

// Calls convert on the integer and float words of a lump and leaves its text and byte fields
// alone. For two 72-byte shader records it visits bytes 64, 68, 136 and 140. For visibility the
// whole lump is a single span, of which the two leading words are converted and the rows after
// them are not.
void ConvertLumpWords(int lump, uint8_t* data, int bytes, void (*convert)(uint8_t* word)) {
  const BspLumpInfo& info = BSP_LUMPS[lump];
  if (info.wordScope == WORDS_NONE) return;
  bool eachRecord = info.wordScope == WORDS_EACH_RECORD;
  int span = eachRecord ? info.recordSize : bytes;
  int spans = eachRecord ? bytes / info.recordSize : 1;
  // A lump too short for its leading words keeps its bytes.
  if (info.firstWordByte + 4 * info.wordCount > span) return;
  for (int s = 0; s < spans; s++) {
    uint8_t* words = data + static_cast<size_t>(s) * static_cast<size_t>(span) + info.firstWordByte;
    for (int w = 0; w < info.wordCount; w++) convert(words + 4 * w);
  }
}

const char* BspLumpName(int lump) { return lump >= 0 && lump < BSP_LUMP_COUNT ? BSP_LUMPS[lump].name : "unknown"; }

// Pointers, counts and capacities are cleared together, so a second call does nothing harmful and
// IncDrawVerts starts again with a fresh allocation.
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

// The tables outside the heap keep their old bytes; a count of zero is what makes them empty. The
// entity text becomes an empty string.
void ResetBspFile() {
  FreeBspBuffers();
  bsp.entDataSize = 0;
  bsp.entData[0] = 0;
  bsp.numShaders = bsp.numPlanes = bsp.numNodes = bsp.numLeafs = 0;
  bsp.numLeafSurfaces = bsp.numLeafBrushes = bsp.numModels = bsp.numBrushes = 0;
  bsp.numBrushSides = bsp.numDrawIndexes = bsp.numFogs = bsp.visDataSize = 0;
}

// Appends one zeroed vertex at index numDrawVerts - 1. The table may move when it grows, so
// pointers into drawVerts do not hold across a call.
void IncDrawVerts() {
  // Refuse here too, so no caller can write past the limit.
  if (bsp.numDrawVerts >= MAX_MAP_DRAW_VERTS) Error("MAX_MAP_DRAW_VERTS");
  bsp.numDrawVerts++;
  if (!bsp.drawVerts) {
    int capacity = bsp.numDrawVerts > INITIAL_DRAW_VERTS ? bsp.numDrawVerts : INITIAL_DRAW_VERTS;
    bsp.drawVerts = static_cast<DrawVert*>(safe_malloc(sizeof(DrawVert) * size_t(capacity), "IncDrawVerts"));
    bsp.drawVertsCapacity = capacity;
  } else if (bsp.numDrawVerts > bsp.drawVertsCapacity) {
    // Growing by half keeps the number of reallocations low. From a capacity of 1 the steps are 2,
    // 3, 4, 6, the first two of them forced up by the check below.
    int capacity = bsp.drawVertsCapacity * 3 / 2;
    if (capacity > MAX_MAP_DRAW_VERTS) capacity = MAX_MAP_DRAW_VERTS;
    // A capacity of 1 (left by AllocDrawVerts) does not grow by half.
    if (capacity < bsp.numDrawVerts) capacity = bsp.numDrawVerts;
    void* grown = std::realloc(bsp.drawVerts, sizeof(DrawVert) * size_t(capacity));
    if (!grown) Error("realloc() failed (IncDrawVerts)");
    bsp.drawVerts = static_cast<DrawVert*>(grown);
    bsp.drawVertsCapacity = capacity;
  }
  // Neither realloc nor an earlier use of this slot leaves it zeroed, so the new vertex is cleared
  // here.
  std::memset(&bsp.drawVerts[bsp.numDrawVerts - 1], 0, sizeof(DrawVert));
}

// Drops the old vertices and makes a table of exactly count, all counted as in use, so the next
// IncDrawVerts has to grow it. A count of zero or less leaves a null table.
void AllocDrawVerts(int count) {
  if (count < 0) count = 0;
  std::free(bsp.drawVerts);
  bsp.drawVerts = count > 0 ? static_cast<DrawVert*>(ZeroedBuffer(sizeof(DrawVert) * size_t(count), "IncDrawVerts")) : nullptr;
  bsp.numDrawVerts = bsp.drawVertsCapacity = count;
}

// Allocates room for the largest permitted number of surfaces at once, so the table need not grow
// or move while surfaces are added. Unlike AllocDrawSurfaces it does not change numDrawSurfaces.
void ResetDrawSurfaces() {
  std::free(bsp.drawSurfaces);
  bsp.drawSurfaces = static_cast<BspDrawSurface*>(
      ZeroedBuffer(sizeof(BspDrawSurface) * size_t(MAX_MAP_DRAW_SURFS), "IncDrawSurfaces"));
  bsp.drawSurfacesCapacity = MAX_MAP_DRAW_SURFS;
}

// Sizes the table to fit exactly, with count and capacity equal, as the loader needs for a lump of
// known length.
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
  // Cleared before the size test so that a size of zero or less leaves a null pointer with a zero
  // size, not the freed one.
  bsp.lightBytes = nullptr;
  if (size > 0) bsp.lightBytes = static_cast<uint8_t*>(ZeroedBuffer(size_t(size), "SetLightBytes"));
  bsp.lightBytesSize = size > 0 ? size : 0;
}

// Takes a count of points, not bytes; LumpBytes multiplies it by the 8-byte record size when the
// lump is saved.
void SetGridPoints(int count) {
  std::free(bsp.gridPoints);
  bsp.gridPoints = nullptr;
  if (count > 0)
    bsp.gridPoints = static_cast<BspLightGridPoint*>(
        ZeroedBuffer(sizeof(BspLightGridPoint) * size_t(count), "SetGridPoints"));
  bsp.numGridPoints = count > 0 ? count : 0;
}

namespace {

// The lumps of a level file whose header has passed every check.
struct LumpLayout {
  // Both arrays are indexed by lump number, not by rank. Slices are in bytes and counts in
  // records: 160 bytes of planes are 10 records.
  LumpSlice slices[BSP_LUMP_COUNT];
  int counts[BSP_LUMP_COUNT];
};

// Checks the header of a file of length bytes and every lump's place and size
// in it; nothing is copied before all of them hold.
LumpLayout CheckBspHeader(const char* path, const uint8_t* header, size_t length) {
  // Has to come first, because the tests below read the header's bytes directly from the caller's
  // buffer.
  if (length < static_cast<size_t>(BSP_HEADER_SIZE))
    Error("%s is truncated: %zu bytes, less than the %i-byte header of a level file", path, length, BSP_HEADER_SIZE);
  if (std::memcmp(header, "ZBSP", 4) != 0) Error("%s is not a ZBSP file", path);
  int version = ReadWord(header + 4);
  if (version != settings.bspVersion) Error("%s is version %i, not %i", path, version, settings.bspVersion);

  LumpLayout layout;
  for (int lump = 0; lump < BSP_LUMP_COUNT; lump++) {
    const BspLumpInfo& info = BSP_LUMPS[lump];
    // The directory follows the 4-byte magic and the version, with 8 bytes for each lump: planes,
    // lump 2, have their offset at byte 24 and their length at byte 28.
    int offset = ReadWord(header + 8 + 8 * lump);
    int size = ReadWord(header + 12 + 8 * lump);
    if (offset < 0 || size < 0)
      Error("%s: the %s lump has a negative offset or length (offset %i, length %i)", path, info.name, offset, size);
    // Added in 64 bits, since two values near 2^31 would overflow an int. The sign test above
    // makes the casts to unsigned keep their values.
    if (static_cast<uint64_t>(offset) + static_cast<uint64_t>(size) > length)
      Error("%s: the %s lump runs past the end of the file (offset %i, length %i, file size %zu)", path, info.name,
            offset, size, length);
    if (size % info.recordSize != 0) {
      Print("%s: the %s lump is %i bytes long, not a multiple of its %i-byte records\n", path, info.name, size,
            info.recordSize);
      Error("Load BSPFile: odd lump size");
    }
    int count = size / info.recordSize;
    // A capacity of 0 means the lump has no limit in the table, as for the heap tables sized to
    // the file. For the others this test keeps the copy inside their storage.
    if (info.capacity > 0 && count > info.capacity)
      Error("%s: the %s lump holds %i records, more than %s (%i)", path, info.name, count, info.limitName,
            info.capacity);
    layout.slices[lump] = {offset, size};
    layout.counts[lump] = count;
  }
  return layout;
}

// visStart holds the first 8 bytes of the visibility lump, when it has them.
void CheckVisibilityHeader(const char* path, const uint8_t* visStart, int visLength) {
  if (visLength == 0) return;
  // Lengths from 1 to 7 stop here, before the two words are read.
  if (visLength < 8)
    Error("%s: the visibility lump is %i bytes long, too short for its cluster count and row size", path, visLength);
  int clusterCount = ReadWord(visStart);
  int rowBytes = ReadWord(visStart + 4);
  // The rows follow the 8 bytes of the two words: 100 clusters of 16 bytes need 1608 bytes. The
  // product is taken in 64 bits so that large values cannot wrap around and pass.
  if (clusterCount < 0 || rowBytes < 0 || int64_t(clusterCount) * int64_t(rowBytes) + 8 > int64_t(visLength))
    Error("%s: the visibility lump (%i bytes) cannot hold %i clusters of %i bytes", path, visLength, clusterCount,
          rowBytes);
}

// A run of a lump's bytes: from the file's offset into its table.
struct LumpPiece {
  // Pieces do not overlap in the tables, so threads can fill them in any order without locks.
  uint8_t* records;
  int64_t fileOffset;
  int64_t length;
};

// Sizes every table for the file's lumps and lists the pieces to copy into them.
std::vector<LumpPiece> AllocateLumpTables(const LumpLayout& layout) {
  std::vector<LumpPiece> pieces;
  for (int lump : BSP_READ_ORDER) {
    const BspLumpInfo& info = BSP_LUMPS[lump];
    if (info.allocate)
      info.allocate(layout.counts[lump]);
    else
      bsp.*info.count = layout.counts[lump];
    // Fetched after the allocation, which may have replaced the table's pointer.
    auto* records = static_cast<uint8_t*>(info.records());
    const int64_t length = layout.slices[lump].length;
    // An empty lump adds no piece. A lump of 300000 bytes at offset 1000 becomes 262144 bytes from
    // 1000 and 37856 bytes from 263144.
    for (int64_t first = 0; first < length; first += PIECE_BYTES)
      pieces.push_back({records + first, layout.slices[lump].offset + first,
                        length - first < PIECE_BYTES ? length - first : PIECE_BYTES});
  }
  return pieces;
}

// Brings the tables to host order once their bytes are in.
void FinishLumpTables(const LumpLayout& layout) {
  // Swapping waits until all pieces are in, because a piece can end inside a record: 262144 is not
  // a multiple of the 104 bytes of a draw surface.
  if (!HOST_IN_FILE_ORDER) {
    for (int lump = 0; lump < BSP_LUMP_COUNT; lump++)
      if (layout.slices[lump].length > 0)
        ConvertLumpWords(lump, static_cast<uint8_t*>(BSP_LUMPS[lump].records()), layout.slices[lump].length,
                         SwapWordToHost);
  }
  // The lump's length marks the end of the entity text in the file; in memory a zero byte does.
  bsp.entData[bsp.entDataSize] = 0;
}

// Callers pass lambdas that refer to their own locals, so this relies on RunWorkItems returning
// after the last piece is done.
void RunPieces(int count, const std::function<void(int)>& piece) {
  if (PiecesInParallel(count)) {
    RunWorkItems(count, false, piece);
  } else {
    for (int i = 0; i < count; i++) piece(i);
  }
}

// Reads length bytes at offset, through short reads; false on an error or an
// early end of the file.
bool ReadAt(int descriptor, uint8_t* buffer, int64_t length, int64_t offset) {
  while (length > 0) {
    // pread takes its own offset and leaves the file position alone, which lets several threads
    // read through one descriptor.
    const ssize_t got = pread(descriptor, buffer, static_cast<size_t>(length), static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR) continue;
    // Zero means the file ended before length bytes arrived, for instance because it shrank after
    // its size was taken.
    if (got <= 0) return false;
    buffer += got;
    offset += got;
    length -= got;
  }
  return true;
}

}  // namespace

// Loads a level from memory. The image is only read, and word swapping happens in the tables. All
// checks come before the first allocation, so a refused image leaves bsp as it was.
void LoadBspImage(const std::string& name, const uint8_t* data, size_t length) {
  const char* path = name.c_str();
  const LumpLayout layout = CheckBspHeader(path, data, length);
  const LumpSlice& vis = layout.slices[LUMP_VISIBILITY];
  CheckVisibilityHeader(path, data + vis.offset, vis.length);
  const std::vector<LumpPiece> pieces = AllocateLumpTables(layout);
  RunPieces(static_cast<int>(pieces.size()), [&pieces, data](int i) {
    const LumpPiece& piece = pieces[static_cast<size_t>(i)];
    std::memcpy(piece.records, data + piece.fileOffset, static_cast<size_t>(piece.length));
  });
  FinishLumpTables(layout);
}

void ReadBspFile(const std::string& path) {
  // Each lump is read straight into its table, on the worker threads when
  // there are several: no whole-file buffer is filled and then copied.
  FILE* file = OpenReadOrDie(path);
  // Closes the file on leaving the function, whether by return or by an exception.
  struct Close {
    FILE* f;
    ~Close() { std::fclose(f); }
  } close{file};
  const int64_t length = FileSize(file);
  // Below this size the offsets and lengths of lumps inside the file fit the signed 32-bit words
  // of the directory.
  if (length < 0 || length >= MAX_BSP_FILE_SIZE) Error("%s is too large (2 GiB or more)", path.c_str());
  const int descriptor = fileno(file);
  uint8_t header[BSP_HEADER_SIZE] = {};
  // A file shorter than the header is read as far as it goes, so that CheckBspHeader can report it
  // as truncated rather than as a read failure.
  const int64_t headerBytes = length < BSP_HEADER_SIZE ? length : BSP_HEADER_SIZE;
  if (!ReadAt(descriptor, header, headerBytes, 0)) Error("File read failure");
  const LumpLayout layout = CheckBspHeader(path.c_str(), header, static_cast<size_t>(length));
  const LumpSlice& vis = layout.slices[LUMP_VISIBILITY];
  uint8_t visStart[8] = {};
  // Read ahead of the tables so the visibility sizes are checked before anything is allocated. For
  // a shorter lump visStart stays zero, and the check decides by the length alone.
  if (vis.length >= 8 && !ReadAt(descriptor, visStart, 8, vis.offset)) Error("File read failure");
  CheckVisibilityHeader(path.c_str(), visStart, vis.length);
  const std::vector<LumpPiece> pieces = AllocateLumpTables(layout);
  std::atomic<bool> failed{false};
  RunPieces(static_cast<int>(pieces.size()), [&pieces, &failed, descriptor](int i) {
    const LumpPiece& piece = pieces[static_cast<size_t>(i)];
    // Threads only note the failure; the error is raised on the calling thread once all pieces
    // have ended.
    if (!ReadAt(descriptor, piece.records, piece.length, piece.fileOffset)) failed = true;
  });
  if (failed) Error("File read failure");
  FinishLumpTables(layout);
}

std::vector<uint8_t> BuildBspImage() {
  // Work on a copy, so the tables stay in host order.
  int64_t total = BSP_HEADER_SIZE;
  // Rounds each lump up to a multiple of four, 13 bytes to 16, and sums in 64 bits so the limit
  // test below sees the true total. After that test an int is enough for position.
  for (int lump = 0; lump < BSP_LUMP_COUNT; lump++) total += (int64_t(LumpBytes(lump)) + 3) & ~int64_t(3);
  if (total > INT32_MAX) Error("SaveBspFile: the level would be %lld bytes, more than a level file can hold",
                               static_cast<long long>(total));
  // Zero filled, so the padding between lumps needs no writing of its own.
  std::vector<uint8_t> image(static_cast<size_t>(total), 0);
  std::memcpy(image.data(), "ZBSP", 4);
  WriteWord(image.data() + 4, settings.bspVersion);
  int position = BSP_HEADER_SIZE;
  for (int lump : BSP_WRITE_ORDER) {
    int bytes = LumpBytes(lump);
    // The directory slot goes by lump number while the position advances in write order. An empty
    // lump still gets the current position, with length 0.
    WriteWord(image.data() + 8 + 8 * lump, position);
    WriteWord(image.data() + 12 + 8 * lump, bytes);
    if (bytes > 0) {
      std::memcpy(image.data() + position, BSP_LUMPS[lump].records(), size_t(bytes));
      ConvertLumpWords(lump, image.data() + position, bytes, SwapWordToHost);
    }
    position += (bytes + 3) & ~3;
  }
  return image;
}

// Both branches have to produce the same bytes, so a change to the layout belongs here and in
// BuildBspImage alike.
void SaveBspFile(const std::string& path) {
  if (!HOST_IN_FILE_ORDER) {
    std::vector<uint8_t> image = BuildBspImage();
    SaveWholeFileAtomic(path, image.data(), image.size());
    return;
  }
  // The tables are in file order already: write them as they stand, between
  // the header and padding that BuildBspImage puts around them.
  int64_t total = BSP_HEADER_SIZE;
  for (int lump = 0; lump < BSP_LUMP_COUNT; lump++) total += (int64_t(LumpBytes(lump)) + 3) & ~int64_t(3);
  if (total > INT32_MAX) Error("SaveBspFile: the level would be %lld bytes, more than a level file can hold",
                               static_cast<long long>(total));
  uint8_t header[BSP_HEADER_SIZE] = {};
  static const uint8_t padding[4] = {};
  std::memcpy(header, "ZBSP", 4);
  WriteWord(header + 4, settings.bspVersion);
  std::vector<FileSpan> spans;
  // The loop below still fills the directory in header, so the spans may be written only after it.
  // The header, the padding and the tables must stay in place until then.
  spans.push_back({header, sizeof(header)});
  int position = BSP_HEADER_SIZE;
  for (int lump : BSP_WRITE_ORDER) {
    const int bytes = LumpBytes(lump);
    WriteWord(header + 8 + 8 * lump, position);
    WriteWord(header + 12 + 8 * lump, bytes);
    if (bytes > 0) spans.push_back({BSP_LUMPS[lump].records(), size_t(bytes)});
    const int padded = (bytes + 3) & ~3;
    // At most 3 bytes are missing to the next multiple of four, so the 4-byte padding array is
    // enough for any lump.
    if (padded > bytes) spans.push_back({padding, size_t(padded - bytes)});
    position += padded;
  }
  SaveSpansAtomic(path, spans);
}

void PrintBspLumpTable() {
  // The entity line below prints a number of entities, while the lump's own count is in bytes, so
  // the text is parsed first if the entity table is still empty.
  if (entityTable.num_entities == 0) ParseEntityLump();
  auto line = [](int lump) {
    Print("%6i %-12s %7i\n", bsp.*BSP_LUMPS[lump].count, BSP_LUMPS[lump].name, LumpBytes(lump));
  };
  for (int lump : {LUMP_MODELS, LUMP_SHADERS, LUMP_BRUSHES, LUMP_BRUSHSIDES, LUMP_FOGS, LUMP_PLANES}) line(lump);
  Print("%6i entdata      %7i\n", entityTable.num_entities, bsp.entDataSize);
  Print("\n");
  for (int lump : {LUMP_NODES, LUMP_LEAFS, LUMP_LEAFSURFACES, LUMP_LEAFBRUSHES, LUMP_DRAWVERTS, LUMP_DRAWINDEXES,
                   LUMP_DRAWSURFACES})
    line(lump);
  // Counted in whole lightmap pages, by integer division; the second column gives the bytes.
  Print("%6i lightmaps    %7i\n", bsp.lightBytesSize / LIGHTMAP_PAGE_BYTES, bsp.lightBytesSize);
  Print("       visibility   %7i\n", bsp.visDataSize);
}

// Returns the highest cluster number plus one, not the number of leaves that have one: clusters 0,
// 3 and -1 give 4. Leaves with cluster -1 add nothing, and without leaves the result is 0. The sum
// is made in 64 bits so that the largest int does not overflow.
int64_t LeafClusterCount() {
  int64_t count = 0;
  for (int i = 0; i < bsp.numLeafs; i++) count = std::max(count, int64_t(bsp.leafs[i].cluster) + 1);
  return count;
}
