// End-to-end runs with textures from a game archive: an image whose header
// claims more pixels than allowed is refused with a warning, and the compile
// goes on with the default image.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "formats/bspfile.h"
#include "map_text.h"
#include "test_support.h"
#include "test_zip.h"

namespace {

// A complete run-length TGA: repeat packets of 128 pixels whose colour changes
// every 1024 packets, so that it deflates well but not beyond what archives allow.
std::string RunLengthTga(int width, int height) {
  std::string file(18, '\0');
  file[2] = 10;
  file[12] = static_cast<char>(width & 0xff);
  file[13] = static_cast<char>(width >> 8);
  file[14] = static_cast<char>(height & 0xff);
  file[15] = static_cast<char>(height >> 8);
  file[16] = 24;
  const uint64_t packets = (uint64_t(width) * uint64_t(height) + 127) / 128;
  file.reserve(file.size() + packets * 4);
  for (uint64_t i = 0; i < packets; i++) {
    file += static_cast<char>(0xff);
    file += static_cast<char>((i >> 10) & 0xff);
    file += static_cast<char>(20);
    file += static_cast<char>(30);
  }
  return file;
}

std::string SealedRoomWith(const char* shader) {
  std::vector<Box> walls = {
      {{-16, -16, -16}, {272, 272, 0}}, {{-16, -16, 256}, {272, 272, 272}}, {{-16, -16, 0}, {0, 272, 256}},
      {{256, -16, 0}, {272, 272, 256}}, {{0, -16, 0}, {256, 0, 256}},       {{0, 256, 0}, {256, 272, 256}},
  };
  walls[3].shader = shader;
  std::string map = "{\n\"classname\" \"worldspawn\"\n";
  for (const Box& b : walls) map += BrushText(b);
  return map + "}\n{\n\"classname\" \"info_player_start\"\n\"origin\" \"64 64 32\"\n}\n";
}

TEST(ImagesE2E, ArchiveTextureClaimingTooManyPixelsIsRefusedAndTheLevelWritten) {
  TempDir dir;
  // About 28 MB of packets for 30000 x 30000 pixels (3.6 GB decoded), some 41 KB deflated.
  const std::string tga = RunLengthTga(30000, 30000);
  const std::string archive = BuildZip({{"textures/base/huge.tga", tga, true}}).bytes;
  ASSERT_LT(archive.size(), size_t(64 * 1024));
  WriteFile(dir.File("G/baseorl/scripts/shaderlist.txt"), "");
  WriteFile(dir.File("G/baseorl/pak0.bnd"), archive);
  WriteFile(dir.File("room.map"), SealedRoomWith("base/huge"));

  CommandResult run = RunBrask({"-fs_basepath", "G", "room"}, dir.path());
  EXPECT_EQ(run.exitCode, 0) << run.output;
  EXPECT_NE(run.output.find("WARNING: Textures/base/huge.tga: LoadTGA: Textures/base/huge.tga is 30000 x 30000 "
                            "pixels, more than the 8192 x 8192 an image may have\n"),
            std::string::npos)
      << run.output;
  EXPECT_NE(run.output.find("WARNING: Couldn't find image for shader \"Textures/base/huge\"\n"), std::string::npos);
  EXPECT_EQ(run.output.find("safe_malloc failed"), std::string::npos);

  ASSERT_TRUE(FileExists(dir.File("room.bsp")));
  ResetBspFile();
  ReadBspFile(dir.File("room.bsp"));
  bool named = false;
  for (int i = 0; i < bsp.numShaders; i++) named |= BspName(bsp.shaders[i].shaderName) == "Textures/base/huge";
  EXPECT_TRUE(named);
  ResetBspFile();
}

}  // namespace
