// The patch parser: control point order, shaders, the trailing pair of the
// new format, sizes, degenerate patches and the switches and shifts that
// touch patches.
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "compile/lightmaps.h"
#include "compile/surfaces.h"
#include "map_fixture.h"

namespace {

// Builds patch maps as text, loads them through the map parser and checks what comes out at three
// stages, with one fixture for each. PatchTest looks at the parsed patch lists, counters and error
// texts. PatchSurfaceTest goes on to PatchMapDrawSurfs and GroupPatches for normals, planes and
// group bounds, and PatchLightmapTest derives from it to add AllocateLightmaps, which needs those
// surfaces made first. The stages share global state such as mapState, settings and the entity and
// surface tables, so a test that loads several unrelated maps calls ResetAll and then SetUp
// between them.
class PatchTest : public MapFixture {
 protected:
  // A width x height patch whose control point (i, j) is (x0 + 8i, 8j, z).
  static std::string PatchText(int width, int height, float x0 = 0, float z = 0, const std::string& trailer = "",
                               const std::string& size = "") {
    std::string s = "{\npatchDef2\n{\ntest/curve\n";
    // A given size replaces only the header line; the points written still follow width and
    // height, so a test can announce a size that the points don't have.
    s += size.empty() ? FormatString("( %d %d 0 0 0 )\n", width, height) : size + "\n";
    s += "(\n";
    // The outer loop runs over the width, so a parenthesised group holds one column: a 3 x 5 patch
    // is written as three groups of five points. Texture coordinates are the indices (i, j), which
    // lets a test tell where a point ended up.
    for (int i = 0; i < width; i++) {
      s += "( ";
      for (int j = 0; j < height; j++)
        s += FormatString("( %g %d %g %d %d ) ", x0 + 8 * i, 8 * j, z + ((i == 1 && j == 1) ? 4.0f : 0.0f), i, j);
      s += ")\n";
    }
    // The trailer goes between the end of the points and the brace that closes patchDef2, the
    // place where the new format may carry a key and value.
    return s + ")\n" + trailer + "}\n}\n";
  }
};

// Counts the releases and hands each on to the map's own.
int primitiveReleases = 0;
// Must still free through FreeEntityPrimitives: once installed it stands in for the release, and
// counting alone would leak the brushes and patches.
void CountedRelease(Entity* entity) {
  primitiveReleases++;
  FreeEntityPrimitives(entity);
}

TEST_F(PatchTest, RecordsReleaseTheirBrushesAndPatchesWhenResetOrReused) {
  primitiveReleases = 0;
  SetEntityPrimitiveRelease(CountedRelease);
  const std::string door = "{\n\"classname\" \"func_door\"\n" + OldBox(Vec3(64, 0, 0), Vec3(72, 8, 8)) +
                           PatchText(3, 3, 100) + "}\n";
  Load(World(OldBox(Vec3(0, 0, 0), Vec3(8, 8, 8)) + PatchText(3, 3)) + door);
  ASSERT_EQ(entityTable.num_entities, 2);
  ASSERT_NE(EntityAt(1).patches, nullptr);
  EXPECT_EQ(primitiveReleases, 0);

  // A second parse takes the world's record again; the door's stays past the count.
  Load(World(OldBox(Vec3(0, 0, 0), Vec3(8, 8, 8))));
  EXPECT_EQ(primitiveReleases, 1);
  EXPECT_EQ(EntityAt(0).patches, nullptr);
  ASSERT_NE(EntityAt(1).brushes, nullptr);

  // The driver empties the list before a parse that reuses the records.
  EmptyEntityList();
  Entity* world = NewEntity();
  // Taking record 0 again releases the box of the second map, which makes two. The door's record
  // is not touched, although the list was emptied.
  EXPECT_EQ(primitiveReleases, 2);
  EXPECT_EQ(world->brushes, nullptr);

  ResetEntities();
  // Only the door's record still holds anything, since NewEntity already cleared the world's, so
  // the full reset adds one release and not two.
  EXPECT_EQ(primitiveReleases, 3);
  EXPECT_EQ(EntityAt(1).brushes, nullptr);
  EXPECT_EQ(EntityAt(1).patches, nullptr);
}

TEST_F(PatchTest, ControlPointsAreReadColumnByColumn) {
  Load(World(PatchText(3, 5) + PatchText(5, 3, 100)));
  EXPECT_EQ(mapState.numPatches, 2);
  // A patch uses up one brush side in the count, which is why the side limit can also stop a
  // patch.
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
      // The text is column by column but the mesh is stored row by row. In the 3 x 5 patch, point
      // (1, 2) is the third of the second group in the text and vertex 2 * 3 + 1 = 7 in the mesh.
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
  // The box in front is what differs between the two maps of this test: NewBox here, OldBox below,
  // with the same patch and trailing pair after it.
  Load(World(NewBox(Vec3(0, 0, 0), Vec3(8, 8, 8)) + PatchText(3, 3, 0, 0, "\"key\" \"value\"\n")));
  ASSERT_NE(EntityAt(0).patches, nullptr);
  // In an old-format map the pair is not skipped, so the block does not close.
  ResetAll();
  SetUp();
  EXPECT_EQ(LoadError(World(OldBox(Vec3(0, 0, 0), Vec3(8, 8, 8)) + PatchText(3, 3, 0, 0, "\"key\" \"value\"\n"))),
            "MatchToken( \"}\" ) failed at line 21 in file " + dir.File("test.map"));
}

TEST_F(PatchTest, SizesMustBeOddFromThreeToThirtyTwo) {
  // The bad sizes fail for different reasons: 2 and 4 are even, 1 and -1 too small, and 33 is odd
  // but over the limit. Neither nan nor 1e10 fits an int, so they have to be refused before any
  // conversion, which C++ leaves undefined for them.
  const char* bad[] = {"( 2 3 0 0 0 )", "( 3 4 0 0 0 )", "( 1 3 0 0 0 )", "( 33 3 0 0 0 )",
                       "( -1 3 0 0 0 )", "( 3 nan 0 0 0 )", "( 3 1e10 0 0 0 )"};
  for (const char* size : bad) {
    ResetAll();
    SetUp();
    EXPECT_EQ(LoadError(World(PatchText(3, 3, 0, 0, "", size))), "ParsePatch: bad size") << size;
  }
  ResetAll();
  SetUp();
  // With even sizes refused, 31 is the largest that can pass under the limit of 32.
  Load(World(PatchText(31, 3)));
  EXPECT_EQ(EntityAt(0).patches->mesh.width, 31);
}

TEST_F(PatchTest, BadNumbersAndTheSideLimit) {
  std::string text = World(PatchText(3, 3));
  std::string inf = text;
  // The text searched for is the raised middle point, 13 characters long, and depends on how
  // PatchText prints it. The infinity goes into a texture coordinate, so the check has to cover
  // more than positions.
  inf.replace(inf.find("( 8 8 4 1 1 )"), 13, "( 8 8 4 inf 1 )");
  EXPECT_EQ(LoadError(inf), "Entity 0, Brush 0: non-finite number in the map");
  std::string far = text;
  far.replace(far.find("( 8 8 4 1 1 )"), 13, "( 8 -2000000 4 1 1 )");
  ResetAll();
  SetUp();
  EXPECT_EQ(LoadError(far), "Entity 0, Brush 0: point coordinate -2000000 beyond +-1048576");

  ResetAll();
  SetUp();
  // ParseMapEntity is called directly so that the side count can be set to its limit beforehand;
  // the scratch brush therefore has to be made here as well.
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
    // All nine points lie on the line y = 2x, for example (5, 10, 0) for i = 1, j = 2, so the
    // patch has length but no area.
    for (int j = 0; j < 3; j++) line += FormatString("( %d %d %d 0 0 ) ", 3 * i + j, 6 * i + 2 * j, 0);
    line += ")\n";
  }
  line += ")\n}\n}\n";
  std::string point = "{\npatchDef2\n{\ntest/curve\n( 3 3 0 0 0 )\n(\n";
  // The last point of each group is 0.0005 off the others, so points that are merely close must
  // also count as one.
  for (int i = 0; i < 3; i++) point += "( ( 5 5 5 0 0 ) ( 5 5 5 0 0 ) ( 5 5 5.0005 0 0 ) )\n";
  point += ")\n}\n}\n";
  ConsoleCapture console;
  Load(World(line + point + PatchText(3, 3)));
  std::string doc = FeedbackDocumentText();
  EXPECT_NE(doc.find("Entity 0, Brush 0: degenerate patch"), std::string::npos);
  EXPECT_NE(doc.find("Entity 0, Brush 1: degenerate patch"), std::string::npos);
  ASSERT_NE(EntityAt(0).patches, nullptr);
  EXPECT_EQ(EntityAt(0).patches->next, nullptr);
  // Dropped patches are counted too: three were parsed and one kept. The nocurves case below is
  // the same, with one counted and none kept.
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
  // The group's patches are written at z = 10 with an origin of 0 0 10, so they land at z = 0 once
  // the origin is taken off. Their x starts, 0 and 50, tell them apart in the world's list.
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
  // The world's own patch keeps a scale of 0; the group's key reaches only the patches that came
  // with the group.
  EXPECT_EQ(p->next->next->lightmapScale, 0.0f);
  EXPECT_EQ(p->next->next->next, nullptr);
  // Neither entity keeps a record: func_group gave its patches to the world, while the patch of
  // group_info is gone along with it, as the list ends after three.
  EXPECT_EQ(entityTable.num_entities, 1);
}

}  // namespace

// ---- patch draw surfaces and level-of-detail groups ----

namespace {

class PatchSurfaceTest : public MapFixture {
 protected:
  void SetUp() override {
    MapFixture::SetUp();
    ResetSurfaces();
  }
  void TearDown() override {
    // Undone in the reverse of the set-up order, so the surfaces go before the map they were made
    // from.
    ResetSurfaces();
    MapFixture::TearDown();
  }

  // A 3 x 3 patch from (x0, y0, z0), 16 on a side, whose middle point rises by bump.
  static std::string Patch3(float x0, float y0, float z0, float bump) {
    std::string s = "{\npatchDef2\n{\ntest/curve\n( 3 3 0 0 0 )\n(\n";
    for (int i = 0; i < 3; i++) {
      s += "( ";
      for (int j = 0; j < 3; j++)
        s += FormatString("( %g %g %g %d %d ) ", x0 + 8 * i, y0 + 8 * j, z0 + (i == 1 && j == 1 ? bump : 0.0f), i, j);
      s += ")\n";
    }
    return s + ")\n}\n}\n";
  }
};

TEST_F(PatchSurfaceTest, CurvedAndFlatSurfaces) {
  Load(World(Patch3(0, 0, 0, 8) + Patch3(100, 0, 32, 0)));
  PatchMapDrawSurfs(&EntityAt(0));
  ASSERT_EQ(NumMapDrawSurfs(), 2);
  // Newest first: the flat patch.
  const DrawSurface& flat = MapDrawSurf(0);
  const DrawSurface& curved = MapDrawSurf(1);
  for (const DrawSurface* ds : {&flat, &curved}) {
    EXPECT_EQ(ds->patch, 1);
    EXPECT_EQ(ds->patchWidth, 3);
    EXPECT_EQ(ds->patchHeight, 3);
    EXPECT_EQ(ds->fogNum, -1);
    EXPECT_EQ(ds->lightmapNum, -1);
    EXPECT_STREQ(ds->shaderInfo->shaderName, "textures/test/curve");
    ASSERT_EQ(ds->numVerts(), 9);
    for (int v = 0; v < 9; v++) {
      const DrawVert& d = ds->verts[v];
      EXPECT_NEAR(Vec3Length(Vec3(d.normal[0], d.normal[1], d.normal[2])), 1.0f, 1e-6f);
      EXPECT_EQ(d.texCoord[0], static_cast<float>(v % 3));  // control order: row by row
      EXPECT_EQ(d.texCoord[1], static_cast<float>(v / 3));
    }
  }
  // A flat patch is marked -2 and carries a real plane, here z = 32; a curved one has -1. With
  // nopatchfix set, the same flat patch is treated as a curve and gets -1.
  EXPECT_EQ(flat.planeNum, -2);
  EXPECT_EQ(flat.plane.normal[2], 1.0f);
  EXPECT_EQ(flat.plane.dist, 32.0f);
  EXPECT_EQ(curved.planeNum, -1);
  EXPECT_EQ(curved.verts[4].position[2], 8.0f);  // the control point, not the curve
  EXPECT_FLOAT_EQ(curved.verts[4].normal[2], 1.0f);
  // Corner normals lean away from the bump.
  EXPECT_LT(curved.verts[0].normal[0], -0.1f);
  EXPECT_LT(curved.verts[0].normal[1], -0.1f);

  ResetAll();
  SetUp();
  settings.nopatchfix = true;
  Load(World(Patch3(100, 0, 32, 0)));
  PatchMapDrawSurfs(&EntityAt(0));
  EXPECT_EQ(MapDrawSurf(0).planeNum, -1);
}

TEST_F(PatchSurfaceTest, PatchesTouchingAtACornerShareTheirGroupBounds) {
  ConsoleCapture console;
  settings.verbose = true;
  // The second patch starts 0.5 past the first's far corner; the third 1 unit past on x.
  Load(World(Patch3(0, 0, 0, 8) + Patch3(16.5f, 16.5f, 0.5f, 0) + Patch3(-17, -16, 0, 0)));
  PatchMapDrawSurfs(&EntityAt(0));
  ASSERT_EQ(NumMapDrawSurfs(), 3);
  const DrawSurface& far = MapDrawSurf(0);
  for (int s = 1; s < 3; s++) {
    const DrawSurface& ds = MapDrawSurf(s);
    EXPECT_EQ(ds.lightmapVecs[0][0], 0.0f);
    EXPECT_EQ(ds.lightmapVecs[0][2], 0.0f);
    EXPECT_EQ(ds.lightmapVecs[1][0], 32.5f);
    EXPECT_EQ(ds.lightmapVecs[1][1], 32.5f);
    // The group's top is the raised control point at 8, not the curve, which only reaches 2. Both
    // surfaces carry the bounds of the whole group, minimum in lightmapVecs[0] and maximum in
    // lightmapVecs[1].
    EXPECT_EQ(ds.lightmapVecs[1][2], 8.0f);
  }
  EXPECT_EQ(far.lightmapVecs[0][0], -17.0f);
  EXPECT_EQ(far.lightmapVecs[1][0], -1.0f);
  EXPECT_EQ(far.lightmapVecs[1][1], 0.0f);
  for (Patch* p = EntityAt(0).patches; p; p = p->next) EXPECT_EQ(p->grouped, 1);
  std::string text = console.Text();
  EXPECT_NE(text.find("----- PatchMapDrawSurfs -----\n"), std::string::npos);
  EXPECT_NE(text.find("    3 patches\n    2 patch LOD groups\n"), std::string::npos) << text;
}

TEST_F(PatchSurfaceTest, APatchWithoutNormalsIsLaidOutAsACurve) {
  // Every row is one point, so no vertex finds two directions that span a
  // plane: every normal is zero, which must not make a plane of no normal.
  std::string s = "{\npatchDef2\n{\ntest/curve\n( 3 3 0 0 0 )\n(\n";
  // The three points are not on one line, so the patch gets past the parser's degenerate check and
  // reaches the surface stage.
  const char* rows[3] = {"( 0 0 0 0 0 ) ", "( 16 0 8 0 0 ) ", "( 0 16 0 0 0 ) "};
  for (int i = 0; i < 3; i++) s += std::string("( ") + rows[0] + rows[1] + rows[2] + ")\n";
  s += ")\n}\n}\n";
  Load(World(s));
  PatchMapDrawSurfs(&EntityAt(0));
  ASSERT_EQ(NumMapDrawSurfs(), 1);
  DrawSurface& ds = MapDrawSurf(0);
  EXPECT_EQ(ds.verts[4].normal[0], 0.0f);
  EXPECT_EQ(ds.verts[4].normal[2], 0.0f);
  EXPECT_EQ(ds.planeNum, -1);
  ResetLightmaps();
  AllocateLightmaps(&EntityAt(0));
  EXPECT_EQ(ds.lightmapNum, 0);
  ResetLightmaps();
}

TEST_F(PatchSurfaceTest, GroupBoundsHoldPatchesFarOut) {
  MeshPtr far = NewMesh(3, 3);
  // Bounds that began from fixed limits smaller than these coordinates would keep the limit in
  // place of the real minimum or maximum. The values are still exact in a float, so equality can
  // be tested.
  for (int v = 0; v < 9; v++) {
    far->verts[v].position[0] = 200000.0f + 8 * (v % 3);
    far->verts[v].position[1] = -300000.0f - 8 * (v / 3);
  }
  PatchGroups groups = GroupPatches({far.get()});
  EXPECT_EQ(groups.bounds[0].mins[0], 200000.0f);
  EXPECT_EQ(groups.bounds[0].maxs[0], 200016.0f);
  EXPECT_EQ(groups.bounds[0].mins[1], -300016.0f);
  EXPECT_EQ(groups.bounds[0].maxs[1], -300000.0f);
}

// The groups by the plain definition: every pair of points of every pair of patches.
std::vector<int> AllPairsGroups(const std::vector<const Mesh*>& meshes) {
  int n = static_cast<int>(meshes.size());
  std::vector<uint8_t> border(static_cast<size_t>(n) * n, 0);
  for (int a = 0; a < n; a++) {
    for (int b = 0; b < n; b++) {
      if (a == b) border[a * n + b] = 1;
      for (int u = 0; u < meshes[a]->width * meshes[a]->height && !border[a * n + b]; u++) {
        for (int v = 0; v < meshes[b]->width * meshes[b]->height; v++) {
          const float* p = meshes[a]->verts[u].position;
          const float* q = meshes[b]->verts[v].position;
          // The distance is taken axis by axis, not as a length, and a gap of exactly 1 does not
          // touch.
          if (fabsf(p[0] - q[0]) < 1 && fabsf(p[1] - q[1]) < 1 && fabsf(p[2] - q[2]) < 1) {
            border[a * n + b] = 1;
            break;
          }
        }
      }
    }
  }
  std::vector<int> group(n, -1);
  int groups = 0;
  for (int i = 0; i < n; i++) {
    if (group[i] >= 0) continue;
    // A flood through the table makes touching transitive: if a touches b and b touches c, all
    // three share a group even when a and c are far apart. Groups are numbered by their lowest
    // patch index, so the result can be compared directly with groupOf.
    std::vector<int> stack{i};
    group[i] = groups;
    while (!stack.empty()) {
      int a = stack.back();
      stack.pop_back();
      for (int b = 0; b < n; b++) {
        if (border[a * n + b] && group[b] < 0) {
          group[b] = groups;
          stack.push_back(b);
        }
      }
    }
    groups++;
  }
  return group;
}

TEST_F(PatchSurfaceTest, GroupsMatchTheAllPairsTableOnRandomLayouts) {
  // The fixed seed brings a failing layout back on the next run.
  std::mt19937 random(11);
  for (int layout = 0; layout < 40; layout++) {
    std::vector<MeshPtr> owned;
    std::vector<const Mesh*> meshes;
    int count = 2 + static_cast<int>(random() % 60);
    float spread = static_cast<float>(4 + random() % 200);
    for (int n = 0; n < count; n++) {
      int w = 3 + 2 * static_cast<int>(random() % 3);
      int h = 3 + 2 * static_cast<int>(random() % 3);
      MeshPtr m = NewMesh(w, h);
      // Quarter steps put many points exactly 1 apart, on the edge of the test.
      auto coord = [&] { return static_cast<float>(random() % static_cast<unsigned>(spread * 4)) / 4.0f; };
      Vec3 base(coord(), coord(), coord());
      for (int v = 0; v < w * h; v++) {
        for (int k = 0; k < 3; k++)
          m->verts[v].position[k] = base[k] + static_cast<float>(random() % 16) / 4.0f - 2.0f;
      }
      // Every fifth layout gets such a point. It is too large for an integer cell index, yet the
      // grouping must still match and the bounds must still hold it.
      if (layout % 5 == 0 && n == 0) m->verts[0].position[1] = -1e30f;  // far outside every cell
      // The plain pointer is taken before the move empties m; owned keeps the mesh alive while
      // meshes refers to it.
      meshes.push_back(m.get());
      owned.push_back(std::move(m));
    }
    PatchGroups groups = GroupPatches(meshes);
    EXPECT_EQ(groups.groupOf, AllPairsGroups(meshes)) << "layout " << layout;
    for (size_t i = 0; i < meshes.size(); i++) {
      const Bounds& b = groups.bounds[groups.groupOf[i]];
      for (int v = 0; v < meshes[i]->width * meshes[i]->height; v++) {
        for (int k = 0; k < 3; k++) {
          EXPECT_LE(b.mins[k], meshes[i]->verts[v].position[k]);
          EXPECT_GE(b.maxs[k], meshes[i]->verts[v].position[k]);
        }
      }
    }
  }
}

}  // namespace

// ---- lightmaps of curved patches ----

namespace {

class PatchLightmapTest : public PatchSurfaceTest {
 protected:
  void SetUp() override {
    PatchSurfaceTest::SetUp();
    ResetLightmaps();
  }
  void TearDown() override {
    ResetLightmaps();
    PatchSurfaceTest::TearDown();
  }
  // The surface of the only patch of a map.
  DrawSurface& Surface(const std::string& patch, const std::string& keys = "") {
    Load(World(patch, keys));
    PatchMapDrawSurfs(&EntityAt(0));
    return MapDrawSurf(0);
  }
};

TEST_F(PatchLightmapTest, TexelsFollowTheTessellatedMesh) {
  struct Case {
    const char* name;
    float scale;        // lightmapScale of the patch
    int sampleSize;     // written to the surface
    int size;           // texels on each side
    int texelOfMiddle;  // texel column (row) of the middle control point
  };
  // The bump puts the curve's middle at height 2: edges of about 8.25.
  const Case cases[] = {
      {"half scale: 8 units a texel, one texel between control points", 0.5f, 8, 5, 2},
      {"default: 16 units a texel, none between", 0.0f, 16, 3, 1},
  };
  for (const Case& c : cases) {
    ResetAll();
    SetUp();
    DrawSurface& ds = Surface(Patch3(0, 0, 0, 8));
    // Has to be set between making the surface and AllocateLightmaps, which reads it. A scale
    // multiplies the default of 16 units, so 0.5 gives 8, and 0 means the default.
    ds.lightmapScale = c.scale;
    ASSERT_EQ(ds.planeNum, -1);
    AllocateLightmaps(&EntityAt(0));
    EXPECT_EQ(ds.sampleSize, c.sampleSize) << c.name;
    EXPECT_EQ(ds.lightmapNum, 0) << c.name;
    EXPECT_EQ(ds.lightmapWidth, c.size) << c.name;
    EXPECT_EQ(ds.lightmapHeight, c.size) << c.name;
    // Control points sit on texel centres of a 128-texel page. At half scale the 8.25-unit edges
    // exceed 8 and get one texel more between control points, 3 + 2 = 5 in all, so the middle one
    // is at 2.5 / 128.
    const int texel[3] = {0, c.texelOfMiddle, c.size - 1};
    for (int j = 0; j < 3; j++) {
      for (int i = 0; i < 3; i++) {
        const DrawVert& v = ds.verts[j * 3 + i];
        EXPECT_EQ(v.lightmapCoord[0], (texel[i] + 0.5f) / 128.0f) << c.name << " " << i << "," << j;
        EXPECT_EQ(v.lightmapCoord[1], (texel[j] + 0.5f) / 128.0f) << c.name << " " << i << "," << j;
      }
    }
  }
}

TEST_F(PatchLightmapTest, StraightRowsAreLaidOutFromTheirEnds) {
  // A trough along y: rows are straight, so the middle row is dropped and the
  // 16 units between the outer rows get two texel rows at 8 units a texel.
  std::string s = "{\npatchDef2\n{\ntest/curve\n( 3 3 0 0 0 )\n(\n";
  for (int i = 0; i < 3; i++) {
    s += "( ";
    for (int j = 0; j < 3; j++) s += FormatString("( %d %d %d 0 0 ) ", 8 * i, 8 * j, i == 1 ? -8 : 0);
    s += ")\n";
  }
  s += ")\n}\n}\n";
  DrawSurface& ds = Surface(s);
  ds.lightmapScale = 0.5f;
  AllocateLightmaps(&EntityAt(0));
  // Across the trough the curve sinks to -4, half the control depth, which makes edges of about
  // 8.94. That is over 8, so one texel column goes between control points: 5 in all.
  EXPECT_EQ(ds.lightmapWidth, 5);
  EXPECT_EQ(ds.lightmapHeight, 4);
  // The dropped middle row has no texel row of its own; its vertices share row 3 with the last
  // row.
  const int rowTexel[3] = {0, 3, 3};
  for (int j = 0; j < 3; j++) EXPECT_EQ(ds.verts[j * 3].lightmapCoord[1], (rowTexel[j] + 0.5f) / 128.0f) << j;
  EXPECT_EQ(ds.verts[1].lightmapCoord[0], 2.5f / 128.0f);
}

}  // namespace
