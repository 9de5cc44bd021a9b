/*
 * Round-trips generated pictures through the PNG encoder and a decoder, and pins down that equal
 * pixels give equal bytes and that bad input or an unwritable path ends in a FatalError.
 */
#include "formats/png.h"

#include <gtest/gtest.h>

#include <string>

#include "base/output.h"
#include "test_png.h"
#include "test_support.h"

namespace {

// Pixels of several kinds in one picture: what libpng reads back must be
// exactly what was encoded, at odd and even sizes.
TEST(PngTest, DecodesToTheEncodedPixels) {
  for (int size : {1, 3, 64, 257}) {
    TempDir dir;
    // The height is one more than the width, so swapped dimensions cannot pass unnoticed.
    RgbImage image(size, size + 1, 0, 0, 0);
    for (int y = 0; y < image.height; y++)
      for (int x = 0; x < image.width; x++) {
        uint8_t* p = image.At(x, y);
        p[0] = static_cast<uint8_t>(x * 7 + y);
        p[1] = static_cast<uint8_t>(y * 13);
        p[2] = static_cast<uint8_t>((x ^ y) * 31);
      }
    const std::string path = dir.File("p.png");
    SavePngFile(path, image);
    EXPECT_FALSE(FileExists(path + ".tmp"));
    DecodedPng read = DecodePngFile(path);
    ASSERT_TRUE(read.ok) << read.error;
    EXPECT_EQ(read.width, image.width);
    EXPECT_EQ(read.height, image.height);
    EXPECT_TRUE(read.rgb == image.pixels) << size;
  }
}

TEST(PngTest, SameImageGivesTheSameBytes) {
  RgbImage image(40, 30, 10, 20, 30);
  image.At(5, 5)[0] = 255;
  // The second argument differs on purpose: it must not leak into the encoded bytes.
  EXPECT_TRUE(EncodePng(image, "a") == EncodePng(image, "b"));
}

TEST(PngTest, RefusesAPictureWithoutPixelsAndAnUnwritablePath) {
  ResetOutput();
  EXPECT_THROW(EncodePng(RgbImage(), "empty.png"), FatalError);
  RgbImage broken(4, 4, 0, 0, 0);
  // One byte short of the 4 * 4 * 3 = 48 that the dimensions call for.
  broken.pixels.pop_back();
  EXPECT_THROW(EncodePng(broken, "short.png"), FatalError);
  try {
    SavePngFile("/nonexistent-directory/p.png", RgbImage(2, 2, 1, 2, 3));
    FAIL();
  } catch (const FatalError& e) {
    // The message names the ".tmp" file because that is the one opened first.
    EXPECT_STREQ(e.what(), "Error opening /nonexistent-directory/p.png.tmp");
  }
  ResetOutput();
}

}  // namespace
