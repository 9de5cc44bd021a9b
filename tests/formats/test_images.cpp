/*
 * Checks the TGA, PCX, BMP, LBM and JPEG decoders against small files built in memory, then the
 * loaders that find files by name. Helpers write headers and pixel data byte by byte, a wrapper
 * passes them to a decoder, and an Image receives the buffers, size and error text and frees the
 * buffers. TGA and JPEG decode to four bytes a pixel, the others to one palette index a pixel plus
 * a palette. The decoders report a refusal through their result and a message, while the loaders
 * throw FatalError. Many tests change one header field of a good file, so the byte offsets in the
 * builders matter.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <jpeglib.h>

#include "common/files.h"
#include "formats/images.h"
#include "formats/vfs.h"
#include "base/output.h"
#include "support/test_support.h"

// A request the allocator cannot meet must come back as a failure in the
// sanitizer build too, so the allocation test sees safe_malloc's own error.
extern "C" __attribute__((used, visibility("default"))) const char* __asan_default_options() {
  // The AddressSanitizer runtime calls this at startup. By default it ends the process on an
  // oversized request instead of returning null.
  return "allocator_may_return_null=1";
}

namespace {

using Bytes = std::vector<uint8_t>;

// Stores the low byte first, as TGA, PCX and BMP do: 19778 is 0x4D42 and becomes 0x42, 0x4D. It
// overwrites, so both bytes must already exist in the vector.
void Put16(Bytes& b, size_t at, uint32_t v) {
  b[at] = uint8_t(v);
  b[at + 1] = uint8_t(v >> 8);
}
// Low byte first, like Put16. A negative int cast to uint32_t keeps its two's complement bits, so
// a height of -2 is stored as FE FF FF FF.
void Put32(Bytes& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; i++) b[at + i] = uint8_t(v >> (8 * i));
}
// Keeps the low 8 bits of each value, so 256 is appended as 0. RunLengthLbm depends on this.
void Append(Bytes& b, std::initializer_list<int> values) {
  for (int v : values) b.push_back(uint8_t(v));
}
// High byte first, the order of IFF chunk lengths in LBM files: 20 becomes 0, 0, 0, 20.
void AppendBig32(Bytes& b, uint32_t v) { Append(b, {int(v >> 24), int(v >> 16 & 255), int(v >> 8 & 255), int(v & 255)}); }
void AppendText(Bytes& b, const char* text) { b.insert(b.end(), text, text + std::strlen(text)); }
std::string AsString(const Bytes& b) { return std::string(b.begin(), b.end()); }

// Builds the 18-byte header and then idLength filler bytes, so pixel data appended by the caller
// starts at 18 + idLength. Byte 17 stays 0, which in TGA means that the first row in the file is
// the bottom one.
Bytes TgaHeader(int type, int bits, int width, int height, int colormapType = 0, int idLength = 0) {
  Bytes b(18, 0);
  b[0] = uint8_t(idLength);
  b[1] = uint8_t(colormapType);
  b[2] = uint8_t(type);
  Put16(b, 12, uint32_t(width));
  Put16(b, 14, uint32_t(height));
  b[16] = uint8_t(bits);
  b.insert(b.end(), size_t(idLength), 'i');
  return b;
}

// The result of a decode, freed at the end of the test.
struct Image {
  // Both buffers start null so that the destructor can run after a refused decode. Pass an Image
  // by reference: a copy would free the same buffers a second time.
  uint8_t* pixels = nullptr;
  uint8_t* palette = nullptr;
  int width = 0;
  int height = 0;
  std::string error;
  ~Image() {
    free(pixels);
    free(palette);
  }
  // Works only for results with four bytes a pixel; palette images hold one byte a pixel and are
  // compared directly. The coordinates are not checked. Returning ints lets a failed comparison
  // print numbers instead of characters.
  std::vector<int> Pixel(int x, int y) const {
    const uint8_t* p = pixels + (size_t(y) * size_t(width) + size_t(x)) * 4;
    return {p[0], p[1], p[2], p[3]};
  }
};

bool Tga(const Bytes& file, Image& image) {
  return DecodeTGA(file.data(), file.size(), "test.tga", &image.pixels, &image.width, &image.height, &image.error);
}

using Decoder8 = bool (*)(const uint8_t*, size_t, const char*, uint8_t**, uint8_t**, int*, int*, std::string*);
// Shares one call for the three palette formats, whose decoders have the same signature. The name
// matters only where a test compares a message that contains it.
bool Decode8(Decoder8 decoder, const Bytes& file, Image& image, const char* name = "test") {
  return decoder(file.data(), file.size(), name, &image.pixels, &image.palette, &image.width, &image.height,
                 &image.error);
}

// Every shorter prefix of a good file must be refused (or decoded) without
// touching memory outside the data; the sanitizer build checks the latter.
template <typename Decode>
void ExpectPrefixesRefused(const Bytes& file, Decode decode, bool everyPrefixFails) {
  for (size_t n = 0; n < file.size(); n++) {
    Bytes prefix(file.begin(), file.begin() + long(n));
    // Drops spare capacity so that the heap block ends with the prefix, and a read one byte too
    // far is caught by the sanitizer.
    prefix.shrink_to_fit();
    Image image;
    bool decoded = decode(prefix, image);
    if (everyPrefixFails) {
      EXPECT_FALSE(decoded) << "prefix of " << n << " bytes";
    }
    // A refusal must explain itself and leave no buffer behind, whichever byte the file stops at.
    if (!decoded) {
      EXPECT_FALSE(image.error.empty());
      EXPECT_EQ(image.pixels, nullptr);
    }
  }
}

TEST(Tga, RowsAreFlippedAndChannelsSwapped) {
  Bytes file = TgaHeader(2, 24, 2, 2);
  // File rows: (blue)(green), then (red)(white); stored as blue, green, red.
  Append(file, {255, 0, 0, 0, 255, 0, 0, 0, 255, 255, 255, 255});
  Image image;
  ASSERT_TRUE(Tga(file, image)) << image.error;
  ASSERT_EQ(image.width, 2);
  ASSERT_EQ(image.height, 2);
  // Output row 0 is the second file row, so this is the third stored pixel: bytes 0, 0, 255 come
  // out as 255, 0, 0, with an alpha of 255 added.
  EXPECT_EQ(image.Pixel(0, 0), (std::vector<int>{255, 0, 0, 255}));
  EXPECT_EQ(image.Pixel(1, 0), (std::vector<int>{255, 255, 255, 255}));
  EXPECT_EQ(image.Pixel(0, 1), (std::vector<int>{0, 0, 255, 255}));
  EXPECT_EQ(image.Pixel(1, 1), (std::vector<int>{0, 255, 0, 255}));
  ExpectPrefixesRefused(file, Tga, true);
}

TEST(Tga, ThirtyTwoBitKeepsAlphaAndSkipsTheIdentificationField) {
  // The five identification bytes push the pixel to offset 18 + 5 = 23. If they were not skipped,
  // the filler would be read as colour.
  Bytes file = TgaHeader(2, 32, 1, 1, 0, 5);
  Append(file, {10, 20, 30, 40});
  Image image;
  ASSERT_TRUE(Tga(file, image)) << image.error;
  EXPECT_EQ(image.Pixel(0, 0), (std::vector<int>{30, 20, 10, 40}));
}

TEST(Tga, GreyGivesEqualChannels) {
  Bytes file = TgaHeader(3, 8, 2, 1);
  Append(file, {7, 200});
  Image image;
  ASSERT_TRUE(Tga(file, image)) << image.error;
  EXPECT_EQ(image.Pixel(0, 0), (std::vector<int>{7, 7, 7, 255}));
  EXPECT_EQ(image.Pixel(1, 0), (std::vector<int>{200, 200, 200, 255}));
}

TEST(Tga, RunLengthPacketCrossesARow) {
  // 3 x 2: a run of four pixels fills the first file row and starts the
  // second; a raw packet of two ends it.
  Bytes file = TgaHeader(10, 24, 3, 2);
  // The high bit of a packet byte marks a run, and the low seven bits hold the pixel count less
  // one. 0x83 is a run of 3 + 1 = 4 pixels, and 0x01 is a raw packet of 1 + 1 = 2.
  Append(file, {0x83, 1, 2, 3, 0x01, 10, 20, 30, 40, 50, 60});
  Image image;
  ASSERT_TRUE(Tga(file, image)) << image.error;
  for (int x = 0; x < 3; x++) EXPECT_EQ(image.Pixel(x, 1), (std::vector<int>{3, 2, 1, 255}));
  EXPECT_EQ(image.Pixel(0, 0), (std::vector<int>{3, 2, 1, 255}));
  EXPECT_EQ(image.Pixel(1, 0), (std::vector<int>{30, 20, 10, 255}));
  EXPECT_EQ(image.Pixel(2, 0), (std::vector<int>{60, 50, 40, 255}));
  ExpectPrefixesRefused(file, Tga, true);
}

// Only the pixels the image still needs must be present. The raw packet below claims 128 pixels,
// which would take 384 bytes, but the single pixel of the image needs just the 3 that are there.
TEST(Tga, RunLengthPacketsPastTheLastPixelStopAtIt) {
  Bytes file = TgaHeader(10, 32, 2, 1);
  Append(file, {0xFF, 1, 2, 3, 4});  // a run of 128 for 2 pixels
  Image image;
  ASSERT_TRUE(Tga(file, image)) << image.error;
  EXPECT_EQ(image.Pixel(1, 0), (std::vector<int>{3, 2, 1, 4}));
  Bytes raw = TgaHeader(10, 24, 1, 1);
  Append(raw, {0x7F, 1, 2, 3});  // a raw packet claims 128 pixels, holds one
  Image image2;
  EXPECT_TRUE(Tga(raw, image2)) << image2.error;
}

TEST(Tga, RefusesWhatItCannotDecode) {
  struct Case {
    Bytes file;
    std::string message;
  };
  Bytes shortData = TgaHeader(2, 24, 2, 2);
  // Three bytes are one pixel, where 2 x 2 at 24 bits needs 12 bytes.
  Append(shortData, {1, 2, 3});
  Bytes shortId = TgaHeader(2, 24, 1, 1);
  // Claims 40 identification bytes although the file ends right after the header.
  shortId[0] = 40;
  // A run-length file that claims far more pixels than its packets could give.
  Bytes hugeRle = TgaHeader(10, 24, 8192, 8192);
  // 8192 x 8192 is 67108864 pixels, which takes at least 524288 packets of 128. One packet is
  // present, so the file length alone shows that the data cannot suffice.
  Append(hugeRle, {0xFF, 1, 2, 3});
  std::vector<Case> cases = {
      {TgaHeader(1, 8, 2, 2, 1), "LoadTGA: Only type 2 (RGB), 3 (gray), and 10 (RGB) TGA images supported\n"},
      {TgaHeader(2, 24, 2, 2, 1), "LoadTGA: colormaps not supported\n"},
      {TgaHeader(2, 16, 2, 2), "LoadTGA: Only 32 or 24 bit images supported (no colormaps)\n"},
      {TgaHeader(10, 8, 2, 2), "LoadTGA: Only 32 or 24 bit images supported (no colormaps)\n"},
      {TgaHeader(3, 16, 2, 2), "LoadTGA: Only 8, 24 or 32 bit gray images supported\n"},
      {TgaHeader(2, 24, 0, 2), "LoadTGA: test.tga has no pixels\n"},
      {Bytes(10, 0), "LoadTGA: test.tga is shorter than a TGA header\n"},
      {shortId, "LoadTGA: test.tga ends inside its identification field\n"},
      {shortData, "LoadTGA: test.tga ends before its last pixel\n"},
      {hugeRle, "LoadTGA: test.tga ends before its last pixel\n"},
  };
  for (const Case& c : cases) {
    Image image;
    EXPECT_FALSE(Tga(c.file, image));
    EXPECT_EQ(image.error, c.message);
  }
  // The fatal form stops the run with the same message.
  ConsoleCapture console;
  try {
    uint8_t* pixels = nullptr;
    int width = 0, height = 0;
    // Index 1 is the colormap case, so the table's order matters here. LoadTGA is given no file
    // name, and this message contains none.
    LoadTGA(cases[1].file.data(), cases[1].file.size(), &pixels, &width, &height);
    ADD_FAILURE() << "no error";
  } catch (const FatalError& e) {
    EXPECT_STREQ(e.what(), "LoadTGA: colormaps not supported\n");
  }
}

// PCX of width x height with bytesPerLine bytes a row, each row coded as
// single bytes (values below 0xC0) of value (x + y) & 0x3F.
Bytes MakePcx(int width, int height, int bytesPerLine) {
  // Starts from a zeroed 128-byte header, which leaves the left and top bounds at 0. The right and
  // bottom bounds are inclusive, so they hold width - 1 and height - 1.
  Bytes b(128, 0);
  b[0] = 10;
  b[1] = 5;
  b[2] = 1;
  b[3] = 8;
  Put16(b, 8, uint32_t(width - 1));
  Put16(b, 10, uint32_t(height - 1));
  // Byte 65 is the number of colour planes and the field at 66 the stored bytes per row, which may
  // exceed the width.
  b[65] = 1;
  Put16(b, 66, uint32_t(bytesPerLine));
  for (int y = 0; y < height; y++)
    for (int x = 0; x < bytesPerLine; x++) b.push_back(uint8_t((x + y) & 0x3F));
  // The palette is the last 768 bytes. Wrapping at 251 rather than 256 keeps the pattern from
  // lining up with byte boundaries: entry 767 is 767 - 753 = 14.
  for (int i = 0; i < 768; i++) b.push_back(uint8_t(i % 251));
  return b;
}

TEST(Pcx, OddWidthDropsTheRowPadding) {
  // Each stored row has four bytes for three pixels: 0 1 2 3 and 1 2 3 4. The fourth is padding
  // and must not shift the next row.
  Bytes file = MakePcx(3, 2, 4);
  Image image;
  ASSERT_TRUE(Decode8(DecodePCX, file, image)) << image.error;
  ASSERT_EQ(image.width, 3);
  ASSERT_EQ(image.height, 2);
  EXPECT_EQ(std::vector<uint8_t>(image.pixels, image.pixels + 6), (std::vector<uint8_t>{0, 1, 2, 1, 2, 3}));
  EXPECT_EQ(image.palette[0], 0);
  EXPECT_EQ(image.palette[767], 767 % 251);
  // Passes false, so a shorter prefix may decode; a prefix that is refused must still give a
  // message and no pixels.
  ExpectPrefixesRefused(file, [](const Bytes& b, Image& i) { return Decode8(DecodePCX, b, i); }, false);
}

TEST(Pcx, RunsAndTheSizeLimit) {
  // 640 x 480, every row one byte of runs: 10 runs of 63 and one of 10.
  Bytes file(128, 0);
  file[0] = 10, file[1] = 5, file[2] = 1, file[3] = 8;
  Put16(file, 8, 639);
  Put16(file, 10, 479);
  file[65] = 1;
  Put16(file, 66, 640);
  for (int y = 0; y < 480; y++) {
    // A byte of 0xC0 or more holds a run length in its low six bits, and the next byte is the
    // value. 0xFF, 0x21 is 63 pixels of 0x21, so ten of these pairs cover 630 of the 640.
    for (int r = 0; r < 10; r++) Append(file, {0xFF, 0x21});
    // 0xCA is a run of 10, which completes the row. Its value 0xC5 would itself look like a run,
    // but a byte after a count must be taken as plain data.
    Append(file, {0xCA, 0xC5});
  }
  file.resize(file.size() + 768, 9);
  Image image;
  ASSERT_TRUE(Decode8(DecodePCX, file, image)) << image.error;
  EXPECT_EQ(image.width, 640);
  EXPECT_EQ(image.height, 480);
  EXPECT_EQ(image.pixels[0], 0x21);
  EXPECT_EQ(image.pixels[640 * 480 - 1], 0xC5);

  // The bounds are inclusive, so storing 640 claims a width of 641, and 480 below claims a height
  // of 481. Each is one past the largest size that PCX decoding accepts.
  Bytes wide = file;
  Put16(wide, 8, 640);
  Bytes tall = file;
  Put16(tall, 10, 480);
  for (const Bytes& bad : {wide, tall}) {
    Image refused;
    EXPECT_FALSE(Decode8(DecodePCX, bad, refused, "big.pcx"));
    EXPECT_EQ(refused.error, "Bad pcx file big.pcx");
  }
}

TEST(Pcx, RefusesInconsistentFiles) {
  Bytes narrow = MakePcx(4, 1, 2);  // bytes per line below the width
  Bytes twoPlanes = MakePcx(4, 1, 2);  // two short planes still cover the width
  twoPlanes[65] = 2;
  // Offset 128 is the first byte after the header, so the changed byte opens row 0.
  Bytes crossing = MakePcx(2, 2, 2);
  crossing[128] = 0xC3;  // a run of three in a row of two
  struct Case {
    Bytes file;
    std::string message;
  };
  std::vector<Case> cases = {
      {Bytes(500, 0), "PCX file p.pcx is shorter than its header and palette"},
      {narrow, "PCX file p.pcx has 2 bytes per line for 4 pixels"},
      {twoPlanes, "PCX file p.pcx has 2 bytes per line for 4 pixels"},
      {crossing, "PCX file p.pcx has a run past the end of row 0"},
  };
  for (const Case& c : cases) {
    Image image;
    EXPECT_FALSE(Decode8(DecodePCX, c.file, image, "p.pcx"));
    EXPECT_EQ(image.error, c.message);
  }
  // Decoding that runs out of file.
  Bytes truncated(128, 0);
  truncated[0] = 10, truncated[1] = 5, truncated[2] = 1, truncated[3] = 8;
  Put16(truncated, 8, 99);
  Put16(truncated, 10, 99);
  truncated[65] = 1;
  Put16(truncated, 66, 100);
  // The file has exactly the minimum length of 128 + 768 = 896 bytes and passes that check. The
  // header claims 100 x 100 pixels, and 768 single-byte values cannot fill 10000.
  truncated.resize(128 + 768, 1);
  Image image;
  EXPECT_FALSE(Decode8(DecodePCX, truncated, image, "p.pcx"));
  EXPECT_EQ(image.error, "PCX file p.pcx was malformed");
}

// An 8-bit BMP with the 40-byte header; rows in file order, padded to 4.
Bytes MakeBmp(int width, int height, int bits = 8) {
  // A negative height marks a top-down file; it is stored as given, while the loop below needs the
  // positive row count.
  int rows = height < 0 ? -height : height;
  // Rounds up to a multiple of four: widths 1 to 4 give 4, and width 5 gives 8.
  int stride = (width + 3) / 4 * 4;
  Bytes b(14 + 40, 0);
  Put16(b, 0, 19778);
  // The pixel data starts after the 14-byte file header, the 40-byte info header and 256 palette
  // entries of four bytes, at offset 1078.
  Put32(b, 10, 14 + 40 + 1024);
  Put32(b, 14, 40);
  Put32(b, 18, uint32_t(width));
  Put32(b, 22, uint32_t(height));
  Put16(b, 26, 1);
  // Only this field follows the bits argument. The rows are still written with one byte a pixel,
  // so another value produces a file whose header is wrong on purpose.
  Put16(b, 28, uint32_t(bits));
  for (int i = 0; i < 256; i++) Append(b, {i, 255 - i, i / 2, 0});
  // Pixels encode their position as 10 * y + x, and padding is 0xEE, so a swapped row or a leaked
  // padding byte shows in the result.
  for (int y = 0; y < rows; y++)
    for (int x = 0; x < stride; x++) b.push_back(x < width ? uint8_t(10 * y + x) : 0xEE);
  // The total size is known only once the rows have been added.
  Put32(b, 2, uint32_t(b.size()));
  return b;
}

TEST(Bmp, EightBitRowsSkipTheirPadding) {
  Bytes file = MakeBmp(3, 2);
  Image image;
  ASSERT_TRUE(Decode8(DecodeBMP, file, image)) << image.error;
  ASSERT_EQ(image.width, 3);
  ASSERT_EQ(image.height, 2);
  // With a positive height the rows come out in the order they have in the file.
  EXPECT_EQ(std::vector<uint8_t>(image.pixels, image.pixels + 6), (std::vector<uint8_t>{0, 1, 2, 10, 11, 12}));
  // Palette entries are stored blue, green, red.
  EXPECT_EQ(std::vector<uint8_t>(image.palette + 3, image.palette + 6), (std::vector<uint8_t>{0, 254, 1}));
  // The last row's padding is not needed, so only shorter prefixes must fail.
  ExpectPrefixesRefused(Bytes(file.begin(), file.end() - 1),
                        [](const Bytes& b, Image& i) { return Decode8(DecodeBMP, b, i); }, true);

  // A top-down file (negative height) stores its rows the other way round.
  Bytes topDown = MakeBmp(3, -2);
  Image flipped;
  ASSERT_TRUE(Decode8(DecodeBMP, topDown, flipped)) << flipped.error;
  EXPECT_EQ(flipped.height, 2);
  // The file holds row 0 1 2 before row 10 11 12, and the decoder reverses them, so a top-down
  // file also ends up bottom row first. The reported height loses its sign.
  EXPECT_EQ(std::vector<uint8_t>(flipped.pixels, flipped.pixels + 6), (std::vector<uint8_t>{10, 11, 12, 0, 1, 2}));
}

TEST(Bmp, CoreHeaderHasThreeBytePaletteEntries) {
  Bytes b(14 + 12, 0);
  Put16(b, 0, 19778);
  Put32(b, 10, 14 + 12 + 768);
  // A header size of 12 selects the older layout: 16-bit width and height at 18 and 20, planes at
  // 22, bits at 24, and palette entries without a fourth byte.
  Put32(b, 14, 12);
  Put16(b, 18, 1);
  Put16(b, 20, 1);
  Put16(b, 22, 1);
  Put16(b, 24, 8);
  for (int i = 0; i < 256; i++) Append(b, {1, 2, i});
  Append(b, {5, 0, 0, 0});
  Image image;
  ASSERT_TRUE(Decode8(DecodeBMP, b, image)) << image.error;
  EXPECT_EQ(image.pixels[0], 5);
  // Entry 5 starts at 5 * 3 = 15. Stored as 1, 2, 5 in blue, green, red order, it comes out as 5,
  // 2, 1.
  EXPECT_EQ(std::vector<uint8_t>(image.palette + 15, image.palette + 18), (std::vector<uint8_t>{5, 2, 1}));
}

TEST(Bmp, RefusesInconsistentFiles) {
  struct Case {
    Bytes file;
    std::string message;
  };
  Bytes notBmp = MakeBmp(2, 2);
  notBmp[0] = 'X';
  Bytes strange = MakeBmp(2, 2);
  Put32(strange, 14, 108);
  Bytes planes = MakeBmp(2, 2);
  Put16(planes, 26, 2);
  Bytes offset = MakeBmp(2, 2);
  // An offset this close to the top of the 32-bit range wraps round once 16 or more is added in 32
  // bits, so it tests the bounds check against overflow.
  Put32(offset, 10, 0xFFFFFFF0u);
  Bytes shortPalette = MakeBmp(2, 2, 4);
  // Leaves 64 palette bytes, room for 16 entries. The header is then set to 8 bits, which calls
  // for 256 entries, or 1024 bytes.
  shortPalette.resize(14 + 40 + 64);
  Put16(shortPalette, 28, 8);
  std::vector<Case> cases = {
      {notBmp, "b.bmp is not a bmp file"},
      {strange, "b.bmp had strange struct size"},
      {planes, "b.bmp was not a single plane image"},
      {MakeBmp(2, 2, 4), "b.bmp was not an 8 bit image"},
      {shortPalette, "b.bmp has its palette past the end of the file"},
      {MakeBmp(0, 2), "b.bmp has a bad width of 0"},
      {MakeBmp(-3, 2), "b.bmp has a bad width of -3"},
      {MakeBmp(2, 0), "b.bmp has a bad height of 0"},
      {offset, "b.bmp has its pixel data offset past the end of the file"},
  };
  Bytes mostNegative = MakeBmp(2, 1);
  // -2147483648 has no positive counterpart in a 32-bit int, so it cannot be turned into a row
  // count by changing its sign.
  Put32(mostNegative, 22, 0x80000000u);
  cases.push_back({mostNegative, "b.bmp has a bad height of -2147483648"});
  Bytes tooTall = MakeBmp(2, 2);
  // 2 x 1000000 pixels is well below the size limit, so the refusal has to come from the missing
  // data: 4000000 bytes of rows are claimed and 8 are present.
  Put32(tooTall, 22, 1000000);
  cases.push_back({tooTall, "b.bmp ends before its last pixel row"});
  for (const Case& c : cases) {
    Image image;
    EXPECT_FALSE(Decode8(DecodeBMP, c.file, image, "b.bmp"));
    EXPECT_EQ(image.error, c.message);
  }
}

// A PBM with a bitmap header and the given BODY bytes.
Bytes MakeLbm(const char* type, int width, int height, int compression, const Bytes& body, bool withCmap = true) {
  // The chunks are collected first because the FORM length in front of them has to cover them all.
  Bytes chunks;
  AppendText(chunks, "BMHD");
  AppendBig32(chunks, 20);
  Append(chunks, {width >> 8, width & 255, height >> 8, height & 255, 0, 0, 0, 0, 8, 0, compression, 0});
  // Fills the bitmap header to its declared 20 bytes: the line above wrote 12, and the other 8
  // stay zero.
  chunks.resize(chunks.size() + 8, 0);
  if (withCmap) {
    AppendText(chunks, "CMAP");
    AppendBig32(chunks, 9);  // odd: padded
    Append(chunks, {1, 2, 3, 4, 5, 6, 7, 8, 9, 0});
  }
  AppendText(chunks, "BODY");
  AppendBig32(chunks, uint32_t(body.size()));
  chunks.insert(chunks.end(), body.begin(), body.end());
  // A chunk of odd length is followed by a pad byte that its own length leaves out. The next chunk
  // would otherwise be looked for one byte early.
  if (body.size() & 1) chunks.push_back(0);
  Bytes file;
  AppendText(file, "FORM");
  // The extra 4 counts the form type; the FORM tag and the length field itself are not included.
  AppendBig32(file, uint32_t(chunks.size() + 4));
  AppendText(file, type);
  file.insert(file.end(), chunks.begin(), chunks.end());
  return file;
}

// A control byte up to 127 copies that many bytes plus one, one above 128 repeats the next byte
// 257 - n times, and 128 does nothing. So 0x01 copies 2, 0xFE repeats 3 times and 0xFC repeats 5
// times.
TEST(Lbm, PackedBitmapWithRunLengthRows) {
  // Row 0: a literal of two then a run of three; row 1: a no-op, a run of five.
  Bytes file = MakeLbm("PBM ", 5, 2, 1, {0x01, 7, 8, 0xFE, 9, 0x80, 0xFC, 4});
  Image image;
  ASSERT_TRUE(Decode8(DecodeLBM, file, image)) << image.error;
  ASSERT_EQ(image.width, 5);
  ASSERT_EQ(image.height, 2);
  EXPECT_EQ(std::vector<uint8_t>(image.pixels, image.pixels + 10),
            (std::vector<uint8_t>{7, 8, 9, 9, 9, 4, 4, 4, 4, 4}));
  // The CMAP chunk holds only nine bytes, three colours. The palette byte after them must read as
  // 0.
  EXPECT_EQ(std::vector<uint8_t>(image.palette, image.palette + 10), (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 0}));
  ExpectPrefixesRefused(file, [](const Bytes& b, Image& i) { return Decode8(DecodeLBM, b, i); }, true);
}

TEST(Lbm, StoredRowsArePaddedToEvenLength) {
  // A row of three pixels takes four stored bytes. The last row comes without its pad byte and is
  // still accepted.
  Bytes file = MakeLbm("PBM ", 3, 2, 0, {1, 2, 3, 0, 4, 5, 6});
  Image image;
  ASSERT_TRUE(Decode8(DecodeLBM, file, image)) << image.error;
  EXPECT_EQ(std::vector<uint8_t>(image.pixels, image.pixels + 6), (std::vector<uint8_t>{1, 2, 3, 4, 5, 6}));
}

TEST(Lbm, RefusesInconsistentFiles) {
  struct Case {
    Bytes file;
    std::string message;
  };
  Bytes shortHeader;
  AppendText(shortHeader, "FORM");
  AppendBig32(shortHeader, 4 + 8 + 10);
  AppendText(shortHeader, "PBM BMHD");
  AppendBig32(shortHeader, 10);
  shortHeader.resize(shortHeader.size() + 10, 0);
  Bytes bodyFirst;
  AppendText(bodyFirst, "FORM");
  AppendBig32(bodyFirst, 4 + 8 + 2);
  AppendText(bodyFirst, "PBM BODY");
  AppendBig32(bodyFirst, 2);
  Append(bodyFirst, {0, 0});
  Bytes chunkPastEnd = MakeLbm("PBM ", 2, 1, 1, {0x01, 1, 2});
  // The first 12 bytes are the FORM tag, its length and the type. The BMHD tag and the big-endian
  // length follow, so + 7 is the low byte of that length.
  chunkPastEnd[12 + 7] = 200;  // BMHD length
  Bytes formPastEnd = MakeLbm("PBM ", 2, 1, 1, {0x01, 1, 2});
  // Byte 7 is the low byte of the FORM length, which was 62 and now claims 250.
  formPastEnd[7] = 250;
  Bytes badType = MakeLbm("ACBM", 2, 1, 0, {1, 2});
  // Among the packed rows, 0xFD repeats 257 - 253 = 4 times and 0x02 copies 3 bytes, both too many
  // for a width of 2. 0x03 promises 4 bytes where only 2 follow.
  std::vector<Case> cases = {
      {Bytes{'F', 'O', 'R'}, "No FORM ID at start of file!\n"},
      {badType, "Unrecognized form type: ACBM\n"},
      {MakeLbm("ILBM", 2, 1, 0, {1, 2}), "l.lbm is an interlaced LBM, not packed"},
      {shortHeader, "l.lbm has a bitmap header shorter than 20 bytes"},
      {bodyFirst, "l.lbm has a BODY before its bitmap header"},
      {chunkPastEnd, "l.lbm has a BMHD chunk that runs past the end of the file"},
      {formPastEnd, "l.lbm has a FORM length that does not fit the file"},
      {MakeLbm("PBM ", 2, 1, 1, {0xFD, 1}), "Decompression exceeded width!\n"},
      {MakeLbm("PBM ", 2, 1, 1, {0x02, 1, 2, 3}), "Decompression exceeded width!\n"},
      {MakeLbm("PBM ", 4, 1, 1, {0x03, 1, 2}), "l.lbm ends before its last row"},
      {MakeLbm("PBM ", 2, 2, 0, {1, 2}), "l.lbm ends before its last row"},
      {MakeLbm("PBM ", 2, 1, 2, {1, 2}), "l.lbm has an unknown compression 2"},
      {MakeLbm("PBM ", 0, 1, 0, {}), "l.lbm has no pixels"},
      // Far more pixels than the body could code: refused before allocating.
      {MakeLbm("PBM ", 8192, 8192, 1, {0x81, 1}), "l.lbm ends before its last row"},
      {MakeLbm("PBM ", 8192, 8192, 0, {1, 2}), "l.lbm ends before its last row"},
  };
  for (const Case& c : cases) {
    Image image;
    EXPECT_FALSE(Decode8(DecodeLBM, c.file, image, "l.lbm"));
    EXPECT_EQ(image.error, c.message);
  }
}

Bytes EncodeJpeg(int width, int height, int components, const std::vector<uint8_t>& samples) {
  jpeg_compress_struct info;
  jpeg_error_mgr errors;
  // The standard handler ends the process on an encoder error, so no failure has to be returned
  // from here.
  info.err = jpeg_std_error(&errors);
  jpeg_create_compress(&info);
  unsigned char* out = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&info, &out, &size);
  info.image_width = JDIMENSION(width);
  info.image_height = JDIMENSION(height);
  info.input_components = components;
  info.in_color_space = components == 1 ? JCS_GRAYSCALE : JCS_RGB;
  jpeg_set_defaults(&info);
  jpeg_set_quality(&info, 100, TRUE);
  jpeg_start_compress(&info, TRUE);
  while (info.next_scanline < info.image_height) {
    // libjpeg takes a pointer to non-const rows but only reads them when compressing. The row is
    // found from next_scanline, which jpeg_write_scanlines advances and which therefore also ends
    // the loop.
    JSAMPROW row = const_cast<uint8_t*>(samples.data()) + size_t(info.next_scanline) * size_t(width * components);
    jpeg_write_scanlines(&info, &row, 1);
  }
  jpeg_finish_compress(&info);
  jpeg_destroy_compress(&info);
  // The buffer and its size are valid only after jpeg_finish_compress. The library allocated it
  // with malloc, so it is copied and then freed here.
  Bytes file(out, out + size);
  free(out);
  return file;
}

// DecodeJpeg returns 0 on success, so the comparison turns its result into the true-on-success
// form of the other wrappers.
bool Jpeg(const Bytes& file, Image& image) {
  return DecodeJpeg(file.data(), file.size(), "test.jpg", &image.pixels, &image.width, &image.height,
                    &image.error) == 0;
}

// A small colour JPEG whose frame header then claims width x height.
Bytes JpegClaiming(int width, int height) {
  std::vector<uint8_t> rgb(16 * 16 * 3);
  for (size_t i = 0; i < rgb.size(); i++) rgb[i] = uint8_t(i * 37);
  Bytes file = EncodeJpeg(16, 16, 3, rgb);
  // Looks for the baseline frame header, marker FF C0. After the marker come a two-byte length and
  // one byte of precision, so the height is at i + 5 and the width at i + 7, both high byte first.
  // The bound keeps i + 8 inside the file.
  for (size_t i = 0; i + 9 < file.size(); i++) {
    if (file[i] == 0xFF && file[i + 1] == 0xC0) {
      file[i + 5] = uint8_t(height >> 8), file[i + 6] = uint8_t(height);
      file[i + 7] = uint8_t(width >> 8), file[i + 8] = uint8_t(width);
      break;
    }
  }
  return file;
}

TEST(Jpeg, ColourAndGreyDecodeToOpaqueRgba) {
  std::vector<uint8_t> rgb;
  for (int i = 0; i < 16 * 8; i++) Append(rgb, {200, 40, 90});
  Image colour;
  ASSERT_TRUE(Jpeg(EncodeJpeg(16, 8, 3, rgb), colour)) << colour.error;
  ASSERT_EQ(colour.width, 16);
  ASSERT_EQ(colour.height, 8);
  std::vector<int> p = colour.Pixel(5, 5);
  // JPEG is lossy even at quality 100, so colours are compared with a small tolerance, while the
  // added alpha must be exact.
  EXPECT_NEAR(p[0], 200, 3);
  EXPECT_NEAR(p[1], 40, 3);
  EXPECT_NEAR(p[2], 90, 3);
  EXPECT_EQ(p[3], 255);

  std::vector<uint8_t> grey(8 * 8, 77);
  Image mono;
  ASSERT_TRUE(Jpeg(EncodeJpeg(8, 8, 1, grey), mono)) << mono.error;
  std::vector<int> g = mono.Pixel(3, 3);
  EXPECT_EQ(g[0], g[1]);
  EXPECT_EQ(g[1], g[2]);
  EXPECT_NEAR(g[0], 77, 2);
  EXPECT_EQ(g[3], 255);
}

TEST(Jpeg, BadDataReturnsMinusOneWithTheLibraryMessage) {
  std::vector<uint8_t> rgb(16 * 16 * 3);
  for (size_t i = 0; i < rgb.size(); i++) rgb[i] = uint8_t(i * 37);
  Bytes file = EncodeJpeg(16, 16, 3, rgb);
  // Covers an empty file, the start marker alone, a cut in the headers, a cut halfway and a file
  // that lacks just its two-byte end marker.
  for (size_t n : {size_t(0), size_t(2), size_t(20), file.size() / 2, file.size() - 2}) {
    Bytes prefix(file.begin(), file.begin() + long(n));
    Image image;
    EXPECT_FALSE(Jpeg(prefix, image)) << n;
    EXPECT_FALSE(image.error.empty()) << n;
    EXPECT_EQ(image.pixels, nullptr);
  }
  // A header claiming 65000 x 65000 pixels is refused before any allocation.
  Image big;
  EXPECT_FALSE(Jpeg(JpegClaiming(65000, 65000), big));
  EXPECT_EQ(big.error, "test.jpg is 65000 x 65000 pixels, more than the 8192 x 8192 an image may have");
  Image garbage;
  EXPECT_FALSE(Jpeg(Bytes(100, 0x42), garbage));
  // This message comes from the JPEG library, so the test looks for one word instead of the whole
  // text.
  EXPECT_NE(garbage.error.find("JPEG"), std::string::npos) << garbage.error;
}

// A run-length TGA of width x height in full: one repeat packet of 128 pixels
// after another, 4 bytes for every 128 pixels.
Bytes RunLengthTga(int width, int height) {
  Bytes file = TgaHeader(10, 24, width, height);
  // Rounds up to whole packets, with the product taken in 64 bits because 65535 x 65535 does not
  // fit an int. For 65535 x 4 it gives 2048 packets, or 262144 pixels: 4 more than needed, which
  // the decoder must cut off.
  const uint64_t packets = (uint64_t(width) * uint64_t(height) + 127) / 128;
  file.reserve(file.size() + packets * 4);
  for (uint64_t i = 0; i < packets; i++) Append(file, {0xFF, 10, 20, 30});
  return file;
}

// A PBM whose run-length rows are complete: a repeat of up to 128 bytes at a time.
Bytes RunLengthLbm(int width, int height) {
  Bytes row;
  // The control byte is 257 minus the run length, so 128 pixels give 129. A width of 8193 leaves
  // one pixel over, and 257 - 1 = 256 is stored as 0. That is a literal of one byte, which also
  // yields a single 7.
  for (int left = width; left > 0; left -= 128) Append(row, {257 - (left < 128 ? left : 128), 7});
  Bytes body;
  body.reserve(row.size() * size_t(height));
  for (int y = 0; y < height; y++) body.insert(body.end(), row.begin(), row.end());
  return MakeLbm("PBM ", width, height, 1, body);
}

// An 8-bit BMP header and palette that claim width x height, with no pixels.
Bytes BmpClaiming(int width, int height) {
  // Changes just the width and height fields; the data stays that of a 1 x 1 file.
  Bytes file = MakeBmp(1, 1);
  Put32(file, 18, uint32_t(width));
  Put32(file, 22, uint32_t(height));
  return file;
}

using DecodeFile = bool (*)(const Bytes&, Image&, const char*);
// These wrappers share one signature so that a case table can hold any decoder, and pass on the
// file name that the messages must contain.
bool TgaNamed(const Bytes& b, Image& i, const char* name) {
  return DecodeTGA(b.data(), b.size(), name, &i.pixels, &i.width, &i.height, &i.error);
}
bool PcxNamed(const Bytes& b, Image& i, const char* name) { return Decode8(DecodePCX, b, i, name); }
bool BmpNamed(const Bytes& b, Image& i, const char* name) { return Decode8(DecodeBMP, b, i, name); }
bool LbmNamed(const Bytes& b, Image& i, const char* name) { return Decode8(DecodeLBM, b, i, name); }
bool JpegNamed(const Bytes& b, Image& i, const char* name) {
  return DecodeJpeg(b.data(), b.size(), name, &i.pixels, &i.width, &i.height, &i.error) == 0;
}

TEST(ImageLimit, ClaimsAboveTheLimitAreRefusedWithTheFileNamed) {
  struct Case {
    const char* name;
    DecodeFile decode;
    Bytes file;
    std::string message;
  };
  const std::string over = " pixels, more than the 8192 x 8192 an image may have";
  // The stored bounds are inclusive, so 8192 and 8191 claim 8193 x 8192. PCX has its own, smaller
  // limit, so it answers with its own message.
  Bytes wide = MakePcx(2, 1, 2);
  Put16(wide, 8, 8192);
  Put16(wide, 10, 8191);
  // The complete files would decode: only the limit stops them.
  std::vector<Case> cases = {
      {"t.tga", TgaNamed, TgaHeader(2, 24, 8193, 8192), "LoadTGA: t.tga is 8193 x 8192" + over + "\n"},
      {"r.tga", TgaNamed, RunLengthTga(8193, 8192), "LoadTGA: r.tga is 8193 x 8192" + over + "\n"},
      {"h.tga", TgaNamed, TgaHeader(10, 32, 30000, 30000), "LoadTGA: h.tga is 30000 x 30000" + over + "\n"},
      {"p.pcx", PcxNamed, wide, "Bad pcx file p.pcx"},
      {"b.bmp", BmpNamed, BmpClaiming(8193, 8192), "b.bmp is 8193 x 8192" + over},
      {"d.bmp", BmpNamed, BmpClaiming(8192, -8193), "d.bmp is 8192 x 8193" + over},
      {"w.bmp", BmpNamed, BmpClaiming(0x7FFFFFFF, 0x7FFFFFFF), "w.bmp is 2147483647 x 2147483647" + over},
      {"l.lbm", LbmNamed, RunLengthLbm(8193, 8192), "l.lbm is 8193 x 8192" + over},
      {"m.lbm", LbmNamed, MakeLbm("PBM ", 65535, 65535, 0, {1, 2}), "m.lbm is 65535 x 65535" + over},
      {"j.jpg", JpegNamed, JpegClaiming(8193, 8192), "j.jpg is 8193 x 8192" + over},
  };
  for (const Case& c : cases) {
    Image image;
    EXPECT_FALSE(c.decode(c.file, image, c.name)) << c.name;
    EXPECT_EQ(image.error, c.message);
    // A refusal for size must leave the output buffers and the width as they were before the call.
    EXPECT_EQ(image.pixels, nullptr) << c.name;
    EXPECT_EQ(image.palette, nullptr) << c.name;
    EXPECT_EQ(image.width, 0) << c.name;
  }
}

TEST(ImageLimit, TheLimitItselfIsAllowed) {
  // Short data is refused for what it lacks, not for its size.
  Bytes shortTga = TgaHeader(2, 24, 8192, 8192);
  Append(shortTga, {1, 2, 3});
  Bytes shortLbm = MakeLbm("PBM ", 8192, 8192, 1, {0x81, 1});
  Bytes shortBmp = BmpClaiming(8192, 8192);
  struct Case {
    const char* name;
    DecodeFile decode;
    Bytes file;
  };
  std::vector<Case> cases = {
      {"t.tga", TgaNamed, shortTga},
      {"l.lbm", LbmNamed, shortLbm},
      {"b.bmp", BmpNamed, shortBmp},
      {"j.jpg", JpegNamed, JpegClaiming(8192, 8192)},
  };
  for (const Case& c : cases) {
    Image image;
    EXPECT_FALSE(c.decode(c.file, image, c.name)) << c.name;
    EXPECT_FALSE(image.error.empty()) << c.name;
    // Each file is exactly at the limit and still fails, so the message has to be about the
    // missing data.
    EXPECT_EQ(image.error.find("more than the"), std::string::npos) << image.error;
  }
  // Long and thin within the pixel count decodes.
  Image thin;
  // The limit applies to the product of the sides, not to each side: 65535 x 4 is only 262140
  // pixels.
  ASSERT_TRUE(TgaNamed(RunLengthTga(65535, 4), thin, "thin.tga")) << thin.error;
  EXPECT_EQ(thin.width, 65535);
  EXPECT_EQ(thin.Pixel(65534, 3), (std::vector<int>{30, 20, 10, 255}));
}

// The file loaders find their files through the mounted game directory.
class ImageFiles : public testing::Test {
 protected:
  void SetUp() override {
    ResetVfs();
    MountDirectory(dir.path());
  }
  // Runs before the fixture's members are destroyed, so the mount is dropped while the directory
  // object still exists.
  void TearDown() override { ResetVfs(); }
  TempDir dir;
  ConsoleCapture console;
};

TEST_F(ImageFiles, RgbaFromPaletteAndTga) {
  WriteFile(dir.File("a.pcx"), AsString(MakePcx(3, 2, 4)));
  Image image;
  LoadRgbaImage("a.pcx", &image.pixels, &image.width, &image.height);
  ASSERT_EQ(image.width, 3);
  // Index 2 has palette colour (6, 7, 8).
  EXPECT_EQ(image.Pixel(2, 0), (std::vector<int>{6, 7, 8, 255}));

  Bytes tga = TgaHeader(2, 24, 1, 1);
  Append(tga, {1, 2, 3});
  WriteFile(dir.File("b.TGA"), AsString(tga));
  Image fromTga;
  // The upper-case extension must select the TGA decoder just as a lower-case one would.
  LoadRgbaImage("b.TGA", &fromTga.pixels, &fromTga.width, &fromTga.height);
  EXPECT_EQ(fromTga.Pixel(0, 0), (std::vector<int>{3, 2, 1, 255}));

  WriteFile(dir.File("c.bmp"), AsString(MakeBmp(2, 1)));
  Image indexed;
  // Unlike LoadRgbaImage, this returns the indices and the palette separately, so Image frees two
  // buffers.
  LoadPalettedImage("c.bmp", &indexed.pixels, &indexed.palette, &indexed.width, &indexed.height);
  EXPECT_EQ(indexed.width, 2);
}

TEST_F(ImageFiles, FatalMessages) {
  WriteFile(dir.File("bad.bmp"), AsString(MakeBmp(2, 2, 4)));
  WriteFile(dir.File("bad.lbm"), AsString(MakeLbm("ILBM", 2, 1, 0, {1, 2})));
  WriteFile(dir.File("huge.tga"), AsString(TgaHeader(10, 24, 30000, 30000)));
  WriteFile(dir.File("huge.bmp"), AsString(BmpClaiming(9000, 9000)));
  struct Case {
    std::string path;
    std::string message;
  };
  // This case is loaded by the path it was written to, not by its name in the mounted directory.
  // The message must repeat the path exactly as given.
  std::string lbm = dir.File("bad.lbm");
  std::vector<Case> cases = {
      {"picture.png", "picture.png doesn't have a known image extension"},
      {"missing.pcx", "LoadPCX: Couldn't read missing.pcx"},
      {"missing.bmp", "Couldn't read missing.bmp"},
      {"missing.tga", "Couldn't read missing.tga"},
      {"bad.bmp", "bad.bmp was not an 8 bit image"},
      {lbm, lbm + " is an interlaced LBM, not packed"},
      {"huge.tga", "LoadTGA: huge.tga is 30000 x 30000 pixels, more than the 8192 x 8192 an image may have\n"},
      {"huge.bmp", "huge.bmp is 9000 x 9000 pixels, more than the 8192 x 8192 an image may have"},
  };
  for (const Case& c : cases) {
    Image image;
    try {
      LoadRgbaImage(c.path, &image.pixels, &image.width, &image.height);
      ADD_FAILURE() << c.path;
    } catch (const FatalError& e) {
      EXPECT_EQ(e.what(), c.message);
    }
  }
}

TEST(Allocation, AFailureNamesWhatItWasFor) {
  ConsoleCapture console;
  // Half of the address range is more than an allocator can supply, so the request fails on any
  // machine.
  const size_t huge = SIZE_MAX / 2;
  try {
    // The free matters only if the allocation unexpectedly succeeds, in which case the block is
    // not leaked.
    free(safe_malloc(huge, "image pixels of big.tga"));
    ADD_FAILURE() << "the allocation succeeded";
  } catch (const FatalError& e) {
    EXPECT_EQ(e.what(), FormatString("image pixels of big.tga: safe_malloc failed on allocation of %zu bytes", huge));
  }
}

}  // namespace
