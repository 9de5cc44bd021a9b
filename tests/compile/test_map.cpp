// The plane table and the map parser: snapping, hashing and pair order of
// planes; old-format texture vectors; both brush formats, brush checks,
// contents, origins, groups, the debug maps and every fatal message a map
// can cause.
#include <cmath>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "map_fixture.h"

namespace {

// These tests work on the global plane table without reading a map, so clearing the map state is
// all the setup they need.
class PlaneTest : public ::testing::Test {
 protected:
  void SetUp() override { ResetMap(); }
  void TearDown() override { ResetMap(); }
};

// Planes are stored in pairs facing opposite ways, at indexes n and n ^ 1. For an axial normal the
// positive one takes the even place whichever was asked for: asking for -Z at 10 stores +Z at -10
// as plane 0 and returns 1.
TEST_F(PlaneTest, AxialPairsKeepThePositiveNormalEven) {
  EXPECT_EQ(LookupPlane(Vec3(0, 0, -1), 10), 1);
  EXPECT_EQ(planeTable.count, 2);
  EXPECT_EQ(PlaneAt(0).normal[2], 1.0f);
  EXPECT_EQ(PlaneAt(0).dist, -10.0f);
  EXPECT_EQ(PlaneAt(0).type, 2);
  EXPECT_EQ(PlaneAt(1).normal[2], -1.0f);
  EXPECT_EQ(PlaneAt(1).dist, 10.0f);
  EXPECT_EQ(LookupPlane(Vec3(0, 0, 1), -10), 0);
  // The second pair takes indexes 2 and 3. The type is the axis number and is the same for both
  // planes of a pair, so -X also has type 0.
  EXPECT_EQ(LookupPlane(Vec3(1, 0, 0), 4), 2);
  EXPECT_EQ(PlaneAt(3).normal[0], -1.0f);
  EXPECT_EQ(PlaneAt(3).type, 0);
}

// Type 3 marks a normal that lies along no axis. Such pairs are not reordered, so the plane asked
// for first is even although its normal points to the negative side.
TEST_F(PlaneTest, OtherPairsKeepTheFirstAskedEven) {
  EXPECT_EQ(LookupPlane(Vec3(-0.6f, 0, -0.8f), 5), 0);
  EXPECT_EQ(PlaneAt(0).type, 3);
  EXPECT_EQ(PlaneAt(1).normal[0], 0.6f);
  EXPECT_EQ(PlaneAt(1).normal[2], 0.8f);
  EXPECT_EQ(PlaneAt(1).dist, -5.0f);
  // Asking for the opposite plane finds the existing mate at index 1 instead of adding another
  // pair.
  EXPECT_EQ(LookupPlane(Vec3(0.6f, 0, 0.8f), -5), 1);
}

// Normals almost on an axis and distances almost on an integer are snapped before they are stored.
// The comparisons are exact because a snapped value must be precisely the round number, not merely
// near it.
TEST_F(PlaneTest, SnappingOfNormalsAndDistances) {
  struct Case {
    Vec3 normal;
    float dist;
    Vec3 storedNormal;
    float storedDist;
  };
  const Case cases[] = {
      {Vec3(0.999995f, 0.003f, 0.0f), 7.0f, Vec3(1, 0, 0), 7.0f},    // within 0.00001 of +X, whatever else
      {Vec3(0.0f, -0.999992f, 0.004f), 3.0f, Vec3(0, 1, 0), -3.0f},  // -Y: stored as the odd plane
      {Vec3(0.99998f, 0.0063f, 0.0f), 7.0f, Vec3(0.99998f, 0.0063f, 0.0f), 7.0f},  // not close enough
      {Vec3(0, 0, 1), 10.005f, Vec3(0, 0, 1), 10.0f},                 // within 0.01 of an integer
      {Vec3(0, 0, 1), -4.995f, Vec3(0, 0, 1), -5.0f},
      {Vec3(0, 0, 1), 10.02f, Vec3(0, 0, 1), 10.02f},
  };
  for (const Case& c : cases) {
    ResetMap();
    // Clearing the lowest bit gives the even plane of the pair. The -Y case needs this: the lookup
    // returns the odd plane, while the stored values in the table describe the even one.
    int n = LookupPlane(c.normal, c.dist) & ~1;
    const Plane& p = PlaneAt(n);
    for (int i = 0; i < 3; i++) EXPECT_EQ(p.normal[i], c.storedNormal[i]) << c.dist;
    EXPECT_EQ(p.dist, c.storedDist);
  }
}

// 3.305 is 0.005 from the stored 3.3 and matches; 3.32 is 0.02 away and gets its own pair. That
// makes two pairs, or four planes, in the end.
TEST_F(PlaneTest, DistancesWithinAHundredthShareAPlane) {
  int a = LookupPlane(Vec3(0, 0, 1), 3.3f);
  EXPECT_EQ(LookupPlane(Vec3(0, 0, 1), 3.305f), a);
  EXPECT_EQ(LookupPlane(Vec3(0.000005f, 0, 1), 3.3f), a);
  EXPECT_NE(LookupPlane(Vec3(0, 0, 1), 3.32f), a);
  EXPECT_EQ(planeTable.count, 4);
}

// The hash groups distances into 1024 buckets of 8 units each. Two distances that count as equal
// can fall on either side of a boundary, so a lookup must also try the neighbouring bucket or it
// would store the plane twice.
TEST_F(PlaneTest, LookupSearchesTheBucketBelowAndWrapsAround) {
  // Planes made directly keep unsnapped distances in the bucket below the
  // one the lookup computes.
  int below = FloatPlane(Vec3(0, 0, 1), 15.995f);   // bucket 1
  // 8191.995 / 8 is just under 1024, so the plane goes into the last bucket. 8192 / 8 = 1024 wraps
  // round to bucket 0, whose lower neighbour has to be 1023 again.
  int wrapped = FloatPlane(Vec3(0, 1, 0), 8191.995f);  // bucket 1023
  int same = FloatPlane(Vec3(1, 0, 0), 100.004f);    // bucket 12
  EXPECT_EQ(LookupPlane(Vec3(0, 0, 1), 16.0f), below);     // bucket 2
  EXPECT_EQ(LookupPlane(Vec3(0, 1, 0), 8192.0f), wrapped);  // bucket 0
  EXPECT_EQ(LookupPlane(Vec3(1, 0, 0), 100.0f), same);
  // Three pairs were made directly, and none of the three lookups added another.
  EXPECT_EQ(planeTable.count, 6);
}

// A normal that is too short is answered with -1 and a console line, and nothing is stored. A full
// table, by contrast, is fatal.
TEST_F(PlaneTest, BadNormalsAndTheTableLimit) {
  ConsoleCapture console;
  EXPECT_EQ(FloatPlane(Vec3(0, 0, 0.4f), 1), -1);
  // The three points lie on one line, so their cross product is zero and gives no direction.
  EXPECT_EQ(PlaneFromThreePoints(Vec3(0, 0, 0), Vec3(1, 1, 1), Vec3(2, 2, 2)), -1);
  EXPECT_EQ(console.Text(), "FloatPlane: bad normal\nFloatPlane: bad normal\n");
  EXPECT_EQ(planeTable.count, 0);

  // Each call adds a pair, so half as many calls as MAX_MAP_PLANES fill the table exactly.
  for (int i = 0; i < MAX_MAP_PLANES / 2; i++) FloatPlane(Vec3(0, 0, 1), static_cast<float>(i));
  EXPECT_EQ(planeTable.count, MAX_MAP_PLANES);
  // Finding a plane still works in a full table. The plane at distance 77 was the 78th pair made,
  // so its even index is 2 * 77 = 154.
  EXPECT_EQ(LookupPlane(Vec3(0, 0, 1), 77), 154);
  try {
    // No stored plane has this distance and -0.5 is too far from an integer to be snapped, so the
    // lookup would have to add a pair.
    LookupPlane(Vec3(0, 0, 1), -0.5f);
    FAIL() << "no error";
  } catch (const FatalError& e) {
    EXPECT_STREQ(e.what(), "MAX_MAP_PLANES");
  }
}

// Points running clockwise, seen from above, give a plane that faces up. The same points in
// reverse order give its mate, n ^ 1.
TEST_F(PlaneTest, ThreePointsFaceTheWayOfTheirOrder) {
  int n = PlaneFromThreePoints(Vec3(0, 0, 8), Vec3(0, 64, 8), Vec3(64, 64, 8));
  EXPECT_EQ(PlaneAt(n).normal[2], 1.0f);
  EXPECT_EQ(PlaneAt(n).dist, 8.0f);
  EXPECT_EQ(PlaneFromThreePoints(Vec3(64, 64, 8), Vec3(0, 64, 8), Vec3(0, 0, 8)), n ^ 1);
}

TEST_F(PlaneTest, TextureAxesAndVectors) {
  struct AxisCase {
    Vec3 normal;
    Vec3 s, t;
  };
  // The axes come from a table of directions, and the row most in line with the normal wins.
  // Opposite walls share their axes, so the negative normals here get the same s and t as the
  // positive ones would.
  const AxisCase axes[] = {
      {Vec3(0, 0, 1), Vec3(1, 0, 0), Vec3(0, -1, 0)},
      {Vec3(-1, 0, 0), Vec3(0, 1, 0), Vec3(0, 0, -1)},
      {Vec3(0, -1, 0), Vec3(1, 0, 0), Vec3(0, 0, -1)},
      {Vec3(0.70710677f, 0.70710677f, 0), Vec3(0, 1, 0), Vec3(0, 0, -1)},  // a tie keeps the earlier row
      {Vec3(0, 0, 0), Vec3(1, 0, 0), Vec3(0, -1, 0)},                      // nothing positive: row 0
  };
  for (const AxisCase& c : axes) {
    Plane p{c.normal, 0, 3, -1};
    Vec3 s, t;
    TextureAxesForPlane(p, s, t);
    for (int i = 0; i < 3; i++) {
      EXPECT_EQ(s[i], c.s[i]);
      EXPECT_EQ(t[i], c.t[i]);
    }
  }

  Plane floor{Vec3(0, 0, 1), 0, 2, -1};
  const float shift[2] = {16, -8};
  const float scale[2] = {0, 0.5f};  // 0 acts as 1
  float tv[2][4];
  TextureVectorsFromParams(floor, shift, 90, scale, tv);
  // s axis (1, 0, 0) and t axis (0, -1, 0) turned by 90 degrees in the x/y plane.
  const float expected[2][4] = {{0, 1, 0, 16}, {2, 0, 0, -8}};
  for (int i = 0; i < 2; i++)
    for (int j = 0; j < 4; j++) EXPECT_EQ(tv[i][j], expected[i][j]) << i << j;
  // An angle that is no quarter turn goes through the sine and cosine.
  TextureVectorsFromParams(floor, shift, 45, scale, tv);
  EXPECT_FLOAT_EQ(tv[0][0], cosf(45.0f / 180.0f * MathPi));
  EXPECT_FLOAT_EQ(tv[0][1], sinf(45.0f / 180.0f * MathPi));
}

// Adds nothing to the fixture from map_fixture.h; it gives the parser tests a suite name of their
// own.
class MapTest : public MapFixture {};

TEST_F(MapTest, OldFormatBoxParsesWithCountersAndSize) {
  settings.verbose = true;
  ConsoleCapture console;
  Load(World(OldBox(Vec3(-64, -64, 0), Vec3(64, 64, 128), "test/wall 16 8.7 90.9 0 0.25")) +
       "{\n\"classname\" \"info_player_start\"\n\"origin\" \"0 0 32\"\n}\n");
  std::string path = dir.File("test.map");
  // The whole output is compared, so the order and column widths of the lines count as well. A box
  // has six sides on six different plane pairs, which is where the 12 planes come from.
  EXPECT_EQ(console.Text(), "--- LoadMapFile ---\nLoading map file " + path + "\nEntering " + path +
                                "\nWARNING: Couldn't find image for shader \"Textures/test/wall\"\n"
                                "    1 total world brushes\n    0 detail brushes\n    0 patches\n"
                                "    0 boxbevels\n    0 edgebevels\n    2 entities\n   12 planes\n"
                                "    0 areaportals\nSize:   -64,  -64,   -0 to    64,   64,  128\n");
  Brush* b = WorldBrushes();
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->next, nullptr);
  EXPECT_EQ(b->numsides, 6);
  EXPECT_EQ(b->maxSides, 6);
  // A brush that has not been split from another one names itself as its source.
  EXPECT_EQ(b->sourceBrush, b);
  EXPECT_EQ(b->entityNum, 0);
  EXPECT_EQ(b->brushNum, 0);
  EXPECT_EQ(b->detail, 0);
  EXPECT_EQ(b->opaque, 1);
  EXPECT_EQ(b->contentFlags, CONTENTS_SOLID);
  EXPECT_EQ(b->portalAreas[0], -1);
  EXPECT_STREQ(b->contentShader->shaderName, "Textures/test/wall");
  EXPECT_EQ(mapState.numStructuralBrushes, 1);
  // The -Z side (floor underside): shift and rotation truncated, scale 0 acts as 1.
  const BrushSide& bottom = b->sides[4];
  // Confirms that side 4 is the underside before its texture values are checked, since those
  // depend on the side's direction.
  EXPECT_EQ(PlaneAt(bottom.planenum).normal[2], -1.0f);
  EXPECT_EQ(bottom.textureVectors[0][3], 16.0f);
  // The map says 8.7 and 90.9; cutting off the fractions gives a shift of 8 and a clean quarter
  // turn.
  EXPECT_EQ(bottom.textureVectors[1][3], 8.0f);
  EXPECT_EQ(bottom.textureVectors[0][1], 1.0f);  // rotated by 90
  // Dividing by the scale 0.25 multiplies the axis by 4.
  EXPECT_EQ(bottom.textureVectors[1][0], 4.0f);  // t scale 0.25
  // Each side of a finished box has a face polygon; a missing one would mean the other sides had
  // clipped it away.
  for (int i = 0; i < 6; i++) EXPECT_NE(b->sides[i].winding, nullptr);
  EXPECT_EQ(EntityAt(1).origin[2], 32.0f);
}

// The new format gives each side a 2 x 3 texture matrix, which is kept as written. The vectors of
// the old format are not worked out from it and stay zero.
TEST_F(MapTest, NewFormatKeepsTheTextureMatrix) {
  Load(World(NewBox(Vec3(0, 0, 0), Vec3(32, 32, 32)) + NewBox(Vec3(64, 0, 0), Vec3(96, 32, 32))));
  ASSERT_EQ(CountBrushList(WorldBrushes()), 2);
  Brush* b = WorldBrushes();
  // Brushes are pushed on the front of the list, so walking it goes against the order of the map.
  // Other tests here depend on this when they step through next.
  EXPECT_EQ(b->brushNum, 1);  // newest first
  EXPECT_EQ(b->next->brushNum, 0);
  EXPECT_EQ(b->sides[2].textureMatrix[0][0], 0.5f);
  EXPECT_EQ(b->sides[2].textureMatrix[0][2], 8.0f);
  EXPECT_EQ(b->sides[2].textureMatrix[1][1], 0.25f);
  EXPECT_EQ(b->sides[2].textureMatrix[1][2], 16.0f);
  EXPECT_EQ(b->sides[2].textureVectors[0][0], 0.0f);
  EXPECT_EQ(mapState.brushFormat, BRUSH_FORMAT_NEW);
}

TEST_F(MapTest, BadSidesAndBrushesAreReported) {
  Vec3 lo(0, 0, 0), hi(32, 32, 32);
  std::string box = OldBox(lo, hi);
  // Skips the two characters of the opening "{\n", so that another side can be put in front of an
  // otherwise sound box.
  std::string body = box.substr(2);  // the side lines and "}"
  std::string degenerate = "{\n( 0 0 0 ) ( 1 1 1 ) ( 2 2 2 ) test/wall 0 0 0 1 1\n" + body;
  // The box already has its top at z = 32, so this side repeats a plane. The mirrored one below
  // lies in the same place but faces down, which leaves no volume between the two.
  std::string duplicate = "{\n" + OldSide(Vec3(0, 0, 1), 32) + body;
  std::string mirrored = "{\n" + OldSide(Vec3(0, 0, -1), -32) + body;
  ConsoleCapture console;
  Load(World(degenerate + duplicate + mirrored + OldBox(lo, hi, "test/structural 0 0 0 1 1")));
  // The reports are also collected in an XML document, which is why the expected text has &amp;
  // for an ampersand. Its brush element holds the entity number and then the brush number.
  std::string doc = FeedbackDocumentText();
  EXPECT_NE(doc.find("Entity 0, Brush 0: Degenerate plane"), std::string::npos);
  EXPECT_NE(doc.find("Entity 0, Brush 1: Duplicate plane"), std::string::npos);
  EXPECT_NE(doc.find("Entity 0, Brush 2: Mirrored plane"), std::string::npos);
  EXPECT_NE(doc.find("Entity 0, Brush 3: mixed CONTENTS_DETAIL &amp; CONTENTS_STRUCTURAL"), std::string::npos);
  EXPECT_NE(doc.find("<brush>0 2</brush>"), std::string::npos);
  EXPECT_NE(console.Text().find("FloatPlane: bad normal\n"), std::string::npos);
  // The degenerate and duplicate sides go; the mirrored brush goes whole.
  ASSERT_EQ(CountBrushList(WorldBrushes()), 3);
  // The extra side in front is removed without harming the six real ones, so each surviving brush
  // is a full box again.
  for (Brush* b = WorldBrushes(); b; b = b->next) EXPECT_EQ(b->numsides, 6);
  // The brush with the structural shader came last in the map and so heads the list.
  EXPECT_EQ(WorldBrushes()->detail, 0);  // detail cleared by structural
  EXPECT_EQ(WorldBrushes()->contentFlags & CONTENTS_DETAIL, 0);
}

TEST_F(MapTest, ContentsDecideDetailAndSwitchesDropBrushes) {
  // One brush for each rule. Only the first relies on a number in its side lines, the contents
  // value 134217728, to become detail; the others get their contents from their shaders.
  std::string map = World(OldBox(Vec3(0, 0, 0), Vec3(8, 8, 8), "test/wall 0 0 0 1 1 134217728 0 0") +
                          OldBox(Vec3(16, 0, 0), Vec3(24, 8, 8), "test/water 0 0 0 1 1") +
                          OldBox(Vec3(32, 0, 0), Vec3(40, 8, 8), "test/glass 0 0 0 1 1") +
                          OldBox(Vec3(48, 0, 0), Vec3(56, 8, 8), "test/clip 0 0 0 1 1") +
                          OldBox(Vec3(64, 0, 0), Vec3(72, 8, 8), "test/areaportal 0 0 0 1 1"));
  Load(map);
  ASSERT_EQ(CountBrushList(WorldBrushes()), 5);
  // Newest first: areaportal, clip, glass, water, detail-flagged.
  std::vector<Brush*> b;
  // Copied into a vector so that the checks can use an index in place of chains of next.
  for (Brush* x = WorldBrushes(); x; x = x->next) b.push_back(x);
  EXPECT_EQ(b[0]->contentFlags, CONTENTS_AREAPORTAL);
  EXPECT_EQ(b[0]->detail, 0);
  EXPECT_EQ(b[1]->detail, 1);  // clip brushes become detail
  EXPECT_EQ(b[2]->detail, 1);  // translucent
  EXPECT_EQ(b[2]->opaque, 0);
  EXPECT_EQ(b[3]->contentFlags, CONTENTS_WATER);
  EXPECT_EQ(b[4]->detail, 1);
  // The clip brush is counted as structural first and again as detail when it is changed, so the
  // two totals add up to 6 for five brushes.
  EXPECT_EQ(mapState.numDetailBrushes, 3);  // glass, the flagged one, and the clip brush once more
  EXPECT_EQ(mapState.numStructuralBrushes, 3);
  EXPECT_EQ(mapState.numAreaportalBrushes, 1);

  struct Case {
    bool nodetail, nowater, fulldetail;
    int brushes;
  };
  // The number of brushes left out of five. Three brushes end up as detail in the plain load, yet
  // nodetail removes only two. fulldetail removes none and turns the flagged brush structural.
  const Case cases[] = {{true, false, false, 3}, {false, true, false, 4}, {false, false, true, 5}};
  for (const Case& c : cases) {
    ResetAll();
    // ResetAll also clears what SetUp prepared, so the two go together before a load. The switches
    // are set after them, or the reset would undo them.
    SetUp();
    settings.nodetail = c.nodetail;
    settings.nowater = c.nowater;
    settings.fulldetail = c.fulldetail;
    Load(map);
    EXPECT_EQ(CountBrushList(WorldBrushes()), c.brushes);
    if (c.fulldetail) {
      EXPECT_EQ(WorldBrushes()->next->next->detail, 1);  // translucent stays detail
      // Four steps along the list reach the first brush of the map, the one with the detail flag.
      EXPECT_EQ(WorldBrushes()->next->next->next->next->detail, 0);
    }
  }
}

// An origin brush is not kept as geometry: its centre becomes the entity's origin, and the other
// brushes are moved so that they are relative to it. The four entities cover the world, where this
// is refused, a plain door, a door that already has an origin, and an area portal outside the
// world.
TEST_F(MapTest, OriginBrushesMoveTheirEntity) {
  ConsoleCapture console;
  Load(World(OldBox(Vec3(0, 0, 0), Vec3(8, 8, 8), "test/origin 0 0 0 1 1")) +
       "{\n\"classname\" \"func_door\"\n" + OldBox(Vec3(16, 16, 16), Vec3(32, 32, 32), "test/origin 0 0 0 1 1") +
       OldBox(Vec3(0, 0, 0), Vec3(8, 8, 8)) + "}\n" +
       "{\n\"classname\" \"func_door\"\n\"origin\" \"100 100 100\"\n" +
       OldBox(Vec3(0, 0, 0), Vec3(3, 3, 3), "test/origin 0 0 0 1 1") + OldBox(Vec3(0, 0, 0), Vec3(8, 8, 8)) +
       "}\n" + "{\n\"classname\" \"func_door\"\n" + OldBox(Vec3(0, 0, 0), Vec3(8, 8, 8), "test/areaportal 0 0 0 1 1") +
       "}\n");
  EXPECT_NE(console.Text().find("Entity 0, Brush 0: origin brushes not allowed in world\n"), std::string::npos);
  EXPECT_NE(console.Text().find("Entity 3, Brush 0: areaportals only allowed in world\n"), std::string::npos);
  EXPECT_EQ(WorldBrushes(), nullptr);
  EXPECT_EQ(CountBrushList(EntityAt(3).brushes), 0);

  // The origin brush spans 16 to 32 on each axis, so its centre is 24. The other box then moves
  // from 0..8 to -24..-16.
  EXPECT_STREQ(EntityKeyValue(&EntityAt(1), "origin"), "24 24 24");
  ASSERT_EQ(CountBrushList(EntityAt(1).brushes), 1);
  EXPECT_EQ(EntityAt(1).brushes->mins[0], -24.0f);
  EXPECT_EQ(EntityAt(1).brushes->maxs[0], -16.0f);
  // The brush centre (1.5) replaces the key and is truncated.
  EXPECT_STREQ(EntityKeyValue(&EntityAt(2), "origin"), "1 1 1");
  EXPECT_EQ(EntityAt(2).origin[0], 1.0f);
  // The brushes move by the truncated origin 1 and not by the true centre 1.5, so key and geometry
  // agree.
  EXPECT_EQ(EntityAt(2).brushes->mins[0], -1.0f);
}

// Two of the four entities go: group_info is dropped with its brush, and func_group hands its
// brushes to the world. The light after them moves down to slot 1.
TEST_F(MapTest, GroupsMergeIntoTheWorldAndGroupInfoIsDropped) {
  ConsoleCapture console;
  Load(World(OldBox(Vec3(0, 0, 0), Vec3(8, 8, 8))) + "{\n\"classname\" \"group_info\"\n" +
       OldBox(Vec3(0, 0, 0), Vec3(8, 8, 8)) + "}\n" + "{\n\"classname\" \"func_group\"\n\"origin\" \"8 0 0\"\n" +
       "\"lightmapscale\" \"0\"\n\"_lightmapscale\" \"2\"\n" + OldBox(Vec3(16, 0, 0), Vec3(24, 8, 8)) +
       OldBox(Vec3(32, 0, 0), Vec3(40, 8, 8)) + "}\n" + "{\n\"classname\" \"light\"\n}\n");
  EXPECT_EQ(entityTable.num_entities, 2);
  EXPECT_STREQ(EntityKeyValue(&EntityAt(1), "classname"), "light");
  // The entity is numbered by its place in the map, counting the dropped group_info. The scale key
  // without the underscore is 0, so the value 2 of the other key is used.
  EXPECT_NE(console.Text().find("Entity 2 (func_group) has lightmap scale of 2.000\n"), std::string::npos);
  ASSERT_EQ(CountBrushList(WorldBrushes()), 3);
  // The group's list (newest first) is pushed brush by brush, so it ends reversed in front.
  Brush* b = WorldBrushes();
  // The group's boxes start at x = 16 and 32, and its origin of 8 is taken off, which leaves 8 and
  // 24.
  EXPECT_EQ(b->mins[0], 8.0f);  // shifted by the origin before the merge
  EXPECT_EQ(b->lightmapScale, 2.0f);
  EXPECT_EQ(b->next->mins[0], 24.0f);
  // The last brush is the world's own; the group's scale must not spread to it.
  EXPECT_EQ(b->next->next->lightmapScale, 0.0f);
}

TEST_F(MapTest, AGroupInTheFirstSlotStaysTheWorld) {
  // Found by fuzzing: merging the first entity into itself lost its brushes and
  // made its patch list a cycle.
  Load("{\n\"classname\" \"func_group\"\n" + OldBox(Vec3(0, 0, 0), Vec3(8, 8, 8)) + "}\n" +
       World(OldBox(Vec3(16, 0, 0), Vec3(24, 8, 8))));
  // The slot decides which entity is the world, not the classname. So the group keeps its brush in
  // slot 0 and the worldspawn keeps its own in slot 1.
  EXPECT_EQ(entityTable.num_entities, 2);
  EXPECT_EQ(CountBrushList(WorldBrushes()), 1);
  EXPECT_EQ(CountBrushList(EntityAt(1).brushes), 1);
}

// Writes the loaded map out again and reads it back; no plane may be lost or moved on the way.
TEST_F(MapTest, FakemapParsesBackToTheSamePlanes) {
  // Compares planes by their values and not by number, because the second load may number them in
  // another order. The set also merges planes that several boxes share.
  auto planeSet = []() {
    std::set<std::tuple<float, float, float, float>> set;
    for (Brush* b = WorldBrushes(); b; b = b->next) {
      for (int i = 0; i < b->numsides; i++) {
        const Plane& p = PlaneAt(b->sides[i].planenum);
        set.insert({p.normal[0], p.normal[1], p.normal[2], p.dist});
      }
    }
    return set;
  };
  settings.fakemap = true;
  Load(World(OldBox(Vec3(-256, -256, -16), Vec3(256, 256, 0)) + OldBox(Vec3(-256, -256, 256), Vec3(256, 256, 272)) +
             OldBox(Vec3(-272, -256, 0), Vec3(-256, 256, 256)) + OldBox(Vec3(100, -3, 7), Vec3(101, 5, 9))));
  ASSERT_TRUE(FileExists(dir.File("fakemap.map")));
  auto before = planeSet();
  // Four boxes have 24 sides, but the second shares four planes with the first and the third
  // shares two, which leaves 18.
  EXPECT_EQ(before.size(), 18u);
  // The file stays in the test directory, while the reset clears the loaded map, so the second set
  // can only come from the file.
  ResetAll();
  SetUp();
  LoadMapFile(dir.File("fakemap.map"));
  EXPECT_EQ(planeSet(), before);
  EXPECT_EQ(CountBrushList(WorldBrushes()), 4);
}

// Expanding is a debug step that ends in a fatal error by design, after the file has been written.
// Reading that file back checks its content.
TEST_F(MapTest, ExpandWritesExpandedBrushesAndStops) {
  settings.expand = true;
  EXPECT_EQ(LoadError(World(OldBox(Vec3(0, 0, 0), Vec3(64, 64, 64)))), "Can't proceed after expanding brushes");
  ResetAll();
  SetUp();
  LoadMapFile(dir.File("expanded.map"));
  ASSERT_NE(WorldBrushes(), nullptr);
  // Each face moves out by 16 units, so the box 0..64 becomes -16..80.
  EXPECT_EQ(WorldBrushes()->mins[0], -16.0f);
  EXPECT_EQ(WorldBrushes()->maxs[2], 80.0f);
}

// A brush that is dropped still uses up its number. The survivor stays brush 1, so numbers in
// messages keep matching the map text.
TEST_F(MapTest, BrushesOutsideTheWorldBoxAreDroppedQuietly) {
  ConsoleCapture console;
  Load(World(OldBox(Vec3(0, 0, 0), Vec3(70000, 8, 8)) + OldBox(Vec3(0, 0, 0), Vec3(8, 8, 8))));
  ASSERT_EQ(CountBrushList(WorldBrushes()), 1);
  EXPECT_EQ(WorldBrushes()->brushNum, 1);
}

TEST_F(MapTest, DroppedBrushesReleaseTheirWindings) {
  // Each brush here is dropped by another route: outside the world box, origin brush in the world,
  // area portal outside the world, and an origin brush that has done its work.
  const std::string map =
      World(OldBox(Vec3(0, 0, 0), Vec3(70000, 8, 8)) + OldBox(Vec3(0, 0, 0), Vec3(8, 8, 8), "test/origin 0 0 0 1 1")) +
      "{\n\"classname\" \"func_door\"\n" + OldBox(Vec3(0, 0, 0), Vec3(8, 8, 8), "test/areaportal 0 0 0 1 1") +
      OldBox(Vec3(0, 0, 0), Vec3(8, 8, 8), "test/origin 0 0 0 1 1") + "}\n";
  ConsoleCapture console;
  Load(map);
  // Taken after one complete load, so the baseline includes whatever a single load leaves
  // allocated.
  long blocks = WindingHeapBlocks();
  // Twenty rounds make even one block kept per load show up as a difference of 20.
  for (int i = 0; i < 20; i++) {
    ResetAll();
    SetUp();
    Load(map);
  }
  EXPECT_EQ(WorldBrushes(), nullptr);
  EXPECT_EQ(WindingHeapBlocks(), blocks);
}

// Each text breaks one rule, and the message is compared whole. Several messages name a line,
// entity or brush number.
TEST_F(MapTest, EveryFatalMessageOfAMap) {
  const std::string box = OldBox(Vec3(0, 0, 0), Vec3(8, 8, 8));
  const std::string side = OldSide(Vec3(0, 0, 1), 8);
  std::string manySides = "{\n";
  // One side more than the 300 used for each brush of the shader case below, which is meant to
  // fail for another reason.
  for (int i = 0; i < 301; i++) manySides += OldSide(Vec3(0, 0, 1), static_cast<float>(i));
  manySides += "}\n";
  // The caps of a 64-sided prism need more points than a winding holds.
  std::string prism = "{\n" + OldSide(Vec3(0, 0, 1), 64) + OldSide(Vec3(0, 0, -1), 0);
  for (int i = 0; i < 64; i++) {
    // The sides are spread evenly round the circle, 2 * Pi / 64 apart. Together they cut each cap
    // into a polygon with 64 corners.
    float a = static_cast<float>(i) * 2.0f * MathPi / 64.0f;
    prism += OldSide(Vec3(cosf(a), sinf(a), 0), 512);
  }
  prism += "}\n";
  // Every side names a new shader.
  std::string shaders;
  for (int b = 0; b < 14; b++) {
    shaders += "{\n";
    // Fourteen brushes of 300 sides give 4200 different names, numbered on from brush to brush, so
    // the shader table overflows and no brush has too many sides.
    for (int i = 0; i < 300; i++) shaders += OldSide(Vec3(0, 0, 1), 8, FormatString("many/t%d 0 0 0 1 1", b * 300 + i));
    shaders += "}\n";
  }
  std::string manyEntities;
  for (int i = 0; i < MAX_MAP_ENTITIES + 1; i++) manyEntities += "{\n}\n";
  struct Case {
    std::string text;
    std::string message;
  };
  const Case cases[] = {
      {World(box) + "\"classname\"\n", "ParseEntity: { not found, found classname on line 12 - last entity was at: "
                                       "<0.00, 0.00, 0.00>..."},
      {"{\n\"origin\" \"1 2 3\"\n}\nfoo\n", "ParseEntity: { not found, found foo on line 4 - last entity was at: "
                                            "<1.00, 2.00, 3.00>..."},
      {manyEntities, "num_entities == MAX_MAP_ENTITIES"},
      {"{\n\"classname\" \"worldspawn\"\n" + box, "ParseEntity: EOF without closing brace"},
      {World(box + NewBox(Vec3(0, 0, 0), Vec3(8, 8, 8))), "Old brush format not allowed in new brush format map"},
      {World(NewBox(Vec3(0, 0, 0), Vec3(8, 8, 8)) + box), "New brush format not allowed in old brush format map"},
      {World(manySides), "Entity 0, Brush 0: MAX_BUILD_SIDES"},
      {World("{\n( 0 0 0 ) ( 1 0 0 ) ( 0 inf 0 ) test/wall 0 0 0 1 1\n}\n"),
       "Entity 0, Brush 0: non-finite number in the map"},
      {World(box + "{\n( 0 0 0 ) ( 1 0 0 ) ( 0 nan 0 ) test/wall 0 0 0 1 1\n}\n"),
       "Entity 0, Brush 1: non-finite number in the map"},
      {World("{\n( 0 0 0 ) ( 1 0 0 ) ( 0 1048577 0 ) test/wall 0 0 0 1 1\n}\n"),
       "Entity 0, Brush 0: point coordinate 1048577 beyond +-1048576"},
      {World("{\n( 0 0 0 ) ( 1 0 0 ) ( 0 1 0 ) test/wall 0 0 0 1 1e40\n}\n"),
       "Entity 0, Brush 0: non-finite number in the map"},
      {World("{\n( 0 0 0 ) ( 1 0 0 ) ( 0 1 0 ) test/wall 99999999999 0 0 1 1\n}\n"),
       "Entity 0, Brush 0: integer 99999999999 out of range"},
      {World("{\n( 0 0 0 ) ( 1 0 0 ) ( 0 1 0 ) test/wall 0 0 0 1 1 4294967296 0 0\n}\n"),
       "Entity 0, Brush 0: integer 4294967296 out of range"},
      {World("{\nbrushDef\n{\n( 0 0 0 ) ( 1 0 0 ) ( 0 1 0 ) ( ( 1 0 0 ) ( 0 inf 0 ) ) test/wall\n}\n}\n"),
       "Entity 0, Brush 0: non-finite number in the map"},
      {World(box + "{\nterrainDef\n{\n}\n}\n"), "ParseTerrain: bad size"},
      {World(box, "\"lightmapscale\" \"inf\"\n"), "Entity 1 (worldspawn) has a non-finite lightmap scale"},
      {World(box) + "{\n\"origin\" \"0 nan 0\"\n}\n", "Entity 1: origin \"0 nan 0\" is not a finite point within +-1048576"},
      {World("{\n( 0 0 0 ) ( 1 0 0 ) ( 0 1 0 ) test/wall 0 0\n}\n"), "Line 4 is incomplete\n"},
      {World("{\n( 0 0 0 ) ( 1 0 0 ( 0 1 0 ) test/wall 0 0 0 1 1\n}\n"),
       "MatchToken( \")\" ) failed at line 4 in file " + dir.File("test.map")},
      {World("", "\"" + std::string(31, 'k') + "\" \"v\"\n"), "ParseEpar: token too long"},
      {World("", "\"k\" \"" + std::string(1024, 'v') + "\"\n"), "Token too large on line 3\n"},
      {World(prism), "AllocWinding failed: MAX_POINTS_ON_WINDING exceeded"},
      {World(shaders), "MAX_SURFACE_INFO"},
  };
  for (const Case& c : cases) {
    // A failed load stops halfway and leaves a partly read map behind, so each case starts from a
    // fresh setup.
    ResetAll();
    SetUp();
    EXPECT_EQ(LoadError(c.text), c.message);
  }

  ResetAll();
  SetUp();
  try {
    // Here the file itself is missing, so the error comes from opening it, before any parsing.
    LoadMapFile(dir.File("missing.map"));
    FAIL() << "no error";
  } catch (const FatalError& e) {
    EXPECT_EQ(std::string(e.what()), "Error opening " + dir.File("missing.map"));
  }
}

TEST_F(MapTest, TableLimitsReachedByAMap) {
  const std::string text = World(OldBox(Vec3(0, 0, 0), Vec3(8, 8, 8)));
  // The first half goes through LoadMapFile and needs a file; the second half parses the same text
  // from memory.
  WriteFile(dir.File("limits.map"), text);
  // Fill the tables up to their limits without parsing that much text.
  planeTable.count = MAX_MAP_PLANES - 1;
  try {
    // Planes are added in pairs, and with one free place left the first new pair does not fit.
    LoadMapFile(dir.File("limits.map"));
    FAIL() << "no error";
  } catch (const FatalError& e) {
    EXPECT_STREQ(e.what(), "MAX_MAP_PLANES");
  }

  ResetAll();
  SetUp();
  // This half calls ParseMapEntity directly, so the test has to provide the scratch brush and open
  // the script itself.
  mapState.scratchBrush = AllocBrush(MAX_BUILD_SIDES);
  OpenScriptText(text.data(), static_cast<int>(text.size()));
  // Leaves room for five sides, while the box has six, so the limit is met in the middle of a
  // brush.
  mapState.numMapBrushSides = MAX_MAP_BRUSHSIDES - 5;
  try {
    // Each call reads one entity and returns false at the end of the text. Leaving the loop
    // normally would mean the limit was not noticed.
    while (ParseMapEntity()) {
    }
    FAIL() << "no error";
  } catch (const FatalError& e) {
    EXPECT_STREQ(e.what(), "MAX_MAP_BRUSHSIDES");
  }
  // The first five sides were counted and the sixth was refused before the count rose, so it stops
  // exactly at the limit.
  EXPECT_EQ(mapState.numMapBrushSides, MAX_MAP_BRUSHSIDES);
}

}  // namespace
