// Brushes: side windings and bounds, welding, bevels, splits by a plane,
// volume and filtering into a tree.
#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <string>
#include <vector>

#include "common/windings.h"
#include "compile/brushes.h"
#include "compile/map.h"
#include "compile/tree.h"
#include "formats/entities.h"
#include "base/output.h"
#include "base/settings.h"
#include "test_support.h"

namespace {

// Checks brush geometry by building brushes from outward planes, running a brush function on them
// and comparing sides, windings, bounds and volumes. A brush is the space where the dot product of
// a point and the normal is at most dist, for each of its planes. Sides hold plane numbers from
// the shared map state, so they mean something only until the next ResetMap. The fixture frees the
// brushes given to Keep; the tree test links its brushes into lists and frees those itself.
struct SidePlane {
  Vec3 normal;
  float dist;
};

class BrushTest : public ::testing::Test {
 protected:
  // The bevel counters and planes start afresh for each test. Settings are reset here and not in
  // TearDown, so this is what switches off the verbose flag that an earlier test of this fixture
  // left on.
  void SetUp() override {
    ResetMap();
    ResetSettings();
  }
  void TearDown() override {
    // Each brush may be in owned only once, and must not also be in a list that a test frees, or
    // it would be freed twice.
    for (Brush* b : owned) FreeBrush(b);
    ResetMap();
  }

  // A brush of the given outward planes, with windings and bounds; room for
  // extra sides so bevels can be added.
  Brush* MakeBrush(const std::vector<SidePlane>& planes, int room = 0) {
    Brush* b = AllocBrush(static_cast<int>(planes.size()) + room);
    for (const SidePlane& p : planes) {
      BrushSide& side = b->sides[b->numsides++];
      side.planenum = LookupPlane(p.normal, p.dist);
      // A content value other than zero lets the tetrahedron test see that edge bevels take over
      // the flags of the brush.
      side.contentFlags = 1;
    }
    // The brush counts as its own original; copies and split halves are expected to point back to
    // it.
    b->sourceBrush = b;
    b->opaque = 1;
    // EXPECT and not ASSERT, because a gtest ASSERT returns without a value and can't be used in a
    // function that returns a brush.
    EXPECT_TRUE(CreateBrushWindings(b));
    return b;
  }
  // Null is let through because SplitBrush leaves one side null when the brush isn't cut, and
  // tests pass both results here unchecked.
  Brush* Keep(Brush* b) {
    if (b) owned.push_back(b);
    return b;
  }
  // Sides come in the order -x, +x, -y, +y, -z, +z, so sides[2 * axis + 1] faces up the axis. The
  // tests that look at a fixed index rely on it.
  Brush* MakeBox(const Vec3& lo, const Vec3& hi, int room = 0) {
    return Keep(MakeBrush({{Vec3(-1, 0, 0), -lo[0]},
                           {Vec3(1, 0, 0), hi[0]},
                           {Vec3(0, -1, 0), -lo[1]},
                           {Vec3(0, 1, 0), hi[1]},
                           {Vec3(0, 0, -1), -lo[2]},
                           {Vec3(0, 0, 1), hi[2]}},
                          room));
  }
  // x, y, z >= 0 and x + y + z <= 64.
  Brush* MakeTetrahedron(int room) {
    // The normal (1, 1, 1) has to be scaled to unit length, and the distance with it: 64 / sqrt(3)
    // is about 36.95.
    float s = 1.0f / sqrtf(3.0f);
    return Keep(MakeBrush({{Vec3(s, s, s), 64.0f * s}, {Vec3(-1, 0, 0), 0}, {Vec3(0, -1, 0), 0}, {Vec3(0, 0, -1), 0}},
                          room));
  }

  std::vector<Brush*> owned;
};

TEST_F(BrushTest, BoxWindingsBoundsAndVolume) {
  Brush* b = MakeBox(Vec3(0, 0, 0), Vec3(64, 32, 16));
  for (int i = 0; i < 6; i++) {
    ASSERT_NE(b->sides[i].winding, nullptr);
    EXPECT_EQ(b->sides[i].winding->numpoints, 4);
  }
  EXPECT_EQ(b->mins[0], 0.0f);
  EXPECT_EQ(b->maxs[0], 64.0f);
  EXPECT_EQ(b->maxs[1], 32.0f);
  EXPECT_EQ(b->maxs[2], 16.0f);
  EXPECT_FLOAT_EQ(BrushVolume(b), 64.0f * 32.0f * 16.0f);
  EXPECT_EQ(BrushVolume(nullptr), 0.0f);
}

TEST_F(BrushTest, BoundsOutsideTheWorldOrEmptyFail) {
  // Built by hand because MakeBrush expects the windings to succeed. With the +x side at 70000 the
  // box has a proper shape but reaches too far.
  Brush* b = Keep(AllocBrush(6));
  const SidePlane planes[] = {{Vec3(-1, 0, 0), 0},     {Vec3(1, 0, 0), 70000}, {Vec3(0, -1, 0), 0},
                              {Vec3(0, 1, 0), 64},    {Vec3(0, 0, -1), 0},    {Vec3(0, 0, 1), 64}};
  for (const SidePlane& p : planes) b->sides[b->numsides++].planenum = LookupPlane(p.normal, p.dist);
  EXPECT_FALSE(CreateBrushWindings(b));
  // Opposite sides that leave nothing between them.
  b->sides[1].planenum = LookupPlane(Vec3(1, 0, 0), -8);
  // The +x side at -8 keeps x <= -8 while the -x side still keeps x >= 0, so no point satisfies
  // both.
  EXPECT_FALSE(CreateBrushWindings(b));
}

TEST_F(BrushTest, CopyBrushDuplicatesWindings) {
  Brush* b = MakeBox(Vec3(0, 0, 0), Vec3(8, 8, 8));
  // The hull is set on one side so that the copy has one to duplicate; release() hands it from the
  // smart pointer to the brush.
  b->sides[2].visibleHull = DuplicateWinding(b->sides[2].winding).release();
  Brush* copy = Keep(CopyBrush(b));
  EXPECT_EQ(copy->numsides, 6);
  EXPECT_EQ(copy->sourceBrush, b);
  // The sides of a copy lie in memory directly behind its Brush, so the pointer must be set anew
  // and not copied from the source.
  EXPECT_EQ(copy->sides, reinterpret_cast<BrushSide*>(copy + 1));
  for (int i = 0; i < 6; i++) {
    // Both brushes are freed in TearDown, so a winding shared between them would have two owners.
    ASSERT_NE(copy->sides[i].winding, b->sides[i].winding);
    EXPECT_EQ(copy->sides[i].winding->p[0][0], b->sides[i].winding->p[0][0]);
  }
  EXPECT_NE(copy->sides[2].visibleHull, b->sides[2].visibleHull);
}

TEST_F(BrushTest, WeldCoordinatePrefersIntegers) {
  struct Case {
    float a, b, expected;
  };
  // In the third case 1.004 is 0.004 from its integer and 1.3 is 0.3 away, so the first is taken
  // and snapped to 1. In the fourth, 3.25 wins by 0.25 to 0.3 but is too far from 3 to snap.
  const Case cases[] = {
      {1.0f, 1.05f, 1.0f},     // a is an integer
      {1.05f, 2.0f, 2.0f},     // b is an integer
      {1.004f, 1.3f, 1.0f},    // a is nearer its integer and then snaps to it
      {3.3f, 3.25f, 3.25f},    // b is nearer its integer
      {-2.45f, -2.42f, -2.42f},
  };
  for (const Case& c : cases) EXPECT_FLOAT_EQ(WeldCoordinate(c.a, c.b), c.expected) << c.a << " " << c.b;
}

TEST_F(BrushTest, FixWindingWeldsClosePoints) {
  const Vec3 quad[] = {Vec3(0, 0, 0), Vec3(10, 0, 0), Vec3(10.05f, 0.02f, 0), Vec3(0, 10, 0)};
  WindingPtr w = WindingFromPoints(quad, 4);
  // False also reports that points were welded: here the second and third are about 0.054 apart
  // and become one, and the three points left still form a triangle.
  EXPECT_FALSE(FixWinding(w.get()));
  ASSERT_EQ(w->numpoints, 3);
  EXPECT_EQ(w->p[1][0], 10.0f);
  EXPECT_EQ(w->p[2][1], 10.0f);

  // The wrap from the last point to the first drops the last point.
  const Vec3 wrap[] = {Vec3(0, 0, 0), Vec3(10, 0, 0), Vec3(10, 10, 0), Vec3(0.05f, 0, 0)};
  WindingPtr v = WindingFromPoints(wrap, 4);
  EXPECT_FALSE(FixWinding(v.get()));
  ASSERT_EQ(v->numpoints, 3);
  EXPECT_EQ(v->p[0][0], 0.0f);
  EXPECT_EQ(v->p[2][0], 10.0f);

  // Exactly three points come back at once; none is invalid.
  const Vec3 tri[] = {Vec3(0, 0, 0), Vec3(0.01f, 0, 0), Vec3(0, 10, 0)};
  WindingPtr t = WindingFromPoints(tri, 3);
  EXPECT_TRUE(FixWinding(t.get()));
  EXPECT_EQ(t->numpoints, 3);
  // Fewer than three points are invalid and left as they are, close points included.
  const Vec3 pair[] = {Vec3(0, 0, 0), Vec3(0.05f, 0, 0)};
  WindingPtr two = WindingFromPoints(pair, 2);
  EXPECT_FALSE(FixWinding(two.get()));
  ASSERT_EQ(two->numpoints, 2);
  EXPECT_EQ(two->p[1][0], 0.05f);
  EXPECT_FALSE(FixWinding(nullptr));
}

TEST_F(BrushTest, TinyAndHugeWindings) {
  const Vec3 sliver[] = {Vec3(0, 0, 0), Vec3(0.3f, 0, 0), Vec3(0.3f, 0.1f, 0), Vec3(0, 0.1f, 0)};
  // The sliver has only two edges as long as 0.3, the others being 0.1. The triangle below has
  // three, of 0.3, 0.3 and about 0.42, and isn't tiny.
  EXPECT_TRUE(WindingIsTiny(WindingFromPoints(sliver, 4).get()));
  const Vec3 small[] = {Vec3(0, 0, 0), Vec3(0.3f, 0, 0), Vec3(0, 0.3f, 0)};
  EXPECT_FALSE(WindingIsTiny(WindingFromPoints(small, 3).get()));
  const Vec3 huge[] = {Vec3(0, 0, 0), Vec3(65536, 0, 0), Vec3(0, 10, 0)};
  EXPECT_TRUE(WindingIsHuge(WindingFromPoints(huge, 3).get()));
  EXPECT_FALSE(WindingIsHuge(WindingFromPoints(small, 3).get()));
}

TEST_F(BrushTest, AxialBoxGetsNoBevelsAndItsSidesSortedByAxis) {
  // Sides given in a scrambled order.
  Brush* b = Keep(MakeBrush({{Vec3(0, 0, 1), 16},
                             {Vec3(1, 0, 0), 64},
                             {Vec3(0, -1, 0), 0},
                             {Vec3(-1, 0, 0), 0},
                             {Vec3(0, 0, -1), 0},
                             {Vec3(0, 1, 0), 32}},
                            4));
  // The box already has a side in each of the six axial directions, so the room for four more
  // stays unused and the sides are only reordered.
  AddBevelSides(b);
  EXPECT_EQ(b->numsides, 6);
  EXPECT_EQ(mapState.numBoxBevels, 0);
  EXPECT_EQ(mapState.numEdgeBevels, 0);
  for (int i = 0; i < 6; i++) {
    const Plane& p = PlaneAt(b->sides[i].planenum);
    EXPECT_EQ(p.normal[i / 2], (i % 2) ? 1.0f : -1.0f) << i;
    EXPECT_EQ(b->sides[i].bevel, 0);
  }
}

TEST_F(BrushTest, TetrahedronGetsBoxBevelsFirstThenEdgeBevels) {
  Brush* b = MakeTetrahedron(10);
  // Four sides become ten: the three missing positive axial sides, then one bevel for each of the
  // three edges of the slanted face. The edges along the axes need none, as axial sides meet
  // there.
  AddBevelSides(b);
  EXPECT_EQ(mapState.numBoxBevels, 3);
  EXPECT_EQ(mapState.numEdgeBevels, 3);
  ASSERT_EQ(b->numsides, 10);
  for (int i = 0; i < 6; i++) {
    const Plane& p = PlaneAt(b->sides[i].planenum);
    EXPECT_EQ(p.normal[i / 2], (i % 2) ? 1.0f : -1.0f) << i;
    // The positive sides are the missing ones, at the far end of the bounds.
    EXPECT_EQ(b->sides[i].bevel, i % 2) << i;
    if (i % 2) {
      EXPECT_EQ(p.dist, 64.0f);
      // A box bevel only touches the bounds and is no visible face, so it has no winding.
      EXPECT_EQ(b->sides[i].winding, nullptr);
    }
  }
  EXPECT_EQ(b->sides[6].bevel, 0);  // the slanted face, moved behind the six
  std::set<std::vector<int>> normals;
  for (int i = 7; i < 10; i++) {
    const Plane& p = PlaneAt(b->sides[i].planenum);
    EXPECT_EQ(b->sides[i].bevel, 1);
    EXPECT_EQ(b->sides[i].contentFlags, 1);
    EXPECT_NEAR(p.dist, 64.0f / sqrtf(2.0f), 0.01f);  // corners come from clipping huge windings
    // Rounding to hundredths turns 0.7071 into 71, and the set makes the check independent of the
    // order in which the edges are visited.
    normals.insert({static_cast<int>(lroundf(p.normal[0] * 100)), static_cast<int>(lroundf(p.normal[1] * 100)),
                    static_cast<int>(lroundf(p.normal[2] * 100))});
  }
  const std::set<std::vector<int>> expected = {{71, 71, 0}, {71, 0, 71}, {0, 71, 71}};
  EXPECT_EQ(normals, expected);
}

TEST_F(BrushTest, BevelsPastTheSideLimitEndTheRun) {
  Brush* b = MakeTetrahedron(0);  // no room for any bevel
  // Numbers set by hand, to show that the message names the brush at fault.
  b->entityNum = 2;
  b->brushNum = 5;
  try {
    AddBevelSides(b);
    FAIL() << "no error";
  } catch (const FatalError& e) {
    EXPECT_STREQ(e.what(), "Entity 2, Brush 5: MAX_BUILD_SIDES");
  }
}

TEST_F(BrushTest, NearMissesGoWholeToOneSide) {
  Brush* b = MakeBox(Vec3(0, 0, 0), Vec3(64, 64, 64));
  struct Case {
    float dist;
    bool toFront;
  };
  const Case cases[] = {
      {64.05f, false},  // wholly behind
      {63.95f, false},  // pokes 0.05 in front
      {0.05f, true},    // pokes 0.05 behind
      {-0.05f, true},
  };
  for (const Case& c : cases) {
    Brush* front;
    Brush* back;
    // Splitting leaves b as it was, so the same box serves each case. Front is the side the normal
    // points to, here x > dist.
    SplitBrush(b, LookupPlane(Vec3(1, 0, 0), c.dist), &front, &back);
    Keep(front);
    Keep(back);
    EXPECT_EQ(front != nullptr, c.toFront) << c.dist;
    EXPECT_EQ(back != nullptr, !c.toFront) << c.dist;
    Brush* whole = front ? front : back;
    ASSERT_NE(whole, nullptr);
    // Still six sides: a brush that moves whole gets no cap, and the 0.05 that pokes through isn't
    // cut off.
    EXPECT_EQ(whole->numsides, 6);
    EXPECT_FLOAT_EQ(BrushVolume(whole), 64.0f * 64.0f * 64.0f);
  }
}

TEST_F(BrushTest, SplitMakesTwoBrushesWithCapSides) {
  Brush* b = MakeBox(Vec3(0, 0, 0), Vec3(64, 64, 64));
  int planenum = LookupPlane(Vec3(1, 0, 0), 16);
  Brush* front;
  Brush* back;
  SplitBrush(b, planenum, &front, &back);
  Keep(front);
  Keep(back);
  ASSERT_NE(front, nullptr);
  ASSERT_NE(back, nullptr);
  // The front half loses the side at x = 0 and gains the cap, the back half loses the one at x =
  // 64, so both stay at six with the cap last.
  EXPECT_EQ(front->numsides, 6);
  EXPECT_EQ(back->numsides, 6);
  // Plane numbers come in pairs of opposite facing, and ^ 1 gives the partner. The front half
  // keeps x >= 16, so its outward cap must face -x.
  EXPECT_EQ(front->sides[5].planenum, planenum ^ 1);
  EXPECT_EQ(back->sides[5].planenum, planenum);
  EXPECT_EQ(front->sides[5].shaderInfo, nullptr);
  EXPECT_NE(front->sides[5].winding, back->sides[5].winding);
  EXPECT_EQ(front->sourceBrush, b);
  EXPECT_EQ(front->next, nullptr);
  EXPECT_FLOAT_EQ(BrushVolume(front), 48.0f * 64.0f * 64.0f);
  EXPECT_FLOAT_EQ(BrushVolume(back), 16.0f * 64.0f * 64.0f);
  EXPECT_EQ(front->mins[0], 16.0f);
  EXPECT_EQ(back->maxs[0], 16.0f);
}

TEST_F(BrushTest, TinyMiddleWindingMovesTheBrushWhole) {
  // The plane x = 63.85 cuts only the tip of the tetrahedron; the cut is a
  // triangle with legs of 0.15, too small to split by.
  Brush* b = MakeTetrahedron(0);
  Brush* front;
  Brush* back;
  SplitBrush(b, LookupPlane(Vec3(1, 0, 0), 63.85f), &front, &back);
  Keep(front);
  Keep(back);
  // The brush reaches 63.85 behind the plane but only 0.15 in front of it, so it goes to the back.
  EXPECT_EQ(front, nullptr);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->numsides, b->numsides);
  // Seen from the other side, the farthest point is in front.
  SplitBrush(b, LookupPlane(Vec3(-1, 0, 0), -63.85f), &front, &back);
  Keep(front);
  Keep(back);
  EXPECT_NE(front, nullptr);
  EXPECT_EQ(back, nullptr);
}

TEST_F(BrushTest, FragmentsUnderOneCubicUnitDisappear) {
  Brush* b = MakeBox(Vec3(0, 0, 0), Vec3(64, 0.5f, 0.5f));
  ConsoleCapture console;
  // With verbose output on, the empty console text checked at the end shows that the fragment is
  // dropped without a message.
  settings.verbose = true;
  Brush* front;
  Brush* back;
  SplitBrush(b, LookupPlane(Vec3(1, 0, 0), 63.5f), &front, &back);
  Keep(front);
  Keep(back);
  EXPECT_EQ(front, nullptr);  // 0.5 x 0.5 x 0.5
  ASSERT_NE(back, nullptr);
  // The volume of the halves no longer adds up to the 16 of the whole: 15.875 stays and the front
  // 0.125 is lost.
  EXPECT_NEAR(BrushVolume(back), 63.5f * 0.25f, 0.001f);
  EXPECT_EQ(console.Text(), "");
}

TEST_F(BrushTest, FilterIntoTreeSplitsAcrossLeavesAndMarksSolid) {
  TreeNode* head = AllocNode();
  TreeNode* leaves[2] = {AllocNode(), AllocNode()};
  head->planenum = LookupPlane(Vec3(1, 0, 0), 32);
  for (int k = 0; k < 2; k++) {
    // A planenum of -1 marks a leaf. children[0] is in front of the head plane, x > 32, and
    // children[1] behind it.
    leaves[k]->planenum = -1;
    leaves[k]->parent = head;
    head->children[k] = leaves[k];
  }
  Tree tree{};
  tree.headNode = head;

  Entity entity{};
  // These brushes don't go through Keep, because FreeBrushList frees them through entity.brushes
  // at the end.
  Brush* crossing = MakeBrush({{Vec3(-1, 0, 0), 0}, {Vec3(1, 0, 0), 64}, {Vec3(0, -1, 0), 0},
                               {Vec3(0, 1, 0), 64}, {Vec3(0, 0, -1), 0}, {Vec3(0, 0, 1), 64}});
  Brush* oneLeaf = MakeBrush({{Vec3(-1, 0, 0), -40}, {Vec3(1, 0, 0), 48}, {Vec3(0, -1, 0), 0},
                              {Vec3(0, 1, 0), 8}, {Vec3(0, 0, -1), 0}, {Vec3(0, 0, 1), 8}});
  oneLeaf->opaque = 0;
  oneLeaf->contentFlags = 0x8000;  // an areaportal
  Brush* detail = MakeBrush({{Vec3(-1, 0, 0), 0}, {Vec3(1, 0, 0), 8}, {Vec3(0, -1, 0), 0},
                             {Vec3(0, 1, 0), 8}, {Vec3(0, 0, -1), 0}, {Vec3(0, 0, 1), 8}});
  detail->detail = 1;
  crossing->next = oneLeaf;
  oneLeaf->next = detail;
  entity.brushes = crossing;

  ConsoleCapture console;
  settings.verbose = true;
  // The crossing brush lands in both leaves and the areaportal at x 40 to 48 in the front one,
  // which makes three references from two brushes. The detail brush is passed over.
  FilterStructuralBrushesIntoTree(&entity, &tree);
  EXPECT_EQ(console.Text(),
            "----- FilterStructuralBrushesIntoTree -----\n    2 structural brushes\n    3 cluster references\n");
  EXPECT_EQ(CountBrushList(leaves[0]->brushes), 2);  // front of x = 32
  EXPECT_EQ(CountBrushList(leaves[1]->brushes), 1);
  EXPECT_EQ(leaves[0]->opaque, 1);
  EXPECT_EQ(leaves[0]->areaportal, 0);  // the opaque brush wins
  EXPECT_EQ(leaves[1]->opaque, 1);
  for (int i = 0; i < 6; i++) {
    // The marks are on the brushes of the entity, although what lies in the leaves are separate
    // pieces.
    EXPECT_EQ(crossing->sides[i].visible, 1);
    EXPECT_EQ(oneLeaf->sides[i].visible, 1);
    EXPECT_EQ(detail->sides[i].visible, 0);
  }

  console.Clear();
  FilterDetailBrushesIntoTree(&entity, &tree);
  EXPECT_EQ(console.Text(), "----- FilterDetailBrushesIntoTree -----\n    1 detail brushes\n    1 cluster references\n");
  // The detail brush at x 0 to 8 joins the piece already behind the plane.
  EXPECT_EQ(CountBrushList(leaves[1]->brushes), 2);

  // A lone areaportal leaf.
  TreeNode* leaf = AllocNode();
  leaf->planenum = -1;
  // The filter takes over the brush it is given and links it into the leaf. A copy goes in because
  // oneLeaf still belongs to the entity's list, and both lists are freed below.
  EXPECT_EQ(FilterBrushIntoTree(CopyBrush(oneLeaf), leaf), 1);
  EXPECT_EQ(leaf->areaportal, 1);
  EXPECT_EQ(leaf->opaque, 0);
  EXPECT_EQ(FilterBrushIntoTree(nullptr, leaf), 0);

  FreeBrushList(leaf->brushes);
  for (TreeNode* n : {leaves[0], leaves[1]}) FreeBrushList(n->brushes);
  FreeBrushList(entity.brushes);
  delete leaf;
  delete leaves[0];
  delete leaves[1];
  delete head;
}

TEST_F(BrushTest, WriteBrushMapWritesThreeIntegerPointsASide) {
  TempDir dir;
  Brush* b = MakeBox(Vec3(0, 0, 0), Vec3(8, 8, 8));
  ConsoleCapture console;
  std::string path = dir.File("out.map");
  WriteBrushMap(path, b);
  EXPECT_EQ(console.Text(), "Writing " + path + "\n");
  std::string text = ReadFile(path);
  EXPECT_EQ(text.rfind("{\n\"classname\" \"worldspawn\"\n{\n( ", 0), 0u);
  EXPECT_EQ(text.substr(text.size() - 4), "}\n}\n");
  int sides = 0;
  // Each side ends in this texture text, so counting it counts the sides written.
  for (size_t at = text.find("notexture 0 0 0 1 1\n"); at != std::string::npos;
       at = text.find("notexture 0 0 0 1 1\n", at + 1))
    sides++;
  EXPECT_EQ(sides, 6);

  try {
    // The directory "missing" doesn't exist, so the file can't be opened and the run ends in a
    // FatalError.
    WriteBrushMap(dir.File("missing/out.map"), b);
    FAIL() << "no error";
  } catch (const FatalError& e) {
    EXPECT_EQ(std::string(e.what()), "Can't write " + dir.File("missing/out.map") + "\b");
  }
}

}  // namespace
