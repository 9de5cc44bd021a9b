#include "shell/lightmapsheet.h"

#include <gtest/gtest.h>

#include "base/output.h"
#include "formats/bspfile.h"
#include "level_fixture.h"

namespace {

class LightmapSheetTest : public testing::Test {
 protected:
  void SetUp() override { ResetOutput(); }
  void TearDown() override {
    ResetBspFile();
    ResetOutput();
  }
};

// Two pixels a texel, one texel (two pixels) between pages, as square a
// grid as holds them, wider rather than taller.
TEST_F(LightmapSheetTest, SheetSizeFollowsThePageCount) {
  struct Case {
    int pages, columns, rows, width, height;
  } cases[] = {{1, 1, 1, 256, 256}, {2, 2, 1, 514, 256}, {3, 2, 2, 514, 514},
               {40, 7, 6, 7 * 256 + 6 * 2, 6 * 256 + 5 * 2}, {170, 14, 13, 14 * 256 + 13 * 2, 13 * 256 + 12 * 2}};
  for (const Case& c : cases) {
    TestLevel level;
    level.pages = c.pages;
    level.Install();
    EXPECT_EQ(LumpLightmapPages(), c.pages);
    LightmapSheetLayout layout = SheetLayoutFor(c.pages);
    EXPECT_EQ(layout.columns, c.columns) << c.pages;
    EXPECT_EQ(layout.rows, c.rows) << c.pages;
    RgbImage sheet = DrawLightmapSheet();
    EXPECT_EQ(sheet.width, c.width) << c.pages;
    EXPECT_EQ(sheet.height, c.height) << c.pages;
  }
}

// Every pixel of a page shows its lump texel, on the sheet away from the
// page number and on a page drawn alone everywhere; the number is drawn.
TEST_F(LightmapSheetTest, PixelsAreTheLumpTexels) {
  TestLevel level;
  level.pages = 3;
  level.FillPattern();
  level.Install();
  EXPECT_FALSE(LightmapsAreBlack());
  RgbImage sheet = DrawLightmapSheet();
  LightmapSheetLayout layout = SheetLayoutFor(3);
  for (int page = 0; page < 3; page++) {
    int left, top;
    SheetPageCorner(layout, page, &left, &top);
    RgbImage alone = DrawLightmapPage(page);
    ASSERT_EQ(alone.width, 256);
    ASSERT_EQ(alone.height, 256);
    int mismatches = 0, aloneMismatches = 0;
    for (int t = 0; t < 128; t++)
      for (int s = 0; s < 128; s++) {
        uint8_t texel[3];
        TestLevel::PatternTexel(page, s, t, texel);
        for (int d = 0; d < 4; d++) {
          const int x = 2 * s + d % 2, y = 2 * t + d / 2;
          const uint8_t* a = alone.At(x, y);
          aloneMismatches += a[0] != texel[0] || a[1] != texel[1] || a[2] != texel[2];
          if (s < 8 && t < 8) continue;  // under the page number
          const uint8_t* p = sheet.At(left + x, top + y);
          mismatches += p[0] != texel[0] || p[1] != texel[1] || p[2] != texel[2];
        }
      }
    EXPECT_EQ(mismatches, 0) << page;
    EXPECT_EQ(aloneMismatches, 0) << page;
    int white = 0;
    for (int y = top; y < top + 16; y++)
      for (int x = left; x < left + 16; x++) {
        const uint8_t* p = sheet.At(x, y);
        white += p[0] == 255 && p[1] == 255 && p[2] == 255;
      }
    EXPECT_GT(white, 10) << page;
  }
  // The gap shows neither page: the column just right of page 0.
  const uint8_t* gap = sheet.At(256, 100);
  uint8_t left[3], right[3];
  TestLevel::PatternTexel(0, 127, 50, left);
  TestLevel::PatternTexel(1, 0, 50, right);
  EXPECT_FALSE(gap[0] == left[0] && gap[1] == left[1] && gap[2] == left[2]);
  EXPECT_FALSE(gap[0] == right[0] && gap[1] == right[1] && gap[2] == right[2]);
}

TEST_F(LightmapSheetTest, ZeroLumpIsBlackAndAPartPageIsNoPage) {
  TestLevel level;
  level.pages = 2;
  level.Install();
  EXPECT_TRUE(LightmapsAreBlack());
  SetLightBytes(LIGHTMAP_PAGE_BYTES + 100);
  EXPECT_EQ(LumpLightmapPages(), 1);
  EXPECT_THROW(DrawLightmapPage(1), FatalError);
  SetLightBytes(0);
  EXPECT_EQ(LumpLightmapPages(), 0);
  EXPECT_THROW(DrawLightmapSheet(), FatalError);
}

}  // namespace
