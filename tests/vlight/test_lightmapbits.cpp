// Setting aside and putting back the bits of the lightmap size fields above the size.
#include <gtest/gtest.h>

#include "base/output.h"
#include "formats/bspfile.h"
#include "vlight/lightmapbits.h"
#include "vlight/vlightdata.h"

namespace {

// Packs extra bits into the size fields of three draw surfaces, strips them to plain sizes and
// checks that the full values return. Strip and restore take no arguments and share the global bsp
// and vlight state, so both are reset around each test. Fields must be filled before the strip.
class HighBits : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetBspFile();
    ResetVLight();
    AllocDrawSurfaces(3);
  }
  void TearDown() override {
    ResetBspFile();
    ResetVLight();
    ResetOutput();
  }
};

TEST_F(HighBits, TheWorkedCasesStripAndComeBackExactly) {
  bsp.drawSurfaces[0].lmWidth = (16 << 16) | 128;  // sample size 16, width 128
  bsp.drawSurfaces[0].lmHeight = 128;
  // Only the low byte counts as size: 0x300 | 5 is 773, yet it strips to 5, while the 8 from bit
  // 16 up becomes the saved sample size.
  bsp.drawSurfaces[1].lmWidth = (8 << 16) | 0x300 | 5;  // bits above the low byte besides the sample size
  bsp.drawSurfaces[1].lmHeight = 0x100 | 7;
  bsp.drawSurfaces[2].lmWidth = 3;
  bsp.drawSurfaces[2].lmHeight = 4;
  int32_t before[3][2];
  for (int i = 0; i < 3; i++) {
    before[i][0] = bsp.drawSurfaces[i].lmWidth;
    before[i][1] = bsp.drawSurfaces[i].lmHeight;
  }
  VL_Y_StripHighBits();
  EXPECT_EQ(bsp.drawSurfaces[0].lmWidth, 128);
  EXPECT_EQ(bsp.drawSurfaces[1].lmWidth, 5);
  EXPECT_EQ(bsp.drawSurfaces[1].lmHeight, 7);
  EXPECT_EQ(SavedSampleSize(0), 16);
  EXPECT_EQ(SavedSampleSize(1), 8);
  EXPECT_EQ(SavedSampleSize(2), 0);
  VL_Y_StoreHighBits();
  for (int i = 0; i < 3; i++) {
    EXPECT_EQ(bsp.drawSurfaces[i].lmWidth, before[i][0]);
    EXPECT_EQ(bsp.drawSurfaces[i].lmHeight, before[i][1]);
  }
}

TEST_F(HighBits, AWidthOf129IsRefusedBeforeAnyFieldChanges) {
  bsp.drawSurfaces[0].lmWidth = (16 << 16) | 64;
  // Surface 0 is valid and comes first, so its unchanged width shows that checking precedes
  // stripping.
  bsp.drawSurfaces[1].lmWidth = (16 << 16) | 129;
  try {
    VL_Y_StripHighBits();
    FAIL();
  } catch (const FatalError& error) {
    EXPECT_STREQ(error.what(), "Lightmap dimensions exceeded: (129 > 128 || 0 > 128)");
  }
  EXPECT_EQ(bsp.drawSurfaces[0].lmWidth, (16 << 16) | 64);
  EXPECT_FALSE(vlight.bitsStripped);
}

TEST_F(HighBits, ARunEndingInAnErrorPutsTheBitsBack) {
  bsp.drawSurfaces[0].lmWidth = (16 << 16) | 64;
  try {
    // Declared inside the try so that its destructor restores the fields during unwinding, before
    // the final check.
    HighBitsGuard guard;
    VL_Y_StripHighBits();
    EXPECT_EQ(bsp.drawSurfaces[0].lmWidth, 64);
    Error("later phase fails");
  } catch (const FatalError&) {
  }
  EXPECT_EQ(bsp.drawSurfaces[0].lmWidth, (16 << 16) | 64);
}

}  // namespace
