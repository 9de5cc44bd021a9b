// -merge: clusters join when their union stays convex, coplanar sides join
// when the joined polygon stays convex and fits.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "base/output.h"
#include "base/settings.h"
#include "formats/bspfile.h"
#include "test_support.h"
#include "vis/merge.h"
#include "vis/visportals.h"
#include "vis/vis.h"
#include "vis/vis_fixture.h"
#include "vis/visdata.h"

namespace {

using visfixture::PrtBuilder;
using visfixture::Rect;

// A 128-high room cut along x into `parts` clusters of 128 x 128, each
// joined to the next by a portal over the whole wall between them.
// floorStrips > 0 tiles every cluster's floor with that many faces.
std::string SplitRoom(int parts, bool hint = false, int floorStrips = 0) {
  PrtBuilder level(parts);
  // The cluster on the high side is listed first, so line c has side 2c in cluster c + 1 and side
  // 2c + 1 in cluster c.
  for (int c = 0; c + 1 < parts; c++) level.Portal(Rect{0, 128 * (c + 1), {0, 0}, {128, 128}}, c + 1, c, hint);
  for (int c = 0; c < parts; c++) {
    // The walls shared with a neighbour are open, so no face may cover them: of 3 parts the middle
    // one leaves out two walls, the end ones one each.
    std::vector<Rect> holes;
    if (c > 0) holes.push_back(Rect{0, 128 * c, {0, 0}, {128, 128}});
    if (c + 1 < parts) holes.push_back(Rect{0, 128 * (c + 1), {0, 0}, {128, 128}});
    if (floorStrips) holes.push_back(Rect{2, 0, {128 * c, 0}, {128 * (c + 1), 128}});
    level.BoxFaces(c, {128 * c, 0, 0, 128 * (c + 1), 128, 128}, holes);
    // Whole units only, so floorStrips must divide 128 for the strips to cover the floor: 64
    // strips are 2 units wide each.
    const int width = floorStrips ? 128 / floorStrips : 0;
    for (int s = 0; s < floorStrips; s++)
      level.Face(Rect{2, 0, {128 * c + width * s, 0}, {128 * c + width * (s + 1), 128}}, c, true);
  }
  return level.Text();
}

class MergeTest : public ::testing::Test {
 protected:
  ConsoleCapture console;

  void Load(const std::string& text) {
    ResetVis();
    settings.threads = 1;
    LoadPortalText(text.data(), text.size());
  }
  // The rows come from whatever is loaded and merged at the time. The copy outlasts the next Load
  // and keeps the 8-byte header, so with 8-byte rows cluster c starts at 8 + 8 * c.
  std::vector<uint8_t> Rows() {
    ComputeVisibility();
    return std::vector<uint8_t>(bsp.visData, bsp.visData + bsp.visDataSize);
  }
  void TearDown() override {
    ResetVis();
    ResetSettings();
    ResetOutput();
  }
};

TEST_F(MergeTest, ClustersWhoseUnionIsConvexBecomeOne) {
  Load(SplitRoom(3));
  MergeClusters();
  EXPECT_NE(console.Text().find("     2 leaves merged\n"), std::string::npos) << console.Text();
  // merged names the cluster joined directly, not the last of the chain: 0 points to 1 and 1 to 2,
  // and -1 marks the one that holds the group.
  EXPECT_EQ(vis.leafs[0].merged, 1);
  EXPECT_EQ(vis.leafs[1].merged, 2);
  EXPECT_EQ(vis.leafs[2].merged, -1);
  for (int k = 0; k < vis.numSides; k++) EXPECT_TRUE(vis.portals[k].removed) << k;
  EXPECT_EQ(ReportActivePortals(), 0);
  // Three boxes of 6 faces, less the two shared walls left out on both sides: 18 - 4 = 14, all
  // gathered in the last cluster.
  EXPECT_EQ(vis.leafs[2].faces.size(), 6u * 3 - 4);
  // Every cluster of the group gets the group's row.
  const std::vector<uint8_t> rows = Rows();
  for (int c = 0; c < 3; c++) EXPECT_EQ(rows[8 + 8 * static_cast<size_t>(c)], 0x07) << c;
}

TEST_F(MergeTest, SidesIntoAMergedClusterLeadToTheClusterItJoined) {
  // A room cut in two (clusters 0 and 1) with a corridor (2) off cluster 0.
  PrtBuilder level(3);
  const Rect cut{0, 128, {0, 0}, {128, 128}};
  // Narrower and lower than the room, so room and corridor have no convex union and only the cut
  // may vanish.
  const Rect door{0, 0, {48, 0}, {80, 64}};
  level.Portal(cut, 1, 0);
  level.Portal(door, 0, 2);
  level.BoxFaces(0, {0, 0, 0, 128, 128, 128}, {cut, door});
  level.BoxFaces(1, {128, 0, 0, 256, 128, 128}, {cut});
  level.BoxFaces(2, {-64, 48, 0, 0, 80, 64}, {door});
  Load(level.Text());
  MergeClusters();
  EXPECT_NE(console.Text().find("     1 leaves merged\n"), std::string::npos) << console.Text();
  EXPECT_EQ(vis.leafs[0].merged, 1);
  EXPECT_EQ(vis.portals[3].leaf, 1);  // the corridor's side into the room
  // Side 2, the door seen from the room, moves over from cluster 0's list; side 0, which was here
  // before, went with the cut.
  EXPECT_EQ(vis.leafs[1].portals, std::vector<int>({2}));
  const std::vector<uint8_t> rows = Rows();
  EXPECT_EQ(rows[8], 0x07);
  EXPECT_EQ(rows[16], 0x07);
  EXPECT_EQ(rows[24], 0x07);
}

TEST_F(MergeTest, HintsConcaveUnionsAndFullListsKeepClustersApart) {
  struct Case {
    const char* name;
    std::string text;
  };
  const Case cases[] = {
      {"hint", SplitRoom(2, true)},
      {"concave", visfixture::LShapedLevel()},
      // 69 faces each: together more than a cluster can list.
      {"full lists", SplitRoom(2, false, 64)},
  };
  for (const Case& c : cases) {
    Load(c.text);
    // Without this, the line an earlier case printed would satisfy the search below.
    console.Clear();
    MergeClusters();
    EXPECT_NE(console.Text().find("     0 leaves merged\n"), std::string::npos) << c.name;
    for (int k = 0; k < vis.numSides; k++) EXPECT_FALSE(vis.portals[k].removed) << c.name;
    for (const VisLeaf& leaf : vis.leafs) EXPECT_EQ(leaf.merged, -1) << c.name;
  }
  // Merging changes nothing on the L-shaped level.
  Load(visfixture::LShapedLevel());
  const std::vector<uint8_t> plain = Rows();
  Load(visfixture::LShapedLevel());
  MergeClusters();
  MergeCoplanarPortals();
  EXPECT_EQ(Rows(), plain);
}

TEST_F(MergeTest, CoplanarHintSidesBecomeOneRectangle) {
  PrtBuilder level(2);
  // The hint flag keeps the two clusters apart, so there are still parallel sides between them to
  // join.
  level.Portal(Rect{0, 128, {0, 0}, {64, 128}}, 1, 0, true);
  level.Portal(Rect{0, 128, {64, 0}, {128, 128}}, 1, 0, true);
  const Rect wall{0, 128, {0, 0}, {128, 128}};
  level.BoxFaces(0, {0, 0, 0, 128, 128, 128}, {wall});
  level.BoxFaces(1, {128, 0, 0, 256, 128, 128}, {wall});
  Load(level.Text());
  MergeClusters();
  MergeCoplanarPortals();
  const std::string text = console.Text();
  EXPECT_NE(text.find("     0 leaves merged\n     2 portals merged\n     2 hint portals merged\n"), std::string::npos)
      << text;
  for (int k : {0, 1}) {
    const VisPortal& p = vis.portals[k];
    EXPECT_FALSE(p.removed);
    EXPECT_EQ(p.hint, 1);
    // Joining the halves gives 6 points; those at y = 64, top and bottom, lie on straight edges
    // and must go.
    ASSERT_EQ(p.winding.size(), 4u) << k;
    for (const Vec3& point : p.winding) {
      EXPECT_EQ(point[0], 128.0f);
      EXPECT_TRUE(point[1] == 0.0f || point[1] == 128.0f);
      EXPECT_TRUE(point[2] == 0.0f || point[2] == 128.0f);
    }
    EXPECT_EQ(p.origin[1], 64.0f);
  }
  // The first line's sides take the joined shape and the second line's are dropped, one per
  // direction, hence the printed count of 2.
  EXPECT_TRUE(vis.portals[2].removed);
  EXPECT_TRUE(vis.portals[3].removed);
  EXPECT_EQ(ReportActivePortals(), 2);
  const std::vector<uint8_t> rows = Rows();
  EXPECT_EQ(rows[8], 0x03);
  EXPECT_EQ(rows[16], 0x03);
}

// Points in the plane z = 0, counter-clockwise seen from above.
std::vector<Vec3> Flat(const std::vector<std::pair<float, float>>& points) {
  std::vector<Vec3> out;
  for (const auto& [x, y] : points) out.emplace_back(x, y, 0.0f);
  return out;
}

// Half of a circle of radius 100 with n points, the upper half (y >= 0) or the lower.
std::vector<Vec3> HalfCircle(int n, bool upper) {
  std::vector<Vec3> out;
  for (int k = 0; k < n; k++) {
    // Dividing by n - 1 puts a point on both ends, so the two halves share their ends and the
    // diameter between them: 33 + 33 - 2 = 64 points, 40 + 40 - 2 = 78.
    const double angle = 3.14159265358979 * k / (n - 1) + (upper ? 0.0 : 3.14159265358979);
    out.emplace_back(static_cast<float>(100 * std::cos(angle)), static_cast<float>(100 * std::sin(angle)), 0.0f);
  }
  // The sine of a rounded pi is not quite 0; exact zeros make the ends of both halves match.
  out.front()[1] = out.back()[1] = 0.0f;
  return out;
}

TEST_F(MergeTest, JoinedPolygonsStayConvexAndFit) {
  const std::vector<Vec3> square = Flat({{0, 0}, {64, 0}, {64, 64}, {0, 64}});
  const Vec3 up(0, 0, 1);
  struct Case {
    const char* name;
    std::vector<Vec3> f1, f2;
    int points;  // -1: no merge
  };
  // The shared edge is x = 64. Going straight on, both its ends drop out and 4 points stay; with
  // the far corner at 32 the point (64, 64) is a real corner and makes 5; at 96 it would turn
  // inward, so nothing is joined.
  const Case cases[] = {
      {"straight", square, Flat({{64, 0}, {128, 0}, {128, 64}, {64, 64}}), 4},
      {"convex bend", square, Flat({{64, 0}, {128, 0}, {128, 32}, {64, 64}}), 5},
      {"reflex bend", square, Flat({{64, 0}, {128, 0}, {128, 96}, {64, 64}}), -1},
      {"no shared edge", square, Flat({{65, 0}, {128, 0}, {128, 64}, {65, 64}}), -1},
      {"64 points", HalfCircle(33, true), HalfCircle(33, false), 64},
      {"78 points", HalfCircle(40, true), HalfCircle(40, false), -1},
  };
  for (const Case& c : cases) {
    std::vector<Vec3> merged;
    const bool joined = MergePortalWindings(c.f1, c.f2, up, merged);
    EXPECT_EQ(joined ? static_cast<int>(merged.size()) : -1, c.points) << c.name;
    if (!joined) continue;
    // Convex and counter-clockwise: every corner turns left.
    const size_t n = merged.size();
    for (size_t i = 0; i < n; i++) {
      Vec3 a, b, cross;
      Vec3Sub(merged[(i + 1) % n], merged[i], a);
      Vec3Sub(merged[(i + 2) % n], merged[(i + 1) % n], b);
      Vec3Cross(a, b, cross);
      // Strictly above 0, so a point left over on a straight edge fails as well as an inward
      // corner.
      EXPECT_GT(cross[2], 0.0f) << c.name << " corner " << i;
    }
  }
}

}  // namespace
