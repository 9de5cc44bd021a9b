/*
 * Runs the path helpers, the whole-file loaders and savers and the byte-order functions, checking
 * exact results and exact error texts. Tests that touch the disk create a TempDir first and then
 * work with short relative names, so the directory has to exist before the first WriteFile.
 * Loaders hand back a size and a buffer that the test releases with std::free. Savers are judged
 * by reading the target again and by looking for a leftover file with the .tmp suffix. Failures
 * arrive either as a -1 result or as a FatalError, depending on the function called.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <string>

#include "common/files.h"
#include "base/output.h"
#include "test_support.h"

namespace {

// The helpers disagree on what counts as an extension, and the table pins that down. For
// "maps.v2/room", RemoveExtension stops at the slash and changes nothing, while GetExtension takes
// what follows the last dot and returns "v2/room". A backslash does not stop RemoveExtension, yet
// AppendMissingExtension still adds ".map" after one.
TEST(PathsTest, ExtensionHelpers) {
  struct Case {
    const char* path;
    const char* appended;  // after AppendMissingExtension(".map")
    const char* removed;   // after RemoveExtension
    const char* extension;
  };
  const Case cases[] = {
      {"room.map", "room.map", "room", "map"},
      {"room", "room.map", "room", ""},
      {"maps.v2/room", "maps.v2/room.map", "maps.v2/room", "v2/room"},
      {"maps\\v.2\\room", "maps\\v.2\\room.map", "maps\\v", "2\\room"},
      {".hidden", ".hidden.map", ".hidden", "hidden"},
      {"textures/wall.tga", "textures/wall.tga", "textures/wall", "tga"},
      {"", ".map", "", ""},
  };
  for (const Case& c : cases) {
    // Both helpers edit the string in place, so each starts from a fresh copy of the path.
    std::string appended = c.path;
    AppendMissingExtension(appended, ".map");
    EXPECT_EQ(appended, c.appended) << c.path;
    std::string removed = c.path;
    RemoveExtension(removed);
    EXPECT_EQ(removed, c.removed) << c.path;
    EXPECT_EQ(GetExtension(c.path), c.extension) << c.path;
  }
}

// The finished path may hold at most 1023 characters, with the slash that ends the working
// directory counted. With a directory of 20 characters, a name of 1003 passes and one of 1004
// throws.
TEST(PathsTest, MakeAbsolutePath) {
  EXPECT_EQ(MakeAbsolutePath("c:\\maps\\room"), "c:\\maps\\room");
  EXPECT_EQ(MakeAbsolutePath("/maps/room"), "/maps/room");
  TempDir dir(true);
  std::string absolute = MakeAbsolutePath("room");
  EXPECT_EQ(absolute.back(), 'm');
  EXPECT_EQ(absolute, GetWorkingDirectory() + "room");
  EXPECT_EQ(GetWorkingDirectory().back(), '/');
  EXPECT_THROW(MakeAbsolutePath(std::string(1024, 'a')), FatalError);
  EXPECT_THROW(MakeAbsolutePath(std::string(1023 - GetWorkingDirectory().size() + 1, 'a')), FatalError);
  EXPECT_NO_THROW(MakeAbsolutePath(std::string(1023 - GetWorkingDirectory().size(), 'a')));
}

// Any difference gives -1, whichever side is larger, so the result tells equality and cannot serve
// as a sort order.
TEST(PathsTest, CompareNoCase) {
  EXPECT_EQ(CompareNoCase("Textures/Base", "textures/base"), 0);
  EXPECT_EQ(CompareNoCase("abc", "abd"), -1);
  EXPECT_EQ(CompareNoCase("abd", "abc"), -1);
  EXPECT_EQ(CompareNoCase("abc", "abcd"), -1);
  EXPECT_EQ(CompareNoCaseN("abcX", "ABCY", 3), 0);
}

TEST(FilesTest, WholeFileLoaders) {
  TempDir dir(true);
  WriteFile("empty", "");
  // The two sizes sit on either side of a 4096 boundary: 4096 needs no rounding, while 4097 rounds
  // up to 8192 and makes index 8192 the last byte.
  WriteFile("f4096", std::string(4096, 'a'));
  WriteFile("f4097", std::string(4097, 'b'));
  char* buffer = nullptr;
  EXPECT_EQ(LoadWholeFile("empty", &buffer), 0);
  // An empty file still yields a real buffer holding a terminating zero.
  EXPECT_EQ(buffer[0], 0);
  std::free(buffer);
  // The padded buffer reaches one byte past the next multiple of 4096 and is
  // zeroed; reading its last byte is in bounds under the sanitizers.
  EXPECT_EQ(LoadWholeFilePadded("f4096", &buffer), 4096);
  EXPECT_EQ(buffer[4096], 0);
  std::free(buffer);
  EXPECT_EQ(LoadWholeFilePadded("f4097", &buffer), 4097);
  EXPECT_EQ(buffer[4097], 0);
  EXPECT_EQ(buffer[8192], 0);
  std::free(buffer);
  EXPECT_EQ(TryLoadWholeFile("missing", &buffer), -1);
  // The pointer still held the freed address before this call, so null here proves that the failed
  // load overwrote it.
  EXPECT_EQ(buffer, nullptr);
  try {
    LoadWholeFile("missing", &buffer);
    FAIL();
  } catch (const FatalError& e) {
    EXPECT_STREQ(e.what(), "Error opening missing");
  }
}

TEST(FilesTest, OnlyRegularFilesAreFiles) {
  TempDir dir(true);
  ASSERT_EQ(mkdir("adir", 0755), 0);
  // A blocking open of a fifo for reading waits for a writer, so a loader that did not refuse it
  // could hang the test.
  ASSERT_EQ(mkfifo("afifo", 0644), 0);
  WriteFile("afile", "x");
  EXPECT_EQ(FileIsReadable("afile"), 1);
  EXPECT_EQ(FileIsReadable("adir"), 0);
  EXPECT_EQ(FileIsReadable("afifo"), 0);
  EXPECT_EQ(FileIsReadable("missing"), 0);
  char* buffer = nullptr;
  EXPECT_EQ(TryLoadWholeFile("adir", &buffer), -1);
  EXPECT_EQ(TryLoadWholeFile("afifo", &buffer), -1);
  EXPECT_THROW(LoadWholeFile("adir", &buffer), FatalError);
}

TEST(FilesTest, AtomicSaveReplacesWholeFiles) {
  TempDir dir(true);
  WriteFile("level.bsp", "old contents");
  // The new text is shorter than the old, so bytes left over from the old file would show in the
  // comparison.
  SaveWholeFileAtomic("level.bsp", "new", 3);
  EXPECT_EQ(ReadFile("level.bsp"), "new");
  EXPECT_FALSE(FileExists("level.bsp.tmp"));
  EXPECT_THROW(SaveWholeFileAtomic("nodir/level.bsp", "x", 1), FatalError);
  // Spans follow each other in order; empty ones add nothing.
  const std::string big(100000, 'b');
  SaveSpansAtomic("level.bsp", {{"ab", 2}, {nullptr, 0}, {big.data(), big.size()}, {"", 0}, {"z", 1}});
  EXPECT_EQ(ReadFile("level.bsp"), "ab" + big + "z");
  EXPECT_FALSE(FileExists("level.bsp.tmp"));
}

// A full disk: the error names the file and the reason, and the old level
// stays as it was.
TEST(FilesTest, AFailedWriteNamesTheFileAndTheReason) {
  TempDir dir(true);
  WriteFile("level.bsp", "old contents");
  // Opening the temporary name follows the link to /dev/full, where writes fail for lack of space,
  // while level.bsp itself is an ordinary file.
  ASSERT_EQ(symlink("/dev/full", "level.bsp.tmp"), 0);
  auto message = [](const std::function<void()>& save) -> std::string {
    try {
      save();
    } catch (const FatalError& e) {
      return e.what();
    }
    return "(no error)";
  };
  const std::string big(1 << 16, 'x');
  EXPECT_EQ(message([&] { SaveWholeFileAtomic("level.bsp", big.data(), big.size()); }),
            "File write failure: level.bsp: No space left on device");
  EXPECT_EQ(ReadFile("level.bsp"), "old contents");
  EXPECT_FALSE(FileExists("level.bsp.tmp"));
  // The failed save removed the link, so it has to be made again; symlink would fail if the name
  // still existed.
  ASSERT_EQ(symlink("/dev/full", "level.bsp.tmp"), 0);
  EXPECT_EQ(message([&] { SaveSpansAtomic("level.bsp", {{"x", 1}, {big.data(), big.size()}}); }),
            "File write failure: level.bsp: No space left on device");
  EXPECT_EQ(ReadFile("level.bsp"), "old contents");
  EXPECT_FALSE(FileExists("level.bsp.tmp"));
  // Small enough to stay in the stream's buffer: the failure shows at the close.
  EXPECT_EQ(message([&] { SaveWholeFile("/dev/full", "x", 1); }), "File write failure: /dev/full: No space left on device");
  EXPECT_EQ(message([&] { SaveWholeFile("/dev/full", big.data(), big.size()); }),
            "File write failure: /dev/full: No space left on device");
}

TEST(FilesTest, ByteOrder) {
  // The expected values hold on a little-endian host, where the big-endian functions swap bytes
  // and the little-endian one returns its input.
  EXPECT_EQ(BigEndianShort(0x1234), 0x3412);
  EXPECT_EQ(BigEndianLong(0x12345678), 0x78563412);
  EXPECT_EQ(LittleEndianLong(0x12345678), 0x12345678);
}

}  // namespace
