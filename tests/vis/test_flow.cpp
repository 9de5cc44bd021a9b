// The portal flow and the cluster rows built from it: what the four flows
// see on small levels, properties on generated ones, identical rows at any
// thread count, and levels deeper than any call stack.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "base/output.h"
#include "base/settings.h"
#include "formats/bspfile.h"
#include "test_support.h"
#include "vis/flow.h"
#include "vis/merge.h"
#include "vis/visportals.h"
#include "vis/vis.h"
#include "vis/vis_fixture.h"
#include "vis/visdata.h"

namespace {

enum Flow { DEFAULT, FAST, FULL, PASSAGE_ONLY };

struct Options {
  Flow flow = DEFAULT;
  int threads = 1;
  bool plain = false;
  bool nosort = false;
  bool merge = false;
  int yieldSteps = 0;
};

// Everything the flow decided: the lump, every side's cansee row and the
// full flow's chain counts.
struct Result {
  std::vector<uint8_t> lump;
  std::vector<std::vector<uint64_t>> cansee;
  std::vector<int64_t> chains;
  bool operator==(const Result& other) const {
    return lump == other.lump && cansee == other.cansee && chains == other.chains;
  }
};

Result RunVisOn(const std::string& text, const Options& options) {
  ResetVis();
  settings.threads = options.threads;
  vis.fastvis = options.flow == FAST;
  vis.nopassage = options.flow == FULL;
  vis.passageonly = options.flow == PASSAGE_ONLY;
  vis.plainLoops = options.plain;
  vis.nosort = options.nosort;
  vis.yieldSteps = options.yieldSteps;
  LoadPortalText(text.data(), text.size());
  if (options.merge) {
    MergeClusters();
    MergeCoplanarPortals();
  }
  ComputeVisibility();
  Result result;
  result.lump.assign(bsp.visData, bsp.visData + bsp.visDataSize);
  for (int k = 0; k < vis.numSides; k++) {
    const uint64_t* row = vis.portals[k].cansee;
    result.cansee.emplace_back(row, row + vis.portalWords);
    result.chains.push_back(vis.portals[k].chains);
  }
  return result;
}

bool Sees(const std::vector<uint8_t>& lump, int from, int to) {
  int32_t rowBytes;
  std::memcpy(&rowBytes, lump.data() + 4, 4);
  return (lump[8 + static_cast<size_t>(from) * static_cast<size_t>(rowBytes) + static_cast<size_t>(to >> 3)] >>
          (to & 7)) & 1;
}

class FlowTest : public ::testing::Test {
 protected:
  ConsoleCapture console;
  void TearDown() override {
    ResetVis();
    ResetSettings();
    ResetOutput();
  }
};

TEST_F(FlowTest, RoomsRoundACornerDoNotSeeEachOther) {
  const std::string level = visfixture::LShapedLevel();
  const Result rows = RunVisOn(level, Options());
  ASSERT_EQ(rows.lump.size(), 8u + 4 * 8);
  int32_t header[2];
  std::memcpy(header, rows.lump.data(), 8);
  EXPECT_EQ(header[0], 4);
  EXPECT_EQ(header[1], 8);
  const bool expected[4][4] = {{1, 1, 1, 0}, {1, 1, 1, 1}, {1, 1, 1, 1}, {0, 1, 1, 1}};
  for (int from = 0; from < 4; from++)
    for (int to = 0; to < 4; to++) EXPECT_EQ(Sees(rows.lump, from, to), expected[from][to]) << from << " " << to;
  const std::string text = console.Text();
  EXPECT_NE(text.find("Creating leaf vis...\nTotal visible clusters: 14\nAverage clusters visible: 3\n"),
            std::string::npos) << text;
  EXPECT_NE(text.find("average number of passages per leaf\n"), std::string::npos);

  EXPECT_EQ(RunVisOn(level, {FULL}).lump, rows.lump);
  EXPECT_EQ(RunVisOn(level, {PASSAGE_ONLY}).lump, rows.lump);
  // The quick rows are the flood's: every cluster reaches every other.
  const Result fast = RunVisOn(level, {FAST});
  for (int from = 0; from < 4; from++) EXPECT_EQ(fast.lump[8 + 8 * from], 0x0f) << from;
}

TEST_F(FlowTest, FastRowsAreTheFloodAndMakeNoPassages) {
  RunVisOn(visfixture::RoomsWithDoorways(2, 2), {FAST});
  for (int k = 0; k < vis.numSides; k++) {
    EXPECT_EQ(vis.portals[k].cansee, vis.portals[k].mightsee);
    EXPECT_EQ(vis.portals[k].passages, nullptr);
  }
}

TEST_F(FlowTest, RowsNestAndHoldTheClusterAndItsNeighbours) {
  const std::string levels[] = {visfixture::RoomsWithDoorways(3, 3), visfixture::OpenGrid(4, 3, 2),
                                visfixture::LShapedLevel()};
  for (const std::string& level : levels) {
    const Result fast = RunVisOn(level, {FAST});
    for (Flow flow : {DEFAULT, FULL, PASSAGE_ONLY}) {
      const Result rows = RunVisOn(level, {flow});
      // Every side's rows nest: cansee in mightsee in front.
      for (int k = 0; k < vis.numSides; k++) {
        const VisPortal& p = vis.portals[k];
        for (int t = 0; t < vis.numSides; t++) {
          if (RowBit(p.cansee, t)) {
            EXPECT_TRUE(RowBit(p.mightsee, t)) << k << " " << t;
          }
          if (RowBit(p.mightsee, t)) {
            EXPECT_TRUE(PortalInFront(p, vis.portals[t])) << k << " " << t;
          }
        }
      }
      for (int c = 0; c < vis.portalclusters; c++) {
        EXPECT_TRUE(Sees(rows.lump, c, c)) << c;
        for (int k : vis.leafs[static_cast<size_t>(c)].portals) EXPECT_TRUE(Sees(rows.lump, c, vis.portals[k].leaf));
        for (int d = 0; d < vis.portalclusters; d++)
          if (Sees(rows.lump, c, d)) {
            EXPECT_TRUE(Sees(fast.lump, c, d)) << flow << ": " << c << " " << d;
          }
      }
    }
  }
}

TEST_F(FlowTest, SomeDoorwaysHideRooms) {
  // A check that the flow culls at all: in a 4 x 4 block of rooms some pairs are hidden.
  const Result rows = RunVisOn(visfixture::RoomsWithDoorways(4, 4), Options());
  int hidden = 0;
  for (int c = 0; c < vis.portalclusters; c++)
    for (int d = 0; d < vis.portalclusters; d++) hidden += !Sees(rows.lump, c, d);
  EXPECT_GT(hidden, vis.portalclusters * vis.portalclusters / 4);
}

TEST_F(FlowTest, RowsAreTheSameAtEveryThreadCount) {
  // 988 portal lines, 1976 sides, of rooms open to each other through wide
  // doorways: a side's flow reads rows of sides that other threads are still
  // working on, and its rows change with what it reads.
  const std::string rooms = visfixture::RoomsWithDoorways(13, 13);
  for (Flow flow : {DEFAULT, FULL, PASSAGE_ONLY}) {
    const Result single = RunVisOn(rooms, {flow, 1});
    for (int threads : {2, 4, 8, 15, 8, 15})
      EXPECT_TRUE(RunVisOn(rooms, {flow, threads}) == single) << flow << " " << threads;
  }
  // Everything sees everything in an open grid; its items are long and read each other all the time.
  const std::string open = visfixture::OpenGrid(8, 8, 6);
  const Result single = RunVisOn(open, {DEFAULT, 1});
  EXPECT_TRUE(RunVisOn(open, {DEFAULT, 15}) == single);
}

TEST_F(FlowTest, FlowsParkedAnywhereGoOnToTheSameRows) {
  // A parked flow goes on later, maybe on another thread, from the side it
  // stopped before: stopping after every side or every few must lose or
  // repeat none of its walk, its seperators or its chain count.
  const std::string rooms = visfixture::RoomsWithDoorways(9, 9);
  for (Flow flow : {DEFAULT, FULL}) {
    const Result single = RunVisOn(rooms, {flow, 1});
    for (int yieldSteps : {1, 3, 17})
      for (int threads : {1, 8, 15}) {
        Options options{flow, threads};
        options.yieldSteps = yieldSteps;
        EXPECT_TRUE(RunVisOn(rooms, options) == single) << flow << " " << yieldSteps << " " << threads;
      }
  }
}

TEST_F(FlowTest, ShortcutsLeaveEveryRowAsThePlainLoopsMakeIt) {
  // Lazy front tests, set-bit loops and skipped zero words must not change a bit.
  const std::string levels[] = {visfixture::RoomsWithDoorways(4, 3), visfixture::OpenGrid(5, 4, 3)};
  for (const std::string& level : levels)
    for (Flow flow : {DEFAULT, FULL, PASSAGE_ONLY, FAST}) {
      Options plain{flow};
      plain.plain = true;
      EXPECT_TRUE(RunVisOn(level, {flow}) == RunVisOn(level, plain)) << flow;
    }
}

TEST_F(FlowTest, ItemsRunByMightseeCountThenSideIndex) {
  RunVisOn(visfixture::RoomsWithDoorways(2, 2), Options());
  for (int i = 1; i < vis.numSides; i++) {
    const VisPortal& a = vis.portals[vis.sortedPortals[static_cast<size_t>(i - 1)]];
    const VisPortal& b = vis.portals[vis.sortedPortals[static_cast<size_t>(i)]];
    EXPECT_TRUE(a.mightseeCount < b.mightseeCount ||
                (a.mightseeCount == b.mightseeCount && SideIndex(a) < SideIndex(b))) << i;
  }
  Options unsorted;
  unsorted.nosort = true;
  RunVisOn(visfixture::RoomsWithDoorways(2, 2), unsorted);
  for (int i = 0; i < vis.numSides; i++) EXPECT_EQ(vis.sortedPortals[static_cast<size_t>(i)], i);
}

TEST_F(FlowTest, ALongTubeFinishesAtAnyThreadCount) {
  // 1,200 clusters that all see each other: the flow goes 1,200 levels deep.
  const std::string tube = visfixture::Tube(1200);
  for (int threads : {1, 15}) {
    const Result rows = RunVisOn(tube, {DEFAULT, threads});
    for (int c : {0, 599, 1199})
      for (int d : {0, 1, 600, 1198, 1199}) EXPECT_TRUE(Sees(rows.lump, c, d)) << c << " " << d;
  }
}

TEST_F(FlowTest, ADeadEndSideSeesNothingInOneChain) {
  RunVisOn(visfixture::Tube(4), {FULL});
  // Line i joins cluster i + 1 (listed first) and i, so side 2i + 1 lies in
  // cluster i and leads on into i + 1: side 5 leads into the last, a dead end.
  const VisPortal& last = vis.portals[5];
  ASSERT_EQ(last.leaf, 3);
  EXPECT_EQ(last.mightseeCount, 0);
  EXPECT_EQ(CountRowBits(last.cansee, vis.portalWords), 0);
  EXPECT_EQ(last.chains, 1);
}

// A tube of clusters joined by regular 64-point portals.
std::string PolygonTube(int clusters) {
  std::string text = "PRT1\n" + std::to_string(clusters) + "\n" + std::to_string(clusters - 1) + "\n0\n";
  for (int c = 0; c + 1 < clusters; c++) {
    text += "64 " + std::to_string(c + 1) + " " + std::to_string(c) + " 0 ";
    for (int i = 0; i < 64; i++) {
      const double angle = -2.0 * 3.14159265358979 * i / 64;
      char point[96];
      std::snprintf(point, sizeof(point), "(%d %f %f ) ", 64 * (c + 1), 100.0 * std::cos(angle),
                    100.0 * std::sin(angle));
      text += point;
    }
    text += "\n";
  }
  return text;
}

TEST_F(FlowTest, SixtyFourPointPortalsFillWholeSeperatorLists) {
  // The base side's 64 edges each give a seperator, 64 in one list; windings
  // that would be clipped to more than 12 points stay whole.
  const std::string tube = PolygonTube(6);
  for (Flow flow : {DEFAULT, FULL, PASSAGE_ONLY}) {
    const Result rows = RunVisOn(tube, {flow});
    for (int c = 0; c < 6; c++) EXPECT_EQ(rows.lump[8 + 8 * static_cast<size_t>(c)], 0x3f) << flow << " " << c;
  }
}

TEST_F(FlowTest, OneClusterWithoutPortalsSeesItself) {
  const Result rows = RunVisOn("PRT1\n1\n0\n0\n", Options());
  ASSERT_EQ(rows.lump.size(), 16u);
  EXPECT_EQ(rows.lump[8], 1);
  EXPECT_NE(console.Text().find("Total visible clusters: 1\nAverage clusters visible: 1\n"), std::string::npos);
  // No clusters at all: the averages print 0.
  RunVisOn("PRT1\n0\n0\n0\n", Options());
  EXPECT_NE(console.Text().find("Total visible clusters: 0\nAverage clusters visible: 0\n"), std::string::npos);
  EXPECT_NE(console.Text().find("      0 average number of passages per leaf\n"), std::string::npos);
}

TEST_F(FlowTest, RowsCrossWordAndByteBoundaries) {
  // 70 clusters in a line: the quick row of cluster 0 is 70 set bits, least
  // significant first in each byte, then zero to the end of the 16-byte row.
  const Result rows = RunVisOn(visfixture::Tube(70), {FAST});
  ASSERT_EQ(rows.lump.size(), 8u + 70 * 16);
  for (int b = 0; b < 16; b++) EXPECT_EQ(rows.lump[8 + static_cast<size_t>(b)], b < 8 ? 0xff : b == 8 ? 0x3f : 0) << b;
}

}  // namespace
