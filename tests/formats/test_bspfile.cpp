/*
 * Checks how levels are read, written and sized. Most tests fill the global bsp tables with a
 * known pattern, turn them into a file image with BuildBspImage or SaveBspFile, and load that
 * image back or damage it first. Others compare the lump table and the lump orders with the record
 * structs, or test how the heap tables grow. All of them share the global level, entity list,
 * tokenizer and settings, so the fixture resets these around each test.
 */
#include "formats/bspfile.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "formats/entities.h"
#include "formats/tokenizer.h"
#include "base/output.h"
#include "base/settings.h"
#include "test_support.h"

namespace {

// Clean is also called inside tests, between saving and loading, so that values found afterwards
// must come from the file. It resets the settings too: a test that needs a thread count has to set
// it again after Clean.
class BspFileTest : public testing::Test {
 protected:
  void SetUp() override { Clean(); }
  void TearDown() override { Clean(); }
  static void Clean() {
    ResetBspFile();
    ResetEntities();
    ResetTokenizer();
    ResetSettings();
  }
};

using Bytes = std::vector<uint8_t>;

// Copies the word out because a lump may start at an address that is not a multiple of 4, as in
// the hand-made file below.
int32_t Word(const Bytes& image, size_t at) {
  int32_t w;
  std::memcpy(&w, image.data() + at, 4);
  return w;
}
void SetWord(Bytes& image, size_t at, int32_t w) { std::memcpy(image.data() + at, &w, 4); }
// The directory follows the 4-byte magic and the version, with an offset and a length per lump.
// Lump 7, the models, has its offset at byte 64 and its length at 68; 17 lumps end at 8 + 17 * 8 =
// 144, the header size.
int32_t LumpOffset(const Bytes& image, int lump) { return Word(image, 8 + 8 * lump); }
int32_t LumpLength(const Bytes& image, int lump) { return Word(image, 12 + 8 * lump); }
Bytes LumpBytes(const Bytes& image, int lump) {
  return Bytes(image.begin() + LumpOffset(image, lump), image.begin() + LumpOffset(image, lump) + LumpLength(image, lump));
}

// Byte i becomes seed + 7 * i modulo 256. As 7 is odd, the pattern repeats only after 256 bytes,
// and a different seed per table makes swapped or shifted data show up.
void Fill(void* p, size_t bytes, uint8_t seed) {
  auto* b = static_cast<uint8_t*>(p);
  for (size_t i = 0; i < bytes; i++) b[i] = static_cast<uint8_t>(seed + i * 7);
}

// A small level with every lump filled, names that use all 64 bytes, a flat
// patch's float bits in its draw indexes and a sample size in lmWidth.
void FillSampleLevel() {
  bsp.numShaders = 2;
  Fill(bsp.shaders, sizeof(BspShader) * 2, 1);
  // A name without a terminating NUL: code that reads it as a plain C string would run on into the
  // fields after it.
  std::memset(bsp.shaders[0].shaderName, 'a', BSP_NAME_LENGTH);
  bsp.numPlanes = 4;
  Fill(bsp.planes, sizeof(BspPlane) * 4, 2);
  bsp.numNodes = 3;
  Fill(bsp.nodes, sizeof(BspNode) * 3, 3);
  bsp.numLeafs = 4;
  Fill(bsp.leafs, sizeof(BspLeaf) * 4, 4);
  bsp.numLeafSurfaces = 5;
  Fill(bsp.leafSurfaces, 4 * 5, 5);
  bsp.numLeafBrushes = 3;
  Fill(bsp.leafBrushes, 4 * 3, 6);
  bsp.numModels = 2;
  Fill(bsp.models, sizeof(BspModel) * 2, 7);
  bsp.numBrushes = 2;
  Fill(bsp.brushes, sizeof(BspBrush) * 2, 8);
  bsp.numBrushSides = 7;
  Fill(bsp.brushSides, sizeof(BspBrushSide) * 7, 9);
  bsp.numFogs = 1;
  Fill(bsp.fogs, sizeof(BspFog), 10);
  std::memset(bsp.fogs[0].shaderName, 'f', BSP_NAME_LENGTH);
  // The vertices are counted up one at a time, so the buffer comes from the growing path, not from
  // AllocDrawVerts.
  for (int i = 0; i < 9; i++) IncDrawVerts();
  Fill(bsp.drawVerts, sizeof(DrawVert) * 9, 11);
  AllocDrawSurfaces(2);
  Fill(bsp.drawSurfaces, sizeof(BspDrawSurface) * 2, 12);
  // These fields are set after Fill, which would otherwise overwrite them. The patch owns index
  // words 0 to 5, where the float bit patterns lie; the last two words are plain indexes.
  BspDrawSurface& patch = bsp.drawSurfaces[1];
  patch.kind = KIND_PATCH;
  patch.indexStart = 0;
  patch.indexCount = 6;
  patch.lmWidth = PackLightmapWidth(17, 8);
  bsp.numDrawIndexes = 8;
  // Signalling NaN, negative zero, a denormal and plain values.
  const int32_t bits[8] = {0x7f800001, int32_t(0x80000000), 0x00000001, FloatToIndexWord(0.25f),
                           int32_t(0xffc00000), FloatToIndexWord(-3.5f), 2, 1};
  // Copied as integers, since passing a signalling NaN through a float could change its bits.
  std::memcpy(bsp.drawIndexes, bits, sizeof(bits));
  // Two whole pages and 5 bytes, 98309 in all, so the lump ends neither on a page nor on a 4-byte
  // boundary.
  SetLightBytes(2 * LIGHTMAP_PAGE_BYTES + 5);
  Fill(bsp.lightBytes, size_t(bsp.lightBytesSize), 13);
  SetGridPoints(3);
  Fill(bsp.gridPoints, sizeof(BspLightGridPoint) * 3, 14);
  // Three clusters with rows of one byte: 8 bytes of counts and 3 of rows make the 11 bytes set
  // below.
  int32_t vis[2] = {3, 1};
  std::memcpy(bsp.visData, vis, 8);
  bsp.visData[8] = 7;
  bsp.visData[9] = 5;
  bsp.visData[10] = 3;
  bsp.visDataSize = 11;
  Entity* world = NewEntity();
  SetEntityKey(world, "classname", "worldspawn");
  Entity* light = NewEntity();
  SetEntityKey(light, "origin", "0 0 64");
  SetEntityKey(light, "classname", "light");
  // The image is built from the entity text, so the list has to be written into the lump before a
  // test saves the level.
  WriteEntityLump();
}

// Returns the text of the error, or a fixed string when the load succeeds. In that case the level
// stays in bsp, where a test can look at it.
std::string FatalMessage(const Bytes& image) {
  try {
    LoadBspImage("bad.bsp", image.data(), image.size());
  } catch (const FatalError& e) {
    return e.what();
  }
  return "(no error)";
}

// The same image read from a file of that name in the working directory.
std::string FileFatalMessage(const Bytes& image) {
  // The relative name makes the file reader's messages begin with the same bad.bsp as those of the
  // memory reader, so one expected text serves both.
  WriteFile("bad.bsp", std::string(image.begin(), image.end()));
  try {
    ReadBspFile("bad.bsp");
  } catch (const FatalError& e) {
    return e.what();
  }
  return "(no error)";
}

// The saved file is compared with the image built in memory, then loaded into emptied tables and
// saved again. The second file must equal the first, which covers fields that are not checked by
// name.
TEST_F(BspFileTest, RoundTripKeepsEveryLumpByteForByte) {
  TempDir dir;
  FillSampleLevel();
  Bytes first = BuildBspImage();
  SaveBspFile(dir.File("a.bsp"));
  EXPECT_EQ(ReadFile(dir.File("a.bsp")), std::string(first.begin(), first.end()));
  // No temporary file may be left beside the level once the save has finished.
  EXPECT_FALSE(FileExists(dir.File("a.bsp.tmp")));

  Clean();
  ReadBspFile(dir.File("a.bsp"));
  EXPECT_EQ(BspName(bsp.shaders[0].shaderName), std::string(64, 'a'));
  EXPECT_EQ(BspName(bsp.fogs[0].shaderName), std::string(64, 'f'));
  EXPECT_EQ(LightmapWidthOf(bsp.drawSurfaces[1]), 17);
  EXPECT_EQ(LightmapSampleSizeOf(bsp.drawSurfaces[1]), 8);
  // Compared as an integer, because a NaN never equals anything as a float.
  EXPECT_EQ(bsp.drawIndexes[0], 0x7f800001);
  EXPECT_EQ(IndexWordToFloat(bsp.drawIndexes[3]), 0.25f);
  SaveBspFile(dir.File("b.bsp"));
  EXPECT_EQ(ReadFile(dir.File("b.bsp")), ReadFile(dir.File("a.bsp")));
}

TEST_F(BspFileTest, FileLayout) {
  FillSampleLevel();
  Bytes image = BuildBspImage();
  EXPECT_EQ(std::memcmp(image.data(), "ZBSP", 4), 0);
  EXPECT_EQ(Word(image, 4), 46);
  // Lumps follow the header in the write order, each padded to 4 bytes.
  const int order[BSP_LUMP_COUNT] = {1, 2, 4, 3, 8, 9, 5, 6, 7, 10, 13, 16, 14, 15, 0, 12, 11};
  // Walks the lumps in file order and keeps the offset at which the next one has to start.
  int32_t expected = BSP_HEADER_SIZE;
  for (int lump : order) {
    EXPECT_EQ(LumpOffset(image, lump), expected) << BspLumpName(lump);
    // Rounds up to a multiple of 4: 11 becomes 12 and 98309 becomes 98312, while a length that is
    // already a multiple stays.
    expected += (LumpLength(image, lump) + 3) & ~3;
  }
  // Nothing may follow the last lump and its padding.
  EXPECT_EQ(size_t(expected), image.size());
  // The 11-byte visibility lump is padded with zeros; its length stays 11.
  EXPECT_EQ(LumpLength(image, LUMP_VISIBILITY), 11);
  // The data are bytes 0 to 10, so byte 11 is the padding.
  EXPECT_EQ(image[size_t(LumpOffset(image, LUMP_VISIBILITY)) + 11], 0);
  EXPECT_EQ(LumpLength(image, LUMP_ENTITIES), bsp.entDataSize);

  // The version written comes from the settings, and the fixture restores the default afterwards.
  settings.bspVersion = 48;
  EXPECT_EQ(Word(BuildBspImage(), 4), 48);
}

TEST_F(BspFileTest, EmptyLumpsAndForeignLumpOrder) {
  // A hand-made file: lumps in reverse index order, a 5-byte lightmap lump,
  // everything else empty, and empty lumps at the very end of the file.
  Bytes image(BSP_HEADER_SIZE, 0);
  std::memcpy(image.data(), "ZBSP", 4);
  SetWord(image, 4, 46);
  const char entities[] = "{\n\"classname\" \"worldspawn\"\n}\n";
  // Takes the current end as the lump's offset and adds no padding. The 5 light bytes start at
  // 144, so the models start at 149, and the reader has to cope with records that are not aligned.
  auto append = [&](int lump, const void* data, int length) {
    SetWord(image, 8 + 8 * lump, int32_t(image.size()));
    SetWord(image, 12 + 8 * lump, length);
    image.insert(image.end(), static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + length);
  };
  const uint8_t light[5] = {1, 2, 3, 4, 5};
  append(LUMP_LIGHTMAPS, light, 5);
  BspModel model{};
  model.boundsMax[0] = 64.0f;
  append(LUMP_MODELS, &model, sizeof(model));
  // sizeof counts the terminating NUL, so it is part of the lump.
  append(LUMP_ENTITIES, entities, sizeof(entities));
  // An empty lump whose offset equals the file size is still inside the file and must be accepted.
  // Empty lumps are found by their zero length, so this runs after the appends.
  for (int lump = 0; lump < BSP_LUMP_COUNT; lump++)
    if (LumpLength(image, lump) == 0) SetWord(image, 8 + 8 * lump, int32_t(image.size()));
  LoadBspImage("hand.bsp", image.data(), image.size());
  EXPECT_EQ(bsp.numModels, 1);
  EXPECT_EQ(bsp.numPlanes, 0);
  EXPECT_EQ(bsp.lightBytesSize, 5);

  Bytes saved = BuildBspImage();
  // Saving moves the lumps into the writer's order and pads them, so contents are compared lump by
  // lump and not the whole image.
  for (int lump = 0; lump < BSP_LUMP_COUNT; lump++)
    EXPECT_EQ(LumpBytes(saved, lump), LumpBytes(image, lump)) << BspLumpName(lump);
  // The 5-byte lump takes 8 bytes; an empty lump sits where the next one starts.
  EXPECT_EQ(LumpLength(saved, LUMP_LIGHTMAPS), 5);
  EXPECT_EQ(LumpOffset(saved, LUMP_LIGHTGRID), LumpOffset(saved, LUMP_LIGHTMAPS) + 8);
  EXPECT_EQ(LumpLength(saved, LUMP_LIGHTGRID), 0);
  // The light grid comes between the lightmaps and the entities in the write order; being empty,
  // it shares its offset with the entities.
  EXPECT_EQ(LumpOffset(saved, LUMP_LIGHTGRID), LumpOffset(saved, LUMP_ENTITIES));
}

// Damages a copy of a good image in one way per case and expects the memory reader and the file
// reader to refuse it with the same message.
TEST_F(BspFileTest, MalformedLevelsAreRefusedWithAClearMessage) {
  FillSampleLevel();
  const Bytes good = BuildBspImage();
  Clean();
  // The undamaged image has to load; otherwise the refusals below would prove nothing about the
  // damage.
  ASSERT_EQ(FatalMessage(good), "(no error)");

  struct Case {
    const char* what;
    // A plain function pointer is enough, since the lambdas capture nothing.
    void (*mutate)(Bytes&);
    const char* message;  // the whole message, or a part of it for the cases that depend on the layout
  } cases[] = {
      {"short", [](Bytes& b) { b.resize(143); },
       "bad.bsp is truncated: 143 bytes, less than the 144-byte header of a level file"},
      {"magic", [](Bytes& b) { b[0] = 'I'; }, "bad.bsp is not a ZBSP file"},
      {"version", [](Bytes& b) { SetWord(b, 4, 47); }, "bad.bsp is version 47, not 46"},
      {"past end",
       [](Bytes& b) { SetWord(b, 12 + 8 * LUMP_MODELS, LumpLength(b, LUMP_MODELS) + int32_t(b.size())); },
       "bad.bsp: the models lump runs past the end of the file"},
      {"offset past end", [](Bytes& b) { SetWord(b, 8 + 8 * LUMP_PLANES, int32_t(b.size()) - 8); },
       "bad.bsp: the planes lump runs past the end of the file"},
      {"negative length", [](Bytes& b) { SetWord(b, 12 + 8 * LUMP_NODES, -36); },
       "bad.bsp: the nodes lump has a negative offset or length"},
      {"negative offset", [](Bytes& b) { SetWord(b, 8 + 8 * LUMP_NODES, -4); },
       "bad.bsp: the nodes lump has a negative offset or length (offset -4, length 108)"},
      {"huge offset", [](Bytes& b) { SetWord(b, 8 + 8 * LUMP_NODES, 0x7fffffff); },
       "bad.bsp: the nodes lump runs past the end of the file (offset 2147483647, length 108"},
      {"odd size", [](Bytes& b) { SetWord(b, 12 + 8 * LUMP_MODELS, 41); }, "Load BSPFile: odd lump size"},
      {"odd grid", [](Bytes& b) { SetWord(b, 12 + 8 * LUMP_LIGHTGRID, 9); }, "Load BSPFile: odd lump size"},
      {"over capacity",
       [](Bytes& b) {
         // The lump is moved to the start of the data so that its 257 * 72 = 18504 bytes fit
         // inside the file. The capacity check is then what refuses it, not the check against the
         // file's end.
         SetWord(b, 8 + 8 * LUMP_FOGS, BSP_HEADER_SIZE);
         SetWord(b, 12 + 8 * LUMP_FOGS, 257 * 72);
       },
       "bad.bsp: the fogs lump holds 257 records, more than MAX_MAP_FOGS (256)"},
      {"short visibility", [](Bytes& b) { SetWord(b, 12 + 8 * LUMP_VISIBILITY, 4); },
       "bad.bsp: the visibility lump is 4 bytes long, too short for its cluster count and row size"},
      {"visibility rows",
       [](Bytes& b) { SetWord(b, size_t(LumpOffset(b, LUMP_VISIBILITY)) + 4, 2); },
       "bad.bsp: the visibility lump (11 bytes) cannot hold 3 clusters of 2 bytes"},
      {"negative clusters",
       [](Bytes& b) { SetWord(b, size_t(LumpOffset(b, LUMP_VISIBILITY)), -1); },
       "bad.bsp: the visibility lump (11 bytes) cannot hold -1 clusters of 1 bytes"},
      {"overflowing rows",
       [](Bytes& b) {
         // 65536 rows of 65536 bytes are 2^32 bytes, which is 0 in 32 bits. A product of that
         // width would seem to fit, so this case needs a wider calculation to be refused.
         SetWord(b, size_t(LumpOffset(b, LUMP_VISIBILITY)), 0x10000);
         SetWord(b, size_t(LumpOffset(b, LUMP_VISIBILITY)) + 4, 0x10000);
       },
       "bad.bsp: the visibility lump (11 bytes) cannot hold 65536 clusters of 65536 bytes"},
  };
  // The file reader checks the header and the visibility rows it reads on
  // its own, before it reads any lump.
  TempDir dir(true);
  for (const Case& c : cases) {
    // A fresh copy per case, so one case's damage cannot reach the next.
    Bytes image = good;
    c.mutate(image);
    std::string message = FatalMessage(image);
    // Compares only as many characters as the expected text has, which lets a case leave out an
    // ending that depends on the layout.
    EXPECT_EQ(message.substr(0, std::strlen(c.message)), c.message) << c.what;
    message = FileFatalMessage(image);
    EXPECT_EQ(message.substr(0, std::strlen(c.message)), c.message) << c.what << " (file)";
  }
  EXPECT_EQ(FileFatalMessage(Bytes()), "bad.bsp is truncated: 0 bytes, less than the 144-byte header of a level file");
}

// Lumps of several megabytes are read, copied and zeroed in pieces on the
// worker threads: the file written is BuildBspImage's bytes, and reading it
// back, from the file or from memory, gives the same tables at any thread count.
TEST_F(BspFileTest, BigLumpsRoundTripAtEveryThreadCount) {
  TempDir dir;
  std::string reference;
  // The first pass, with one thread, supplies the reference file that the later thread counts must
  // reproduce byte for byte.
  for (int threads : {1, 2, 8, 15}) {
    Clean();
    // Set after Clean, which has just reset it.
    settings.threads = threads;
    FillSampleLevel();
    AllocDrawVerts(60000);  // 2.6 MB, not a whole number of pieces
    Fill(bsp.drawVerts, sizeof(DrawVert) * 60000, 21);
    SetLightBytes(3 * 1048576 + 11);
    // New light bytes must read as zero even when the clearing is shared among threads. The
    // assertion stops at the first wrong byte instead of reporting millions.
    for (int i = 0; i < bsp.lightBytesSize; i++) ASSERT_EQ(bsp.lightBytes[i], 0) << i;
    Fill(bsp.lightBytes, size_t(bsp.lightBytesSize), 22);
    const Bytes image = BuildBspImage();
    SaveBspFile(dir.File("big.bsp"));
    const std::string saved = ReadFile(dir.File("big.bsp"));
    ASSERT_EQ(saved, std::string(image.begin(), image.end())) << threads;
    // The image and the file could agree with each other yet differ between thread counts; the
    // reference catches that.
    if (reference.empty()) reference = saved;
    EXPECT_EQ(saved, reference) << threads;

    Clean();
    settings.threads = threads;
    ReadBspFile(dir.File("big.bsp"));
    EXPECT_EQ(bsp.numDrawVerts, 60000);
    // Building the image again compares all lumps at once, including those too small to be split.
    EXPECT_EQ(BuildBspImage(), image) << threads;
    Clean();
    settings.threads = threads;
    LoadBspImage("big.bsp", image.data(), image.size());
    EXPECT_EQ(BuildBspImage(), image) << threads;
  }
}

// Sets lumps exactly at their limits, where they must load, and then one byte past the limit for
// the entity text. The load is made through FatalMessage, so a refusal shows its text.
TEST_F(BspFileTest, LumpLimitsAndTheirEdges) {
  // Exactly at capacity is accepted; a visibility lump longer than its rows too.
  Bytes image(BSP_HEADER_SIZE + 256 * 72 + 12, 0);
  std::memcpy(image.data(), "ZBSP", 4);
  SetWord(image, 4, 46);
  // All lumps start out empty at the end of the file; the ones under test are then given an offset
  // and a length.
  for (int lump = 0; lump < BSP_LUMP_COUNT; lump++) SetWord(image, 8 + 8 * lump, int32_t(image.size()));
  SetWord(image, 8 + 8 * LUMP_FOGS, BSP_HEADER_SIZE);
  // 256 fogs of 72 bytes are 18432 bytes, the full capacity.
  SetWord(image, 12 + 8 * LUMP_FOGS, 256 * 72);
  SetWord(image, 8 + 8 * LUMP_VISIBILITY, BSP_HEADER_SIZE + 256 * 72);
  SetWord(image, 12 + 8 * LUMP_VISIBILITY, 12);
  // One cluster with a row of 2 bytes needs 8 + 2 = 10 bytes, so 2 of the lump's 12 are spare.
  SetWord(image, BSP_HEADER_SIZE + 256 * 72, 1);
  SetWord(image, BSP_HEADER_SIZE + 256 * 72 + 4, 2);
  EXPECT_EQ(FatalMessage(image), "(no error)");
  EXPECT_EQ(bsp.numFogs, 256);
  EXPECT_EQ(bsp.visDataSize, 12);
  EXPECT_EQ(bsp.entDataSize, 0);

  // A lump of any length in bytes is accepted for the byte lumps.
  SetWord(image, 8 + 8 * LUMP_LIGHTMAPS, BSP_HEADER_SIZE);
  SetWord(image, 12 + 8 * LUMP_LIGHTMAPS, 7);
  EXPECT_EQ(FatalMessage(image), "(no error)");
  EXPECT_EQ(bsp.lightBytesSize, 7);

  // An entity lump that fills its whole capacity without a NUL stays bounded.
  Bytes text(BSP_HEADER_SIZE + MAX_MAP_ENTSTRING, ' ');
  // Takes over the magic and the version; the loop below then replaces the whole directory, since
  // its offsets belong to the smaller image.
  std::memcpy(text.data(), image.data(), BSP_HEADER_SIZE);
  for (int lump = 0; lump < BSP_LUMP_COUNT; lump++) {
    SetWord(text, 8 + 8 * lump, int32_t(text.size()));
    SetWord(text, 12 + 8 * lump, 0);
  }
  SetWord(text, 8 + 8 * LUMP_ENTITIES, BSP_HEADER_SIZE);
  SetWord(text, 12 + 8 * LUMP_ENTITIES, MAX_MAP_ENTSTRING);
  // The text is an opening brace, a space, a closing brace and then spaces up to the end: one
  // entity without keys. With no NUL to find, the parser has to stop at the lump's length.
  text[BSP_HEADER_SIZE] = '{';
  text[BSP_HEADER_SIZE + 2] = '}';
  EXPECT_EQ(FatalMessage(text), "(no error)");
  ParseEntityLump();
  EXPECT_EQ(entityTable.num_entities, 1);
  // One byte more than the capacity. The image grows by a byte as well, so that the lump still
  // ends inside the file and the capacity is what refuses it.
  SetWord(text, 12 + 8 * LUMP_ENTITIES, MAX_MAP_ENTSTRING + 1);
  text.push_back(' ');
  EXPECT_EQ(FatalMessage(text), "bad.bsp: the entities lump holds 262145 records, more than MAX_MAP_ENTSTRING (262144)");
}

TEST_F(BspFileTest, MissingFile) {
  TempDir dir;
  try {
    ReadBspFile(dir.File("none.bsp"));
    // Reached only when no error was raised, and fails the test then.
    FAIL();
  } catch (const FatalError& e) {
    EXPECT_EQ(std::string(e.what()), "Error opening " + dir.File("none.bsp"));
  }
}

TEST_F(BspFileTest, DrawVertsGrowth) {
  // Writes a distinct value into each vertex, so the copy made when the buffer grows can be
  // checked.
  for (int i = 0; i < 14169; i++) {
    IncDrawVerts();
    bsp.drawVerts[i].position[0] = float(i);
  }
  // The buffer is now exactly full, which makes the next call grow it by half: 14169 + 7084 =
  // 21253.
  EXPECT_EQ(bsp.drawVertsCapacity, 14169);
  IncDrawVerts();
  EXPECT_EQ(bsp.numDrawVerts, 14170);
  EXPECT_EQ(bsp.drawVertsCapacity, 21253);
  bool kept = true;
  for (int i = 0; i < 14169; i++) kept = kept && bsp.drawVerts[i].position[0] == float(i);
  EXPECT_TRUE(kept);
  // The added vertex must be zeroed, not left with whatever the new memory held.
  EXPECT_EQ(bsp.drawVerts[14169].position[0], 0.0f);

  // From the small capacities AllocDrawVerts can leave.
  for (int start : {0, 1, 2}) {
    AllocDrawVerts(start);
    for (int i = 0; i < 3; i++) IncDrawVerts();
    EXPECT_EQ(bsp.numDrawVerts, start + 3);
    EXPECT_GE(bsp.drawVertsCapacity, bsp.numDrawVerts);
    // Touches the last byte of the last vertex, where a buffer that is too short would be overrun.
    bsp.drawVerts[bsp.numDrawVerts - 1].color[3] = 255;
  }

  // A buffer sized by AllocDrawVerts grows by half from its own capacity.
  struct Growth {
    // From 1 the buffer must reach 2 although half of 1 rounds down to 0. From 400000 half more
    // would be 600000, and the limit caps it.
    int start;
    int grown;
  } growths[] = {{1, 2}, {2, 3}, {100, 150}, {14169, 21253}, {400000, MAX_MAP_DRAW_VERTS}};
  for (const Growth& g : growths) {
    SCOPED_TRACE(g.start);
    AllocDrawVerts(g.start);
    // Marks the last vertex in use, the one that a copy ending too early would lose.
    bsp.drawVerts[g.start - 1].position[1] = 7.0f;
    IncDrawVerts();
    EXPECT_EQ(bsp.drawVertsCapacity, g.grown);
    EXPECT_EQ(bsp.drawVerts[g.start - 1].position[1], 7.0f);
  }

  // The limit is raised by IncDrawVerts itself.
  AllocDrawVerts(MAX_MAP_DRAW_VERTS - 1);
  IncDrawVerts();
  EXPECT_EQ(bsp.numDrawVerts, MAX_MAP_DRAW_VERTS);
  try {
    IncDrawVerts();
    FAIL();
  } catch (const FatalError& e) {
    EXPECT_STREQ(e.what(), "MAX_MAP_DRAW_VERTS");
  }
  // The refused call must leave the count as it was.
  EXPECT_EQ(bsp.numDrawVerts, MAX_MAP_DRAW_VERTS);
}

TEST_F(BspFileTest, HeapTableSizing) {
  // ResetDrawSurfaces makes room for the maximum number of surfaces but leaves the count alone,
  // whereas AllocDrawSurfaces sets both count and capacity to its argument.
  bsp.numDrawSurfaces = 3;
  ResetDrawSurfaces();
  EXPECT_EQ(bsp.drawSurfacesCapacity, MAX_MAP_DRAW_SURFS);
  EXPECT_EQ(bsp.numDrawSurfaces, 3);
  // Reads the last slot to show that the whole table exists and is zeroed.
  EXPECT_EQ(bsp.drawSurfaces[MAX_MAP_DRAW_SURFS - 1].kind, 0);
  AllocDrawSurfaces(4);
  EXPECT_EQ(bsp.numDrawSurfaces, 4);
  EXPECT_EQ(bsp.drawSurfacesCapacity, 4);
  SetLightBytes(10);
  EXPECT_EQ(bsp.lightBytesSize, 10);
  EXPECT_EQ(bsp.lightBytes[9], 0);
  // A size of zero leaves a null pointer, not an empty buffer.
  SetLightBytes(0);
  EXPECT_EQ(bsp.lightBytes, nullptr);
  SetGridPoints(2);
  EXPECT_EQ(bsp.numGridPoints, 2);
  // Freeing clears the counts along with the pointers, so no count refers to a buffer that is
  // gone.
  FreeBspBuffers();
  EXPECT_EQ(bsp.drawSurfaces, nullptr);
  EXPECT_EQ(bsp.numGridPoints, 0);
}

TEST_F(BspFileTest, LumpTablePrintout) {
  FillSampleLevel();
  // The list is emptied after its text went into the lump; the table must still show the sample's
  // two entities.
  EmptyEntityList();
  ConsoleCapture console;
  PrintBspLumpTable();
  // The sizes are count times record size, such as 2 models of 40 bytes or 9 vertices of 44.
  // Lightmaps are counted in whole pages: 98309 / 49152 gives 2, and the 5 bytes left over appear
  // only in the size.
  EXPECT_EQ(console.Text(),
            std::string("     2 models            80\n"
            "     2 shaders          144\n"
            "     2 brushes           24\n"
            "     7 brushsides        56\n"
            "     1 fogs              72\n"
            "     4 planes            64\n") +
            FormatString("     2 entdata      %7i\n", bsp.entDataSize) +
            "\n"
            "     3 nodes            108\n"
            "     4 leafs            192\n"
            "     5 leafsurfaces      20\n"
            "     3 leafbrushes       12\n"
            "     9 drawverts        396\n"
            "     8 drawindexes       32\n"
            "     2 drawsurfaces     208\n"
            "     2 lightmaps      98309\n"
            "       visibility        11\n");
}

// The expected values come from sizeof, offsetof and the arrays themselves, so a record or array
// that changes without its entry in BSP_LUMPS fails here.
TEST_F(BspFileTest, LumpTableAgreesWithTheRecordStructs) {
  struct Expected {
    int lump;
    size_t recordSize;
    size_t fixedBytes;  // of the fixed array; 0: a heap buffer
    int capacity;
    const char* limitName;
    // Says whether the converted words repeat in each record, stand once at the start of the lump,
    // or do not occur.
    LumpWordScope scope;
    size_t firstWordByte;
    size_t wordCount;
    const int* count;
    // A function and not a pointer, because a heap buffer's address changes when it is allocated
    // during the check.
    const void* (*records)();
  };
  const Expected table[] = {
      {LUMP_ENTITIES, 1, sizeof(bsp.entData), MAX_MAP_ENTSTRING, "MAX_MAP_ENTSTRING", WORDS_NONE, 0, 0,
       &bsp.entDataSize, [] { return static_cast<const void*>(bsp.entData); }},
      {LUMP_SHADERS, sizeof(BspShader), sizeof(bsp.shaders), MAX_MAP_SHADERS, "MAX_MAP_SHADERS", WORDS_EACH_RECORD,
       offsetof(BspShader, surfaceFlags), 2, &bsp.numShaders, [] { return static_cast<const void*>(bsp.shaders); }},
      {LUMP_PLANES, sizeof(BspPlane), sizeof(bsp.planes), MAX_MAP_PLANES, "MAX_MAP_PLANES", WORDS_EACH_RECORD, 0,
       sizeof(BspPlane) / 4, &bsp.numPlanes, [] { return static_cast<const void*>(bsp.planes); }},
      {LUMP_NODES, sizeof(BspNode), sizeof(bsp.nodes), MAX_MAP_NODES, "MAX_MAP_NODES", WORDS_EACH_RECORD, 0,
       sizeof(BspNode) / 4, &bsp.numNodes, [] { return static_cast<const void*>(bsp.nodes); }},
      {LUMP_LEAFS, sizeof(BspLeaf), sizeof(bsp.leafs), MAX_MAP_LEAFS, "MAX_MAP_LEAFS", WORDS_EACH_RECORD, 0,
       sizeof(BspLeaf) / 4, &bsp.numLeafs, [] { return static_cast<const void*>(bsp.leafs); }},
      {LUMP_LEAFSURFACES, sizeof(int32_t), sizeof(bsp.leafSurfaces), MAX_MAP_LEAFFACES, "MAX_MAP_LEAFFACES",
       WORDS_EACH_RECORD, 0, 1, &bsp.numLeafSurfaces, [] { return static_cast<const void*>(bsp.leafSurfaces); }},
      {LUMP_LEAFBRUSHES, sizeof(int32_t), sizeof(bsp.leafBrushes), MAX_MAP_LEAFBRUSHES, "MAX_MAP_LEAFBRUSHES",
       WORDS_EACH_RECORD, 0, 1, &bsp.numLeafBrushes, [] { return static_cast<const void*>(bsp.leafBrushes); }},
      {LUMP_MODELS, sizeof(BspModel), sizeof(bsp.models), MAX_MAP_MODELS, "MAX_MAP_MODELS", WORDS_EACH_RECORD, 0,
       sizeof(BspModel) / 4, &bsp.numModels, [] { return static_cast<const void*>(bsp.models); }},
      {LUMP_BRUSHES, sizeof(BspBrush), sizeof(bsp.brushes), MAX_MAP_BRUSHES, "MAX_MAP_BRUSHES", WORDS_EACH_RECORD, 0,
       sizeof(BspBrush) / 4, &bsp.numBrushes, [] { return static_cast<const void*>(bsp.brushes); }},
      {LUMP_BRUSHSIDES, sizeof(BspBrushSide), sizeof(bsp.brushSides), MAX_MAP_BRUSHSIDES, "MAX_MAP_BRUSHSIDES",
       WORDS_EACH_RECORD, 0, sizeof(BspBrushSide) / 4, &bsp.numBrushSides,
       [] { return static_cast<const void*>(bsp.brushSides); }},
      {LUMP_DRAWVERTS, sizeof(DrawVert), 0, 0, nullptr, WORDS_EACH_RECORD, 0, offsetof(DrawVert, color) / 4,
       &bsp.numDrawVerts, [] { return static_cast<const void*>(bsp.drawVerts); }},
      {LUMP_DRAWINDEXES, sizeof(int32_t), sizeof(bsp.drawIndexes), MAX_MAP_DRAW_INDEXES, "MAX_MAP_DRAW_INDEXES",
       WORDS_EACH_RECORD, 0, 1, &bsp.numDrawIndexes, [] { return static_cast<const void*>(bsp.drawIndexes); }},
      {LUMP_FOGS, sizeof(BspFog), sizeof(bsp.fogs), MAX_MAP_FOGS, "MAX_MAP_FOGS", WORDS_EACH_RECORD,
       offsetof(BspFog, brushIndex), 2, &bsp.numFogs, [] { return static_cast<const void*>(bsp.fogs); }},
      {LUMP_DRAWSURFACES, sizeof(BspDrawSurface), 0, 0, nullptr, WORDS_EACH_RECORD, 0, sizeof(BspDrawSurface) / 4,
       &bsp.numDrawSurfaces, [] { return static_cast<const void*>(bsp.drawSurfaces); }},
      {LUMP_LIGHTMAPS, 1, 0, 0, nullptr, WORDS_NONE, 0, 0, &bsp.lightBytesSize,
       [] { return static_cast<const void*>(bsp.lightBytes); }},
      {LUMP_LIGHTGRID, sizeof(BspLightGridPoint), 0, 0, nullptr, WORDS_NONE, 0, 0, &bsp.numGridPoints,
       [] { return static_cast<const void*>(bsp.gridPoints); }},
      {LUMP_VISIBILITY, 1, sizeof(bsp.visData), MAX_MAP_VISIBILITY, "MAX_MAP_VISIBILITY", WORDS_LUMP_START, 0, 2,
       &bsp.visDataSize, [] { return static_cast<const void*>(bsp.visData); }},
  };
  ASSERT_EQ(std::size(table), size_t(BSP_LUMP_COUNT));
  for (int i = 0; i < BSP_LUMP_COUNT; i++) {
    const Expected& e = table[i];
    const BspLumpInfo& info = BSP_LUMPS[e.lump];
    SCOPED_TRACE(info.name);
    // The rows stand in lump number order, so a missing or swapped row is noticed.
    EXPECT_EQ(e.lump, i);
    EXPECT_EQ(size_t(info.recordSize), e.recordSize);
    EXPECT_EQ(info.capacity, e.capacity);
    // A null name is replaced by a dash, since a std::string cannot be made from a null pointer.
    EXPECT_EQ(std::string(info.limitName ? info.limitName : "-"), std::string(e.limitName ? e.limitName : "-"));
    // The table holds a pointer to a member; applied to bsp it must give the address of the
    // expected counter.
    EXPECT_EQ(&(bsp.*info.count), e.count);
    EXPECT_EQ(info.wordScope, e.scope);
    EXPECT_EQ(size_t(info.firstWordByte), e.firstWordByte);
    EXPECT_EQ(size_t(info.wordCount), e.wordCount);
    // The converted words must end within the record, or the conversion would reach into the next
    // one. Visibility is left out: its record is one byte and its two words belong to the lump.
    if (info.wordScope == WORDS_EACH_RECORD) {
      EXPECT_LE(size_t(info.firstWordByte + 4 * info.wordCount), e.recordSize);
    }
    if (e.fixedBytes > 0) {
      // A full lump fits its array.
      EXPECT_EQ(info.allocate, nullptr);
      EXPECT_LE(size_t(info.capacity) * e.recordSize, e.fixedBytes);
      EXPECT_EQ(info.records(), e.records());
    } else {
      // Stops the test before a null function is called.
      ASSERT_NE(info.allocate, nullptr);
      // Allocating must set the lump's own counter and move its own pointer; asking for 0
      // afterwards returns the count to zero.
      info.allocate(3);
      EXPECT_EQ(*e.count, 3);
      EXPECT_NE(info.records(), nullptr);
      EXPECT_EQ(info.records(), e.records());
      info.allocate(0);
      EXPECT_EQ(*e.count, 0);
    }
  }
}

TEST_F(BspFileTest, LumpOrdersHoldEveryLumpOnce) {
  const std::array<int, BSP_LUMP_COUNT> read = {
      LUMP_SHADERS,     LUMP_MODELS,     LUMP_PLANES,     LUMP_LEAFS,     LUMP_NODES,        LUMP_LEAFSURFACES,
      LUMP_LEAFBRUSHES, LUMP_BRUSHES,    LUMP_BRUSHSIDES, LUMP_DRAWVERTS, LUMP_DRAWSURFACES, LUMP_FOGS,
      LUMP_DRAWINDEXES, LUMP_VISIBILITY, LUMP_LIGHTMAPS,  LUMP_ENTITIES,  LUMP_LIGHTGRID};
  EXPECT_EQ(BSP_READ_ORDER, read);
  const std::array<int, BSP_LUMP_COUNT> write = {1, 2, 4, 3, 8, 9, 5, 6, 7, 10, 13, 16, 14, 15, 0, 12, 11};
  EXPECT_EQ(BSP_WRITE_ORDER, write);
  // Counts how often each lump occurs. A repeated lump would mean that another is missing, which
  // the size of the array alone cannot show.
  for (const auto* order : {&BSP_READ_ORDER, &BSP_WRITE_ORDER}) {
    int seen[BSP_LUMP_COUNT] = {};
    for (int lump : *order) {
      // Checked before the lump number is used as an index into seen.
      ASSERT_TRUE(lump >= 0 && lump < BSP_LUMP_COUNT);
      seen[lump]++;
    }
    for (int lump = 0; lump < BSP_LUMP_COUNT; lump++) EXPECT_EQ(seen[lump], 1) << BspLumpName(lump);
  }
}

TEST_F(BspFileTest, WordLayoutNamesEachConvertedWord) {
  // 'w' marks the bytes of a converted word, '.' a byte kept as it is; a
  // converter that reverses its four bytes shows which words were visited.
  auto words = [](int n) { return std::string(size_t(n), 'w'); };
  auto kept = [](int n) { return std::string(size_t(n), '.'); };
  // A second record shows that the conversion advances by the right record size.
  auto twice = [](const std::string& record) { return record + record; };
  struct Case {
    int lump;
    // Its length is also the size of the test data.
    std::string layout;  // of the whole sample lump
  } cases[] = {
      {LUMP_ENTITIES, kept(5)},
      {LUMP_SHADERS, twice(kept(64) + words(8))},
      {LUMP_PLANES, twice(words(16))},
      {LUMP_NODES, words(36)},
      {LUMP_LEAFS, words(48)},
      {LUMP_LEAFSURFACES, words(8)},
      {LUMP_LEAFBRUSHES, words(4)},
      {LUMP_MODELS, words(40)},
      {LUMP_BRUSHES, twice(words(12))},
      {LUMP_BRUSHSIDES, words(8)},
      {LUMP_DRAWVERTS, twice(words(40) + kept(4))},
      {LUMP_DRAWINDEXES, words(12)},
      {LUMP_FOGS, twice(kept(64) + words(8))},
      {LUMP_DRAWSURFACES, twice(words(104))},
      {LUMP_LIGHTMAPS, kept(6)},
      {LUMP_LIGHTGRID, twice(kept(8))},
      {LUMP_VISIBILITY, words(8) + kept(3)},
      {LUMP_VISIBILITY, kept(7)},  // too short for its two words
      {LUMP_VISIBILITY, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(BspLumpName(c.lump)) + " of " + std::to_string(c.layout.size()) + " bytes");
    Bytes data(c.layout.size());
    // Each byte holds its own position. The largest sample has 208 bytes, so the values stay
    // distinct in 8 bits.
    for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<uint8_t>(i);
    // Reversing the bytes by hand gives the same result on any host, whatever its byte order.
    ConvertLumpWords(c.lump, data.data(), int(data.size()),
                     [](uint8_t* word) { std::reverse(word, word + 4); });
    std::string seen;
    for (size_t i = 0; i < data.size(); i++) {
      // Where byte i comes from when its word is reversed: for i = 5 it is 4 + 3 - 1 = 6. This
      // relies on the words starting at multiples of 4, as they do in all the layouts above.
      size_t mirrored = i / 4 * 4 + 3 - i % 4;
      // A question mark means a byte that was neither kept nor reversed within its word, for
      // example by a conversion that started at the wrong byte.
      seen += data[i] == i ? '.' : data[i] == mirrored ? 'w' : '?';
    }
    EXPECT_EQ(seen, c.layout);
  }
}

}  // namespace
