/*
 * Builds directories and archives byte by byte, mounts them and checks which files the virtual
 * file system finds, in what order, and with what contents. Lookups go through the mounted
 * directories and then the archive entries, and an index picks one of several matches. Many tests
 * start from a valid archive and patch single header fields to see whether the archive is refused
 * at mounting or the entry at loading. Mounts are global and add up, so loops that mount again
 * must call ResetVfs first.
 */
#include "formats/vfs.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "base/output.h"
#include "test_support.h"
#include "test_zip.h"

namespace {

// Overwrites two bytes with the low byte first, as ZIP headers store numbers: 0x1234 becomes 34
// 12.
void Patch16(std::string& s, size_t at, uint32_t v) {
  s[at] = static_cast<char>(v & 0xff);
  s[at + 1] = static_cast<char>((v >> 8) & 0xff);
}
// Writes the low half first, so the four bytes are little-endian as well.
void Patch32(std::string& s, size_t at, uint32_t v) {
  Patch16(s, at, v & 0xffff);
  Patch16(s, at + 2, v >> 16);
}

// The defaults describe a failed load: size -1 and no buffer.
struct Loaded {
  int64_t size = -1;
  std::string data;
  bool null = true;
};

Loaded Load(const std::string& name, int index) {
  // Starts as a pointer that is not null, so a null afterwards proves that the loader itself
  // cleared it.
  char* buffer = reinterpret_cast<char*>(1);
  Loaded result;
  result.size = LoadGameFile(name, &buffer, index);
  result.null = buffer == nullptr;
  if (buffer) {
    // The loader puts a zero byte behind the data that is not part of the size.
    EXPECT_EQ(buffer[result.size], '\0');
    result.data.assign(buffer, static_cast<size_t>(result.size));
    // The buffer belongs to the caller and is released with free.
    free(buffer);
  }
  return result;
}

class VfsTest : public testing::Test {
 protected:
  void SetUp() override { ResetVfs(); }
  void TearDown() override { ResetVfs(); }
  // Mounts dir, holding only the archive a.bnd with those bytes.
  void MountSingle(const std::string& bytes) {
    WriteFile(game.File("a.bnd"), bytes);
    MountDirectory(game.path());
  }
  TempDir game;
  ConsoleCapture console;
};

TEST_F(VfsTest, DirectoryCopyComesBeforeTheArchiveCopy) {
  WriteFile(game.File("scripts/base.shader"), "from the directory");
  // The third field of an item asks for a deflated entry; without it the data is stored as it is.
  WriteFile(game.File("pak0.bnd"), BuildZip({{"scripts/base.shader", "from the archive, deflated", true}}).bytes);
  MountDirectory(game.path());
  EXPECT_EQ(console.Text(), "Initializing VFS: \"" + game.path() + "\"... OK!\n");
  // A mounted directory is kept with a trailing slash.
  EXPECT_EQ(MountedDir(0), game.path() + "/");

  EXPECT_EQ(CountGameFiles("scripts/base.shader"), 2);
  EXPECT_EQ(Load("scripts/base.shader", 0).data, "from the directory");
  Loaded second = Load("scripts/base.shader", 1);
  // The size is that of the unpacked text, 26 characters, not of the compressed data.
  EXPECT_EQ(second.size, 26);
  EXPECT_EQ(second.data, "from the archive, deflated");
  Loaded third = Load("scripts/base.shader", 2);
  EXPECT_EQ(third.size, -1);
  EXPECT_TRUE(third.null);
  // Only -1 has a special meaning among the negative indexes; any other finds nothing.
  EXPECT_EQ(Load("scripts/base.shader", -2).size, -1);
}

TEST_F(VfsTest, ArchiveNamesAreMatchedInLowerCaseWithSlashes) {
  // The first name is stored with capitals and backslashes, so the archive side has to be
  // converted as well as the requested name.
  MountSingle(BuildZip({{"Textures\\Base\\Wall.TGA", "wall"}, {"models/box.md3", "box", true}}).bytes);
  EXPECT_EQ(ArchiveEntryName(0), "textures/base/wall.tga");
  for (const char* name : {"textures/base/wall.tga", "TEXTURES/BASE/WALL.TGA", "Textures\\base\\wall.tga"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(CountGameFiles(name), 1);
    EXPECT_EQ(Load(name, 0).data, "wall");
  }
  EXPECT_EQ(Load("MODELS\\BOX.MD3", 0).data, "box");
  // The name must match in full: a missing extension is not filled in.
  EXPECT_EQ(CountGameFiles("textures/base/wall"), 0);
}

TEST_F(VfsTest, DirectoryLookupFallsBackToCaseInsensitiveComponents) {
  WriteFile(game.File("textures/base/wall.tga"), "lower");
  WriteFile(game.File("Maps/Room.bsp"), "mixed");
  // Two files whose names differ only in case, so this test needs a case-sensitive file system.
  WriteFile(game.File("twin/X.txt"), "upper");
  WriteFile(game.File("twin/x.txt"), "lower");
  MountDirectory(game.path());
  struct Case {
    const char* name;
    const char* data;
  };
  for (const Case& c : std::vector<Case>{{"Textures/base/wall.tga", "lower"},
                                         {"TEXTURES\\BASE\\WALL.TGA", "lower"},
                                         {"textures//base/./wall.tga", "lower"},
                                         {"maps/room.bsp", "mixed"},
                                         {"twin/x.txt", "lower"},  // the exact name wins
                                         {"twin/X.txt", "upper"},
                                         {"TWIN/X.TXT", "upper"}}) {  // else the bytewise first
    SCOPED_TRACE(c.name);
    // One directory contributes at most one match, even where both case variants exist.
    EXPECT_EQ(CountGameFiles(c.name), 1);
    EXPECT_EQ(Load(c.name, 0).data, c.data);
  }
  // In turn: a directory, a path that continues below a file, a file missing from an existing
  // directory, and the empty name.
  for (const char* missing : {"textures/base", "textures/base/wall.tga/x", "textures/wall.tga", ""}) {
    SCOPED_TRACE(missing);
    EXPECT_EQ(CountGameFiles(missing), 0);
    EXPECT_EQ(Load(missing, 0).size, -1);
  }
}

// Each component takes the name as given, else its bytewise-first case
// variant, and never a second candidate: a file only under a later variant is
// not found.
TEST_F(VfsTest, DirectoryLookupTakesOneCandidatePerComponent) {
  WriteFile(game.File("Tex/one.txt"), "Tex one");
  WriteFile(game.File("tex/two.txt"), "tex two");
  WriteFile(game.File("tex/one.txt.d/x"), "");  // a directory, never a file match
  WriteFile(game.File("Dir"), "a file where a directory is wanted");
  WriteFile(game.File("dir/f.txt"), "dir f");
  WriteFile(game.File("pick/Name/inner"), "");  // Name: a directory, not the file wanted last
  WriteFile(game.File("pick/name"), "pick name");
  WriteFile(game.File("first/AB/inner"), "");  // bytewise first, but a directory
  WriteFile(game.File("first/Ab"), "first Ab");
  MountDirectory(game.path());
  struct Case {
    const char* name;
    const char* data;  // null: not found
  };
  for (const Case& c : std::vector<Case>{
           {"tex/two.txt", "tex two"},
           {"Tex/one.txt", "Tex one"},
           {"TEX/one.txt", "Tex one"},  // no exact "TEX": "Tex" sorts before "tex"
           {"TEX/two.txt", nullptr},    // only under the second variant
           {"tex/one.txt", nullptr},    // the exact directory wins over its variant
           {"TEX/ONE.TXT", "Tex one"},
           {"Dir/f.txt", "dir f"},      // the exact name is a file, so its variant is taken
           {"pick/Name", "pick name"},  // the exact name is a directory, so its variant is taken
           {"first/ab", nullptr},       // the first variant is a directory: no second try
           {"./tex/../TEX/./one.txt", "Tex one"},
       }) {
    SCOPED_TRACE(c.name);
    // Counting and loading have to agree on each name, since callers use the count to choose an
    // index.
    EXPECT_EQ(CountGameFiles(c.name), c.data ? 1 : 0);
    Loaded loaded = Load(c.name, 0);
    EXPECT_EQ(loaded.null, c.data == nullptr);
    EXPECT_EQ(loaded.data, c.data ? c.data : "");
  }
}

TEST_F(VfsTest, DirectoryLookupFollowsAtMostSixtyFourComponents) {
  WriteFile(game.File("f.txt"), "f");
  MountDirectory(game.path());
  std::string dots;
  // Starts at 1, so the dots make one component less than the limit and the file name fills the
  // last place. The extra "./" added below is then one too many.
  for (size_t i = 1; i < MAX_PATH_COMPONENTS; i++) dots += "./";
  for (const char* last : {"f.txt", "F.TXT"}) {  // as given, and through the walk
    SCOPED_TRACE(last);
    EXPECT_EQ(Load(dots + last, 0).data, "f");
    EXPECT_EQ(CountGameFiles("./" + dots + last), 0);
    EXPECT_TRUE(Load("./" + dots + last, 0).null);
  }
  // Empty components are not components.
  EXPECT_EQ(Load("//" + dots + "/F.TXT", 0).data, "f");
  // A NUL cannot be part of a file name.
  EXPECT_EQ(CountGameFiles(std::string("f.txt\0x", 7)), 0);
}

// Links a and A back to their own directory used to make each missing
// component of a long name double the work.
TEST_F(VfsTest, CaseTwinLinksToTheSameDirectoryResolveAtOnce) {
  WriteFile(game.File("textures/Wall.tga"), "wall");
  // The target "." is relative to the link's own directory, so each link leads back to textures.
  std::filesystem::create_directory_symlink(".", game.File("textures/a"));
  std::filesystem::create_directory_symlink(".", game.File("textures/A"));
  MountDirectory(game.path());
  std::string links;
  // Trying both twins at each of the 38 links would mean up to 2^38 paths before a missing name is
  // given up. The miss with none.tga is therefore the case that would never finish.
  for (int i = 0; i < 38; i++) links += i % 2 ? "A/" : "a/";
  struct Case {
    const char* last;
    bool found;
  };
  for (const Case& c : std::vector<Case>{{"Wall.tga", true}, {"WALL.TGA", true}, {"none.tga", false}}) {
    std::string name = "textures/" + links + c.last;  // 40 components
    SCOPED_TRACE(name);
    EXPECT_EQ(CountGameFiles(name), c.found ? 1 : 0);
    EXPECT_EQ(Load(name, 0).data, c.found ? "wall" : "");
  }
}

TEST_F(VfsTest, ArchivesMountInBytewiseOrderAndOnlyWithLowerCaseExtension) {
  // Bytewise order puts capitals first: "B0" comes before "a", and "a" before "b".
  WriteFile(game.File("b.bnd"), BuildZip({{"x.txt", "b"}}).bytes);
  WriteFile(game.File("a.bnd"), BuildZip({{"x.txt", "a"}}).bytes);
  WriteFile(game.File("B0.bnd"), BuildZip({{"x.txt", "B0"}}).bytes);
  WriteFile(game.File("C.BND"), BuildZip({{"x.txt", "C"}}).bytes);
  WriteFile(game.File("d.Bnd"), BuildZip({{"x.txt", "d"}}).bytes);
  WriteFile(game.File("e.bnd.zip"), BuildZip({{"x.txt", "e"}}).bytes);
  WriteFile(game.File("junk.bnd"), "not an archive at all");
  std::filesystem::create_directories(game.File("dir.bnd"));
  MountDirectory(game.path());
  // The files that do not qualify are passed over without any message.
  EXPECT_EQ(console.Text(), "Initializing VFS: \"" + game.path() + "\"... OK!\n");
  // C.BND, d.Bnd and e.bnd.zip fail on the extension, junk.bnd has no end record, and dir.bnd is a
  // directory.
  ASSERT_EQ(ArchiveCount(), 3);
  EXPECT_EQ(ArchivePath(0), game.path() + "/B0.bnd");
  EXPECT_EQ(CountGameFiles("x.txt"), 3);
  EXPECT_EQ(Load("x.txt", 0).data, "B0");
  EXPECT_EQ(Load("x.txt", 1).data, "a");
  EXPECT_EQ(Load("x.txt", 2).data, "b");
}

TEST_F(VfsTest, MountedDirectoriesAreNormalisedAndLimited) {
  TempDir other;
  WriteFile(other.File("only.txt"), "other");
  MountDirectory(game.path() + "/missing");
  EXPECT_EQ(console.Text(), "Initializing VFS: \"" + game.path() + "/missing\"... FAILED!!\n"
                            "*********** WARNING ***********\nInvalid base path: \"" + game.path() +
                            "/missing\" not found\n");
  // The trailing backslash must turn into the single slash checked below.
  MountDirectory(other.path() + "\\");
  EXPECT_EQ(MountedDirCount(), 2);
  // A directory that was not found still takes a place in the list and counts towards the limit.
  EXPECT_EQ(MountedDir(0), game.path() + "/missing/");
  EXPECT_EQ(MountedDir(1), other.path() + "/");
  EXPECT_EQ(Load("only.txt", 0).data, "other");  // the missing directory takes part and finds nothing

  for (int i = 2; i < MAX_MOUNTED_DIRS; i++) MountDirectory(other.path());
  console.Clear();
  MountDirectory(game.path());
  // Past the limit the call does nothing at all, not even print its opening message.
  EXPECT_EQ(console.Text(), "");
  EXPECT_EQ(MountedDirCount(), MAX_MOUNTED_DIRS);

  MountDirectory(std::string(300, 'd'));  // over the limit of directories: ignored before any check
  ResetVfs();
  try {
    MountDirectory(std::string(300, 'd'));
    ADD_FAILURE() << "a directory name over 260 characters must be refused";
  } catch (const FatalError& e) {
    EXPECT_NE(std::string(e.what()).find("longer than 260 characters"), std::string::npos);
  }
}

TEST_F(VfsTest, EmptyEntriesLargeEntriesAndPlainPaths) {
  std::string big;
  // The step of 7919 is 15 modulo 26, so all letters occur: a, p, e and so on. The arithmetic is
  // unsigned because the product reaches about 2.38 billion, more than a signed 32-bit int can
  // hold.
  for (unsigned i = 0; i < 300000; i++) big += static_cast<char>('a' + (i * 7919u % 26));
  MountSingle(BuildZip({{"empty.txt", ""}, {"empty2.txt", "", true}, {"big.raw", big}, {"big.z", big, true}}).bytes);
  for (const char* name : {"empty.txt", "empty2.txt"}) {
    Loaded empty = Load(name, 0);
    // An empty file gives size 0 and a real buffer, which sets it apart from a missing one with -1
    // and null.
    EXPECT_EQ(empty.size, 0);
    EXPECT_FALSE(empty.null);
  }
  EXPECT_EQ(Load("big.raw", 0).data, big);
  EXPECT_EQ(Load("big.z", 0).data, big);

  // Index -1 opens the name as a path from the working directory only.
  TempDir work(true);
  WriteFile("plain.txt", "plain");
  WriteFile(game.File("mounted.txt"), "mounted");
  EXPECT_EQ(Load("plain.txt", -1).data, "plain");
  // Neither way falls back on the other: -1 ignores the mounted directories, and index 0 ignores
  // the working directory.
  EXPECT_EQ(Load("mounted.txt", -1).size, -1);
  EXPECT_EQ(Load("mounted.txt", 0).data, "mounted");
  EXPECT_EQ(Load("plain.txt", 0).size, -1);
}

// Where the end record can be and what it must say.
TEST_F(VfsTest, EndRecordSearchAndArchiveAcceptance) {
  std::vector<ZipItem> items = {{"e.txt", "entry"}};
  struct Case {
    const char* what;
    std::string bytes;
    bool accepted;
  };
  std::vector<Case> cases;
  // The end record has 22 bytes before its comment. A comment of 1002 puts it 1024 bytes from the
  // end of the file, and 1003 just beyond that. The longest accepted comment, 65513, gives 65535
  // bytes; one more is no longer found.
  for (size_t length : {0, 1, 1002, 1003, 1005, 1006, 2030, 2031, 65000, 65513})
    cases.push_back({"comment", BuildZip(items, std::string(length, 'c')).bytes, true});
  cases.push_back({"comment too long", BuildZip(items, std::string(65514, 'c')).bytes, false});
  cases.push_back({"bytes before the archive", BuildZip(items, "", std::string(5000, 'p')).bytes, true});
  {
    ZipLayout zip = BuildZip(items);
    Patch16(zip.bytes, zip.end + 4, 1);
    cases.push_back({"this disk not 0", zip.bytes, false});
    zip = BuildZip(items);
    Patch16(zip.bytes, zip.end + 6, 1);
    cases.push_back({"directory disk not 0", zip.bytes, false});
    zip = BuildZip(items);
    // Offset 8 is the entry count for this disk. It becomes 2 while the total behind it stays 1.
    Patch16(zip.bytes, zip.end + 8, 2);
    cases.push_back({"entry counts differ", zip.bytes, false});
    zip = BuildZip(items);
    Patch32(zip.bytes, zip.end + 12, 1000);
    cases.push_back({"directory runs past the end record", zip.bytes, false});
    zip = BuildZip(items);
    // Leaves 20 of the 22 bytes: the signature is intact, but the record is incomplete.
    zip.bytes.resize(zip.end + 20);
    cases.push_back({"end record cut short", zip.bytes, false});
  }
  cases.push_back({"no end record", std::string(5000, 'x'), false});
  cases.push_back({"tiny file", "PK\x05\x06", false});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ResetVfs();
    // Each case writes the same file name, so the archive of the previous case is taken away once
    // it is no longer mounted.
    std::filesystem::remove(game.File("a.bnd"));
    MountSingle(c.bytes);
    EXPECT_EQ(ArchiveCount(), c.accepted ? 1 : 0);
    EXPECT_EQ(Load("e.txt", 0).data, c.accepted ? "entry" : "");
  }

  // The signature nearest the end wins, even one that is only in a comment:
  // it reads as an empty archive here.
  std::string fake = std::string("PK\x05\x06", 4) + std::string(18, '\0');
  ResetVfs();
  MountSingle(BuildZip(items, fake).bytes);
  EXPECT_EQ(ArchiveCount(), 1);
  EXPECT_EQ(ArchiveEntryCount(), 0);
}

TEST_F(VfsTest, CentralDirectoryWalk) {
  // A 254-character name is read whole, a 255-character one is skipped and
  // the walk goes on.
  std::string name254 = std::string(250, 'n') + ".txt";
  std::string name255 = std::string(251, 'n') + ".txt";
  MountSingle(BuildZip({{name254, "254"}, {name255, "255"}, {"after.txt", "after"}}).bytes);
  ASSERT_EQ(ArchiveEntryCount(), 2);
  EXPECT_EQ(Load(name254, 0).data, "254");
  EXPECT_EQ(CountGameFiles(name255), 0);
  EXPECT_EQ(Load("after.txt", 0).data, "after");

  // A record that cannot be read ends the walk; the ones before it stay.
  ResetVfs();
  ZipLayout zip = BuildZip({{"one", "1"}, {"two", "2"}, {"three", "3"}});
  // Spoils the signature of the third directory record.
  Patch32(zip.bytes, zip.central[2], 0x12345678);
  MountSingle(zip.bytes);
  EXPECT_EQ(ArchiveEntryCount(), 2);
  EXPECT_EQ(Load("two", 0).data, "2");

  // A name that runs past the end of the file ends the walk too.
  ResetVfs();
  zip = BuildZip({{"one", "1"}});
  // The name length grows from 3 to 200, far more than the bytes left in the file.
  Patch16(zip.bytes, zip.central[0] + 28, 200);
  MountSingle(zip.bytes);
  EXPECT_EQ(ArchiveEntryCount(), 0);
}

// Each broken entry loads as -1 with a warning naming archive and entry.
TEST_F(VfsTest, DamagedEntriesAreRefusedWithAWarning) {
  std::string text = "some text some text some text some text some text";
  struct Case {
    const char* what;
    bool deflate;
    void (*patch)(ZipLayout& zip);
    const char* warning;
  };
  // Fields present in both headers are patched in both wherever a later check is meant to fire;
  // changed in one place only, they would already end as "Bad local header". In the last case the
  // offset skips the 30-byte local header and the 5-letter name, so 0xff becomes the first byte of
  // the deflate stream. Its low bits select the reserved block type, which zlib rejects.
  std::vector<Case> cases = {
      {"crc differs", true,
       [](ZipLayout& z) {
         Patch32(z.bytes, z.central[0] + 16, 1234);
         Patch32(z.bytes, z.local[0] + 14, 1234);
       },
       "CRC mismatch"},
      {"stored crc differs", false,
       [](ZipLayout& z) {
         Patch32(z.bytes, z.central[0] + 16, 99);
         Patch32(z.bytes, z.local[0] + 14, 99);
       },
       "CRC mismatch"},
      {"local signature", true, [](ZipLayout& z) { z.bytes[z.local[0]] = 'Q'; }, "Bad local header"},
      {"local method differs", true, [](ZipLayout& z) { Patch16(z.bytes, z.local[0] + 8, 0); }, "Bad local header"},
      {"unknown method", true,
       [](ZipLayout& z) {
         Patch16(z.bytes, z.local[0] + 8, 12);
         Patch16(z.bytes, z.central[0] + 10, 12);
       },
       "Bad local header"},
      {"local crc differs", true, [](ZipLayout& z) { Patch32(z.bytes, z.local[0] + 14, 5); }, "Bad local header"},
      {"local size differs", true, [](ZipLayout& z) { Patch32(z.bytes, z.local[0] + 22, 5); }, "Bad local header"},
      {"local name length differs", true, [](ZipLayout& z) { Patch16(z.bytes, z.local[0] + 26, 3); },
       "Bad local header"},
      {"local header offset past the end", true, [](ZipLayout& z) { Patch32(z.bytes, z.central[0] + 42, 1u << 31); },
       "Bad local header"},
      {"data past the end", true,
       [](ZipLayout& z) {
         // The size is close to 4 GiB, so adding it to an offset in 32 bits would wrap round and
         // seem to fit.
         Patch32(z.bytes, z.central[0] + 20, 0xfffffff0u);
         Patch32(z.bytes, z.local[0] + 18, 0xfffffff0u);
       },
       "Data past the end of the archive"},
      {"deflate ratio", true,
       [](ZipLayout& z) {
         // Claims about 2 GiB from a few dozen packed bytes. Deflate cannot expand much beyond
         // 1000 to 1, so this can be refused before such a buffer is allocated.
         Patch32(z.bytes, z.central[0] + 24, 0x7fffffffu);
         Patch32(z.bytes, z.local[0] + 22, 0x7fffffffu);
       },
       "Sizes out of proportion"},
      {"stored sizes differ", false,
       [](ZipLayout& z) {
         // Stored data has equal packed and unpacked sizes; here they are 49 and 10.
         Patch32(z.bytes, z.central[0] + 24, 10);
         Patch32(z.bytes, z.local[0] + 22, 10);
       },
       "Sizes out of proportion"},
      {"deflate stream too short", true,
       [](ZipLayout& z) {
         // The stream unpacks to 49 bytes, so it ends before the 60 that are claimed.
         Patch32(z.bytes, z.central[0] + 24, 60);
         Patch32(z.bytes, z.local[0] + 22, 60);
       },
       "Damaged data"},
      {"deflate stream garbage", true, [](ZipLayout& z) { z.bytes[z.local[0] + 30 + 5] = '\xff'; }, "Damaged data"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ResetVfs();
    std::filesystem::remove(game.File("a.bnd"));
    ZipLayout zip = BuildZip({{"f.txt", text, c.deflate}});
    c.patch(zip);
    MountSingle(zip.bytes);
    // The damaged entry is still listed, because its local header and data are looked at only when
    // it is loaded.
    ASSERT_EQ(CountGameFiles("f.txt"), 1);
    // Drops the mount message, so the comparison below covers the warning alone.
    console.Clear();
    Loaded loaded = Load("f.txt", 0);
    EXPECT_EQ(loaded.size, -1);
    EXPECT_TRUE(loaded.null);
    EXPECT_EQ(console.Text(),
              std::string("WARNING: ") + c.warning + " on \"f.txt\" in archive \"" + game.File("a.bnd") + "\"\n");
  }

  // With bit 3 of the flags the local header need not repeat crc and sizes.
  ResetVfs();
  std::filesystem::remove(game.File("a.bnd"));
  ZipLayout zip = BuildZip({{"f.txt", text, true}});
  // The value 8 is bit 3. The local crc and both sizes are then zeroed, which leaves the central
  // directory as their only source.
  Patch16(zip.bytes, zip.local[0] + 6, 8);
  for (size_t field : {14, 18, 22}) Patch32(zip.bytes, zip.local[0] + field, 0);
  MountSingle(zip.bytes);
  EXPECT_EQ(Load("f.txt", 0).data, text);
}

TEST_F(VfsTest, NameIndexAgreesWithAFullScan) {
  WriteFile(game.File("a.bnd"),
            BuildZip({{"Shared.txt", "a1"}, {"scripts/x.shader", "a2"}, {"shared.TXT", "a3"}, {"only_a", "a4"}}).bytes);
  WriteFile(game.File("b.bnd"), BuildZip({{"SHARED.txt", "b1"}, {"scripts\\X.shader", "b2"}}).bytes);
  WriteFile(game.File("shared.txt"), "dir");
  MountDirectory(game.path());
  for (const char* name : {"shared.txt", "SHARED.TXT", "scripts/x.shader", "scripts\\x.SHADER", "only_a", "none"}) {
    SCOPED_TRACE(name);
    // The name index must give the same entry numbers in the same order as walking all entries.
    EXPECT_EQ(FindArchiveEntries(name), ScanArchiveEntries(name));
  }
  // Entries are numbered across archives: a.bnd has 0 to 3, and b.bnd goes on at 4. The names at
  // 0, 2 and 4 are equal once in lower case, and duplicates within one archive are kept.
  EXPECT_EQ(ScanArchiveEntries("shared.txt"), (std::vector<int>{0, 2, 4}));
  std::vector<std::string> seen;
  for (int i = 0; i < CountGameFiles("Shared.txt"); i++) seen.push_back(Load("Shared.txt", i).data);
  // The directory copy comes first at index 0, then the entries in their numbered order.
  EXPECT_EQ(seen, (std::vector<std::string>{"dir", "a1", "a3", "b1"}));
}

}  // namespace
