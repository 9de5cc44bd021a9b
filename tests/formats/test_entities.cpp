/*
 * Checks how the entity text of a map is read into the global entity table, edited there and
 * written back. A test stores text in bsp.entData, ParseEntityLump turns it into records in
 * entityTable, and WriteEntityLump puts new text into the same buffer. The map data, the table and
 * the tokenizer are shared globals, so the fixture resets them around each test. Malformed or
 * oversized input must end in a FatalError.
 */
#include "formats/entities.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "formats/bspfile.h"
#include "formats/tokenizer.h"
#include "base/output.h"

namespace {

class EntitiesTest : public testing::Test {
 protected:
  void SetUp() override {
    ResetEntities();
    ResetBspFile();
    ResetTokenizer();
  }
  void TearDown() override {
    // This reset runs while a test's release callback is still installed, because records holding
    // brushes or patches are handed to it. The callback is then cleared separately, since the
    // reset keeps it.
    ResetEntities();
    SetEntityPrimitiveRelease(nullptr);
    ResetBspFile();
    ResetTokenizer();
  }
};

// Copies the terminating zero and counts it, so "{ }" gives an entDataSize of 4. The text must fit
// in bsp.entData, as no length is checked here.
void SetEntityLump(const std::string& text) {
  std::memcpy(bsp.entData, text.c_str(), text.size() + 1);
  bsp.entDataSize = static_cast<int>(text.size() + 1);
}

// Leaves out the counted terminator. A size of 0 gives an empty string instead of a length of -1.
std::string EntityLumpText() { return std::string(bsp.entData, bsp.entDataSize > 0 ? bsp.entDataSize - 1 : 0); }

std::string ParseMessage(const std::string& text) {
  SetEntityLump(text);
  try {
    ParseEntityLump();
  } catch (const FatalError& e) {
    return e.what();
  }
  return "(no error)";
}

// A new pair goes to the front of its entity's list, so writing reverses the order of reading. The
// empty second entity takes a record and counts towards the 3, but produces no text.
TEST_F(EntitiesTest, TextRoundTripReversesPairsTrimsAndDropsEmptyEntities) {
  SetEntityLump(
      "{\n\"classname\" \"worldspawn\"\n\"message\" \"hello world   \"\n}\n"
      "{\n}\n"
      "{ \"classname\" \"light\" \"origin\" \"1 2 3\" }");
  ParseEntityLump();
  ASSERT_EQ(entityTable.num_entities, 3);
  EXPECT_EQ(entityTable.entities[1].pairs, nullptr);
  EXPECT_STREQ(EntityKeyValue(&entityTable.entities[0], "message"), "hello world");
  WriteEntityLump();
  std::string expected =
      "{\n\"message\" \"hello world\"\n\"classname\" \"worldspawn\"\n}\n"
      "{\n\"origin\" \"1 2 3\"\n\"classname\" \"light\"\n}\n";
  EXPECT_EQ(EntityLumpText(), expected);
  EXPECT_EQ(bsp.entDataSize, static_cast<int>(expected.size() + 1));
  EXPECT_EQ(bsp.entData[bsp.entDataSize - 1], 0);

  // Reading the written text and writing it again reverses the pairs back.
  ParseEntityLump();
  // Parsing has replaced the earlier three records, so only the two written entities come out.
  WriteEntityLump();
  EXPECT_EQ(EntityLumpText(),
            "{\n\"classname\" \"worldspawn\"\n\"message\" \"hello world\"\n}\n"
            "{\n\"classname\" \"light\"\n\"origin\" \"1 2 3\"\n}\n");
}

TEST_F(EntitiesTest, EmptyLumpHasNoEntities) {
  for (const char* text : {"", "  \n"}) {
    SetEntityLump(text);
    ParseEntityLump();
    EXPECT_EQ(entityTable.num_entities, 0);
  }
  bsp.entDataSize = 0;
  ParseEntityLump();
  EXPECT_EQ(entityTable.num_entities, 0);
}

// A key of 30 characters and a value of 1022 are the longest accepted; one character more in
// either is fatal.
TEST_F(EntitiesTest, KeyAndValueLimits) {
  std::string key30(30, 'k'), value1022(1022, 'v');
  SetEntityLump("{ \"" + key30 + "\" \"" + value1022 + "\" }");
  ParseEntityLump();
  EXPECT_EQ(EntityKeyValue(&entityTable.entities[0], key30.c_str()), value1022);

  EXPECT_EQ(ParseMessage("{ \"" + std::string(31, 'k') + "\" \"v\" }"), "ParseEpar: token too long");
  EXPECT_EQ(ParseMessage("{ \"k\" \"" + std::string(1023, 'v') + "\" }"), "ParseEpar: token too long");
}

// The third case has all its tokens, but a value must stand on the same line as its key.
TEST_F(EntitiesTest, MalformedText) {
  struct Case {
    const char* text;
    const char* message;
  } cases[] = {
      {"\"classname\" \"x\"", "ParseEntity: { not found"},
      {"{ \"classname\" \"x\"", "ParseEntity: EOF without closing brace"},
      {"{ \"classname\"\n\"x\" }", "Line 1 is incomplete\n"},
      {"{ \"classname\" }", "ParseEntity: EOF without closing brace"},  // "}" is taken as the value
  };
  for (const Case& c : cases) EXPECT_EQ(ParseMessage(c.text), c.message) << c.text;
}

TEST_F(EntitiesTest, TableLimit) {
  std::string text;
  for (int i = 0; i < MAX_MAP_ENTITIES; i++) text += "{ }\n";
  SetEntityLump(text);
  ParseEntityLump();
  EXPECT_EQ(entityTable.num_entities, MAX_MAP_ENTITIES);
  EXPECT_EQ(ParseMessage(text + "{ }"), "num_entities == MAX_MAP_ENTITIES");
}

// A pair is written as two quoted strings, a space and a newline: k249 takes 4 + 1000 + 6 = 1010
// bytes.
TEST_F(EntitiesTest, WrittenTextLimit) {
  Entity* world = NewEntity();
  std::string big(1000, 'x');
  // Each pair takes about 1010 bytes: 250 fit in the lump, 260 do not.
  for (int i = 0; i < 250; i++) SetEntityKey(world, ("k" + std::to_string(i)).c_str(), big.c_str());
  WriteEntityLump();
  EXPECT_LT(bsp.entDataSize, MAX_MAP_ENTSTRING);
  for (int i = 250; i < 260; i++) SetEntityKey(world, ("k" + std::to_string(i)).c_str(), big.c_str());
  EXPECT_THROW(WriteEntityLump(), FatalError);
}

// Stands in for the compile's release of brushes and patches, which this
// library cannot see.
std::vector<Entity*> released;
// Clearing both pointers marks the record as owning nothing, so a later reset does not hand it
// over again.
void RecordRelease(Entity* entity) {
  released.push_back(entity);
  entity->brushes = nullptr;
  entity->patches = nullptr;
}

TEST_F(EntitiesTest, ResetAndReusedRecordsReleaseTheirPrimitives) {
  // Markers only: the fake release never follows them.
  Brush* brushMarker = reinterpret_cast<Brush*>(&entityTable);
  Patch* patchMarker = reinterpret_cast<Patch*>(&entityTable);
  released.clear();
  SetEntityPrimitiveRelease(RecordRelease);

  SetEntityLump("{ \"classname\" \"old\" } { } { }");
  ParseEntityLump();
  entityTable.entities[0].brushes = brushMarker;
  entityTable.entities[0].firstDrawSurface = 7;
  entityTable.entities[2].patches = patchMarker;
  EmptyEntityList();
  Entity* fresh = NewEntity();
  EXPECT_EQ(fresh, &entityTable.entities[0]);
  // Only the reused record has been released so far. Record 2 keeps its patches until the reset
  // below.
  EXPECT_EQ(released, std::vector<Entity*>{fresh});
  EXPECT_EQ(fresh->pairs, nullptr);
  EXPECT_EQ(fresh->brushes, nullptr);
  EXPECT_EQ(fresh->firstDrawSurface, 0);
  EXPECT_STREQ(EntityKeyValue(fresh, "classname"), "");

  // Records past the count are released too; records without primitives are not handed over.
  fresh->brushes = brushMarker;
  fresh->patches = patchMarker;
  released.clear();
  ResetEntities();
  // Record 0 holds both brushes and patches yet is handed over once. Record 1 had neither, and
  // record 2 lies past the count of 1.
  EXPECT_EQ(released, (std::vector<Entity*>{&entityTable.entities[0], &entityTable.entities[2]}));
  EXPECT_EQ(entityTable.entities[2].patches, nullptr);
  EXPECT_EQ(entityTable.releasePrimitives, &RecordRelease);  // the reset keeps the release
}

TEST_F(EntitiesTest, KeyLookups) {
  Entity* e = NewEntity();
  SetEntityKey(e, "origin", "1.5 -2");
  SetEntityKey(e, "classname", "light");
  SetEntityKey(e, "light", "300");
  // Replacing keeps the pair's place.
  SetEntityKey(e, "classname", "info_null");
  ASSERT_NE(e->pairs, nullptr);
  EXPECT_STREQ(e->pairs->key, "light");
  EXPECT_STREQ(e->pairs->next->key, "classname");
  EXPECT_STREQ(e->pairs->next->value, "info_null");

  EXPECT_FLOAT_EQ(EntityKeyFloat(e, "light"), 300.0f);
  EXPECT_EQ(EntityKeyFloat(e, "missing"), 0.0f);
  EXPECT_STREQ(EntityKeyValue(e, "Origin"), "");  // case-sensitive
  // The nines prove that all three components are written: "1.5 -2" lacks a third number, which
  // becomes 0.
  float v[3] = {9, 9, 9};
  EntityKeyVector(e, "origin", v);
  EXPECT_EQ(v[0], 1.5f);
  EXPECT_EQ(v[1], -2.0f);
  EXPECT_EQ(v[2], 0.0f);
  EntityKeyVector(e, "missing", v);
  EXPECT_EQ(v[0], 0.0f);
  EXPECT_EQ(v[1], 0.0f);
  EXPECT_EQ(v[2], 0.0f);
}

// Control characters and the bytes 0x80 and 0xFF are trimmed like spaces, while the inner space
// stays.
TEST_F(EntitiesTest, TrimTrailingBlanks) {
  char text[] = "a b \t\n\x80\xff";
  TrimTrailingBlanks(text);
  EXPECT_STREQ(text, "a b");
  std::string s = " \x01";
  TrimTrailingBlanks(s);
  EXPECT_EQ(s, "");
}

}  // namespace
