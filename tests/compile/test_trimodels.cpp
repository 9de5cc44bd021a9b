// Triangle models: misc_model entities with MD3 and ASE models, their
// placement keys, the counters and every warning and refusal.
#include "compile/trimodels.h"

#include <cmath>
#include <string>

#include "common/files.h"
#include "compile/surfaces.h"
#include "formats/model_files.h"
#include "formats/models.h"
#include "map_fixture.h"

namespace {

// Each test starts from freshly written MD3 and ASE files and cleared surface, model and counter
// state. Run loads a map with a box as its world, then calls AddTriangleModels. Tests check the
// printed text and the surfaces read through MapDrawSurf.
class TriangleModelTest : public MapFixture {
 protected:
  // The base SetUp comes first because the model files are written through dir. Table tests call
  // TearDown and SetUp again for each case, so whatever a case relies on has to be rebuilt here.
  void SetUp() override {
    MapFixture::SetUp();
    ResetSurfaces();
    ResetModels();
    ResetTriangleModels();
    TestMd3Surface square = Md3Square("models/test/skin");
    // The low byte 0x40 is 64 of 256 steps, or 90 degrees away from +Z; the zero high byte leaves
    // the normal pointing along +X.
    square.normals = {0x0040, 0x0040, 0x0040, 0x0040};  // longitude a quarter turn: +X
    TestMd3Surface second = Md3Square("models/test/other");
    WriteFile(dir.File("models/square.md3"), BuildMd3({square, second}));
    // The bitmap is a full path ending in .tga, while the surface is expected to carry the shader
    // name textures/test/rock, without directory prefix or extension.
    std::string bitmap = dir.path() + "/textures/test/rock.tga";
    WriteFile(dir.File("models/tri.ase"), AseTriangleText("Box01", bitmap));
    // Made now, so their missing-image warnings are not part of what a case prints.
    for (const char* shader : {"models/test/skin", "models/test/other", "textures/test/rock"}) FindShaderInfo(shader);
  }
  void TearDown() override {
    ResetSurfaces();
    ResetModels();
    ResetTriangleModels();
    MapFixture::TearDown();
  }

  // The closing brace is appended directly, so every key line passed in has to end with its own
  // newline.
  static std::string Model(const std::string& keys) {
    return "{\n\"classname\" \"misc_model\"\n" + keys + "}\n";
  }
  // Loads the map and runs the phase; returns what it printed.
  std::string Run(const std::string& entities) {
    // The world is written first and so is entity 0; the first model after it is entity 1, the
    // number the refusal messages quote. Loading precedes the capture, which keeps the loader's
    // output out of the result.
    Load(World(OldBox(Vec3(-512, -512, -512), Vec3(512, 512, 512))) + entities);
    ConsoleCapture console;
    AddTriangleModels(nullptr);
    return console.Text();
  }
  // Only FatalError is turned into text. A run that finishes returns "no error", which matches
  // none of the expected messages and so fails the comparison.
  std::string RunError(const std::string& entities) {
    try {
      Run(entities);
    } catch (const FatalError& e) {
      return e.what();
    }
    return "no error";
  }
  static Vec3 Position(const DrawSurface& ds, int i) {
    const DrawVert& v = ds.verts[static_cast<size_t>(i)];
    return Vec3(v.position[0], v.position[1], v.position[2]);
  }
};

TEST_F(TriangleModelTest, AnMd3ModelBecomesOneSurfacePerModelSurface) {
  std::string printed = Run(Model("\"model\" \"models/square.md3\"\n\"origin\" \"100 200 300\"\n"));
  EXPECT_EQ(printed, "        2 triangle surfaces\n        8 triangle vertexes\n");
  ASSERT_EQ(NumMapDrawSurfs(), 2);
  const DrawSurface& ds = MapDrawSurf(0);
  EXPECT_STRCASEEQ(ds.shaderInfo->shaderName, "models/test/skin");
  EXPECT_STRCASEEQ(MapDrawSurf(1).shaderInfo->shaderName, "models/test/other");
  EXPECT_EQ(ds.miscModel, 1);
  EXPECT_EQ(ds.fogNum, -1);
  EXPECT_EQ(ds.lightmapNum, -1);
  ASSERT_EQ(ds.numVerts(), 4);
  EXPECT_EQ(ds.indexes, (std::vector<int>{0, 1, 2, 0, 2, 3}));
  // Vertex 2 is the model's corner (64, 32, 0); adding the origin (100, 200, 300) gives (164, 232,
  // 300).
  const DrawVert& v = ds.verts[2];
  EXPECT_EQ(v.position[0], 164.0f);
  EXPECT_EQ(v.position[1], 232.0f);
  EXPECT_EQ(v.position[2], 300.0f);
  EXPECT_EQ(v.texCoord[0], 1.0f);
  EXPECT_EQ(v.texCoord[1], 0.5f);
  EXPECT_EQ(v.lightmapCoord[0], 0.0f);
  EXPECT_NEAR(v.normal[0], 1.0f, 1e-6);
  EXPECT_NEAR(v.normal[2], 0.0f, 1e-6);
  for (int k = 0; k < 4; k++) EXPECT_EQ(v.color[k], 255);
}

TEST_F(TriangleModelTest, AngleAndScaleTransformMd3Models) {
  struct Case {
    std::string keys;
    Vec3 farCorner;  // where the model's (64, 32, 0) lands
    Vec3 normal;     // where the model's +X normal points
  };
  // A turn of 90 degrees maps (x, y) to (-y, x), so (64, 32) lands at (-32, 64). When both scale
  // keys are present the vector wins: the 2 is ignored and x stays 64. Zero scales count as unset
  // and leave the model at its own size. Normals keep unit length under scaling.
  const Case cases[] = {
      {"\"angle\" \"90\"\n", Vec3(-32, 64, 0), Vec3(0, 1, 0)},
      {"\"modelscale\" \"2\"\n", Vec3(128, 64, 0), Vec3(1, 0, 0)},
      {"\"modelscale\" \"2\"\n\"modelscale_vec\" \"1 1 3\"\n", Vec3(64, 32, 0), Vec3(1, 0, 0)},
      {"\"modelscale_vec\" \"0 0 0\"\n\"modelscale\" \"0\"\n", Vec3(64, 32, 0), Vec3(1, 0, 0)},
  };
  for (const Case& c : cases) {
    // The framework has already run SetUp once, so each round tears that down first. Without the
    // reset, surfaces of earlier cases would add to the expected count of 2.
    TearDown();
    SetUp();
    Run(Model("\"model\" \"models/square.md3\"\n" + c.keys));
    ASSERT_EQ(NumMapDrawSurfs(), 2) << c.keys;
    const DrawSurface& ds = MapDrawSurf(0);
    for (int j = 0; j < 3; j++) {
      EXPECT_NEAR(Position(ds, 2)[j], c.farCorner[j], 1e-4) << c.keys << j;
      EXPECT_NEAR(ds.verts[2].normal[j], c.normal[j], 1e-6) << c.keys << j;
    }
  }

  // Z is stretched alone: a model point at height 10 goes to 30.
  TearDown();
  SetUp();
  TestMd3Surface tall = Md3Square();
  // MD3 stores coordinates in steps of 1/64 unit, so 10 * 64 is read back as height 10 and the
  // scale of 3 takes it to 30.
  for (auto& p : tall.xyz) p[2] = 10 * 64;
  WriteFile(dir.File("models/tall.md3"), BuildMd3({tall}));
  Run(Model("\"model\" \"models/tall.md3\"\n\"modelscale_vec\" \"1 1 3\"\n"));
  EXPECT_EQ(Position(MapDrawSurf(0), 2)[2], 30.0f);
  EXPECT_EQ(Position(MapDrawSurf(0), 2)[0], 64.0f);
}

TEST_F(TriangleModelTest, AseModelsAreMovedButNeverTurned) {
  // The angle and scale keys are given on purpose: the corners checked below differ from the
  // model's only by the origin.
  std::string printed = Run(Model("\"model\" \"models/tri.ase\"\n\"origin\" \"8 16 24\"\n\"angle\" \"90\"\n"
                                  "\"modelscale\" \"4\"\n"));
  EXPECT_EQ(printed, "Processing '" + dir.File("models/tri.ase") +
                         "'\n        1 triangle surfaces\n        3 triangle vertexes\n");
  ASSERT_EQ(NumMapDrawSurfs(), 1);
  const DrawSurface& ds = MapDrawSurf(0);
  EXPECT_STRCASEEQ(ds.shaderInfo->shaderName, "textures/test/rock");
  EXPECT_EQ(ds.miscModel, 1);
  EXPECT_EQ(ds.indexes, (std::vector<int>{0, 1, 2}));
  // The reader's corners (0 0 0), (-16 0 0), (0 8 0), plus the origin.
  const float expected[3][3] = {{8, 16, 24}, {-8, 16, 24}, {8, 24, 24}};
  for (int k = 0; k < 3; k++) {
    for (int j = 0; j < 3; j++) EXPECT_EQ(Position(ds, k)[j], expected[k][j]) << k << j;
    EXPECT_EQ(ds.verts[static_cast<size_t>(k)].color[3], 255);
  }
  EXPECT_EQ(ds.verts[0].texCoord[1], 1.0f);
}

TEST_F(TriangleModelTest, CountersAndVerboseLines) {
  settings.verbose = true;
  std::string printed = Run(Model("\"model\" \"models/square.md3\"\n") + Model("\"model\" \"models/square.md3\"\n") +
                            Model("\"model\" \"models/tri.ase\"\n"));
  // Output before the phase heading is cut off. If the heading were absent, find would return npos
  // and substr would throw, failing the test.
  std::string tail = printed.substr(printed.find("----- AddTriangleModels -----\n"));
  // Two squares with 2 surfaces each plus one triangle make 5 surfaces. Vertexes are 8 + 8 + 3 =
  // 19, and indexes are 4 * 6 + 3 = 27.
  EXPECT_EQ(tail, "----- AddTriangleModels -----\nProcessing '" + dir.File("models/tri.ase") +
                      "'\n        3 triangle models\n        5 triangle surfaces\n       19 triangle vertexes\n"
                      "       27 triangle indexes\n");
  EXPECT_EQ(NumMapDrawSurfs(), 5);
}

TEST_F(TriangleModelTest, MissingAndUnusableModelsAddNothing) {
  // The position in a warning is cut toward zero, so 1.9 prints as 1 and -2.5 as -2. None of these
  // cases stops the run: the totals still follow, both zero.
  const std::pair<std::string, std::string> cases[] = {
      {Model("\"model\" \"models/missing.md3\"\n\"origin\" \"1.9 -2.5 3\"\n"),
       "WARNING: misc_model at 1 -2 3: model models/missing.md3 not found\n"},
      {Model("\"model\" \"models/missing.ase\"\n"), "WARNING: misc_model at 0 0 0: model models/missing.ase not found\n"},
      {Model("\"origin\" \"4 5 6\"\n"), "WARNING: misc_model at 4 5 6 without a model key\n"},
      {Model("\"model\" \"models/thing.obj\"\n"), "Unknown misc_model type: models/thing.obj\n"},
      {Model("\"model\" \"models/bad.md3\"\n"),
       "R_LoadMD3: models/bad.md3 has wrong version (16 should be 15)\n"},
  };
  for (const auto& [entities, warning] : cases) {
    TearDown();
    SetUp();
    // The second argument is the version written into the header, 16 where the reader accepts 15.
    WriteFile(dir.File("models/bad.md3"), BuildMd3({Md3Square()}, 16));
    EXPECT_EQ(Run(entities), warning + "        0 triangle surfaces\n        0 triangle vertexes\n");
    EXPECT_EQ(NumMapDrawSurfs(), 0);
  }
}

TEST_F(TriangleModelTest, OnlyEntitiesAfterTheWorldOfThatClassCount) {
  // The first entity has the right class but sits in the world's slot, so it is skipped. Class
  // names match regardless of case but only as a whole: MISC_Model counts, misc_models does not.
  Load("{\n\"classname\" \"misc_model\"\n\"model\" \"models/square.md3\"\n" +
       OldBox(Vec3(-512, -512, -512), Vec3(512, 512, 512)) + "}\n" +
       "{\n\"classname\" \"MISC_Model\"\n\"model\" \"models/square.md3\"\n}\n" +
       "{\n\"classname\" \"misc_models\"\n\"model\" \"models/square.md3\"\n}\n");
  AddTriangleModels(nullptr);
  EXPECT_EQ(triangleModelState.models, 1);
  EXPECT_EQ(NumMapDrawSurfs(), 2);
}

TEST_F(TriangleModelTest, BadPlacementNumbersAreRefused) {
  // 1e39 would fit a double but exceeds the largest float, about 3.4e38, so it is refused like
  // inf. The scale of 100000 is a valid number, yet it moves the corner at 64 to 6,400,000, past
  // the limit of 1048576.
  const std::pair<std::string, std::string> cases[] = {
      {Model("\"model\" \"models/square.md3\"\n\"angle\" \"nan\"\n"),
       "Entity 1 (misc_model): \"angle\" \"nan\" is not a finite number"},
      {Model("\"model\" \"models/square.md3\"\n\"modelscale\" \"1e999\"\n"),
       "Entity 1 (misc_model): \"modelscale\" \"1e999\" is not a finite number"},
      {Model("\"model\" \"models/square.md3\"\n\"modelscale_vec\" \"1 inf 1\"\n"),
       "Entity 1 (misc_model): \"modelscale_vec\" \"1 inf 1\" is not a finite number"},
      {Model("\"model\" \"models/square.md3\"\n\"modelscale_vec\" \"1 1e39 1\"\n"),
       "Entity 1 (misc_model): \"modelscale_vec\" \"1 1e39 1\" is not a finite number"},
      {Model("\"model\" \"models/square.md3\"\n\"modelscale\" \"100000\"\n"),
       "Entity 1 (misc_model): model models/square.md3 reaches beyond +-1048576"},
  };
  for (const auto& [entities, message] : cases) {
    // A refusal leaves Run through an exception, so the map and model state is rebuilt before the
    // next case.
    TearDown();
    SetUp();
    EXPECT_EQ(RunError(entities), message);
  }
}

}  // namespace
