// The patch parser: control point order, shaders, the trailing pair of the
// new format, sizes, degenerate patches and the switches and shifts that
// touch patches.
#include <string>

#include "map_fixture.h"

namespace {

class PatchTest : public MapFixture {
 protected:
  // A width x height patch whose control point (i, j) is (x0 + 8i, 8j, z).
  static std::string PatchText(int width, int height, float x0 = 0, float z = 0, const std::string& trailer = "",
                               const std::string& size = "") {
    std::string s = "{\npatchDef2\n{\ntest/curve\n";
    s += size.empty() ? FormatString("( %d %d 0 0 0 )\n", width, height) : size + "\n";
    s += "(\n";
    for (int i = 0; i < width; i++) {
      s += "( ";
      for (int j = 0; j < height; j++)
        s += FormatString("( %g %d %g %d %d ) ", x0 + 8 * i, 8 * j, z + ((i == 1 && j == 1) ? 4.0f : 0.0f), i, j);
      s += ")\n";
    }
    return s + ")\n" + trailer + "}\n}\n";
  }
};

TEST_F(PatchTest, ControlPointsAreReadColumnByColumn) {
  Load(World(PatchText(3, 5) + PatchText(5, 3, 100)));
  EXPECT_EQ(mapState.numPatches, 2);
  EXPECT_EQ(mapState.numMapBrushSides, 2);
  Patch* p = EntityAt(0).patches;
  ASSERT_NE(p, nullptr);
  ASSERT_NE(p->next, nullptr);
  EXPECT_EQ(p->next->next, nullptr);
  // Newest first.
  EXPECT_EQ(p->mesh.width, 5);
  EXPECT_EQ(p->mesh.height, 3);
  EXPECT_EQ(p->next->mesh.width, 3);
  EXPECT_EQ(p->next->mesh.height, 5);
  EXPECT_STREQ(p->shaderInfo->shaderName, "textures/test/curve");
  const Mesh& m = p->next->mesh;
  for (int j = 0; j < m.height; j++) {
    for (int i = 0; i < m.width; i++) {
      const DrawVert& v = m.verts[j * m.width + i];
      EXPECT_EQ(v.position[0], 8.0f * i);
      EXPECT_EQ(v.position[1], 8.0f * j);
      EXPECT_EQ(v.texCoord[0], static_cast<float>(i));
      EXPECT_EQ(v.texCoord[1], static_cast<float>(j));
    }
  }
  EXPECT_EQ(m.verts[1 * 3 + 1].position[2], 4.0f);
}

TEST_F(PatchTest, TheNewFormatSkipsOnePairBeforeTheEnd) {
  Load(World(NewBox(Vec3(0, 0, 0), Vec3(8, 8, 8)) + PatchText(3, 3, 0, 0, "\"key\" \"value\"\n")));
  ASSERT_NE(EntityAt(0).patches, nullptr);
  // In an old-format map the pair is not skipped, so the block does not close.
  ResetAll();
  SetUp();
  EXPECT_EQ(LoadError(World(OldBox(Vec3(0, 0, 0), Vec3(8, 8, 8)) + PatchText(3, 3, 0, 0, "\"key\" \"value\"\n"))),
            "MatchToken( \"}\" ) failed at line 21 in file " + dir.File("test.map"));
}

TEST_F(PatchTest, SizesMustBeOddFromThreeToThirtyTwo) {
  const char* bad[] = {"( 2 3 0 0 0 )", "( 3 4 0 0 0 )", "( 1 3 0 0 0 )", "( 33 3 0 0 0 )",
                       "( -1 3 0 0 0 )", "( 3 nan 0 0 0 )", "( 3 1e10 0 0 0 )"};
  for (const char* size : bad) {
    ResetAll();
    SetUp();
    EXPECT_EQ(LoadError(World(PatchText(3, 3, 0, 0, "", size))), "ParsePatch: bad size") << size;
  }
  ResetAll();
  SetUp();
  Load(World(PatchText(31, 3)));
  EXPECT_EQ(EntityAt(0).patches->mesh.width, 31);
}

TEST_F(PatchTest, BadNumbersAndTheSideLimit) {
  std::string text = World(PatchText(3, 3));
  std::string inf = text;
  inf.replace(inf.find("( 8 8 4 1 1 )"), 13, "( 8 8 4 inf 1 )");
  EXPECT_EQ(LoadError(inf), "Entity 0, Brush 0: non-finite number in the map");
  std::string far = text;
  far.replace(far.find("( 8 8 4 1 1 )"), 13, "( 8 -2000000 4 1 1 )");
  ResetAll();
  SetUp();
  EXPECT_EQ(LoadError(far), "Entity 0, Brush 0: point coordinate -2000000 beyond +-1048576");

  ResetAll();
  SetUp();
  mapState.scratchBrush = AllocBrush(MAX_BUILD_SIDES);
  mapState.numMapBrushSides = MAX_MAP_BRUSHSIDES;
  OpenScriptText(text.data(), static_cast<int>(text.size()));
  try {
    ParseMapEntity();
    FAIL() << "no error";
  } catch (const FatalError& e) {
    EXPECT_STREQ(e.what(), "MAX_MAP_BRUSHSIDES");
  }
}

TEST_F(PatchTest, DegenerateAndDroppedPatches) {
  std::string line = "{\npatchDef2\n{\ntest/curve\n( 3 3 0 0 0 )\n(\n";
  for (int i = 0; i < 3; i++) {
    line += "( ";
    for (int j = 0; j < 3; j++) line += FormatString("( %d %d %d 0 0 ) ", 3 * i + j, 6 * i + 2 * j, 0);
    line += ")\n";
  }
  line += ")\n}\n}\n";
  std::string point = "{\npatchDef2\n{\ntest/curve\n( 3 3 0 0 0 )\n(\n";
  for (int i = 0; i < 3; i++) point += "( ( 5 5 5 0 0 ) ( 5 5 5 0 0 ) ( 5 5 5.0005 0 0 ) )\n";
  point += ")\n}\n}\n";
  ConsoleCapture console;
  Load(World(line + point + PatchText(3, 3)));
  std::string doc = FeedbackDocumentText();
  EXPECT_NE(doc.find("Entity 0, Brush 0: degenerate patch"), std::string::npos);
  EXPECT_NE(doc.find("Entity 0, Brush 1: degenerate patch"), std::string::npos);
  ASSERT_NE(EntityAt(0).patches, nullptr);
  EXPECT_EQ(EntityAt(0).patches->next, nullptr);
  EXPECT_EQ(mapState.numPatches, 3);

  ResetAll();
  SetUp();
  settings.nocurves = true;
  Load(World(PatchText(3, 3)));
  EXPECT_EQ(EntityAt(0).patches, nullptr);
  EXPECT_EQ(mapState.numPatches, 1);
}

TEST_F(PatchTest, PatchesFollowTheirEntity) {
  ConsoleCapture console;
  Load(World(PatchText(3, 3)) + "{\n\"classname\" \"func_group\"\n\"origin\" \"0 0 10\"\n\"lightmapscale\" \"4\"\n" +
       PatchText(3, 3, 0, 10) + PatchText(3, 3, 50, 10) + "}\n" + "{\n\"classname\" \"group_info\"\n" +
       PatchText(3, 3) + "}\n");
  // The group's two patches, in their own order, in front of the world's.
  Patch* p = EntityAt(0).patches;
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->mesh.verts[0].position[0], 50.0f);
  EXPECT_EQ(p->mesh.verts[0].position[2], 0.0f);  // shifted by the origin
  EXPECT_EQ(p->lightmapScale, 4.0f);
  ASSERT_NE(p->next, nullptr);
  EXPECT_EQ(p->next->mesh.verts[0].position[0], 0.0f);
  ASSERT_NE(p->next->next, nullptr);
  EXPECT_EQ(p->next->next->lightmapScale, 0.0f);
  EXPECT_EQ(p->next->next->next, nullptr);
  EXPECT_EQ(entityTable.num_entities, 1);
}

}  // namespace
