// The MD3 decoder and its cache, and the ASE reader: what they read, every
// check on the file, the material names and the once-per-path cache.
#include "formats/models.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "base/output.h"
#include "common/files.h"
#include "formats/vfs.h"
#include "model_files.h"
#include "test_support.h"

namespace {

// The fixed path given to the parser is not opened. It only has to turn up in the messages, so
// every expected text below names models/test.md3.
bool Decode(const std::string& file, Md3Model& model) {
  return ParseMD3(reinterpret_cast<const uint8_t*>(file.data()), file.size(), "models/test.md3", &model);
}

// Runs a decode that has to fail and returns what it reported. A refusal that returns false gives
// the console text as printed, while a FatalError gives its message behind "error: ", so the
// expected string also pins which of the two ways the parser took. A decode that succeeds is
// recorded as a test failure here.
std::string DecodeMessage(const std::string& file) {
  ConsoleCapture console;
  Md3Model model;
  try {
    EXPECT_FALSE(Decode(file, model));
  } catch (const FatalError& e) {
    return std::string("error: ") + e.what();
  }
  return console.Text();
}

TEST(Md3, ReadsTheFirstFrameOfEverySurface) {
  // Surface a carries three frames of four vertices. The vertex count is asserted to be 4 below,
  // not 12, which shows that later frames are left out.
  TestMd3Surface a = Md3Square("models/test/a");
  // Normals are packed 16-bit values and are expected back unchanged, so 0xffff must survive
  // without sign extension.
  a.normals = {0x0000, 0x4020, 0xffff, 0x0180};
  a.frames = 3;
  TestMd3Surface b = Md3Square("models/test/b");
  b.name = "second";
  // -32768 is the lowest value a signed 16-bit coordinate can hold. It catches a reader that
  // treats positions as unsigned or negates them.
  b.xyz[1] = {{-5, 7, -32768}};
  std::string file = BuildMd3({a, b}, 15, 3);
  std::memcpy(&file[0], "XXXX", 4);  // the magic is not looked at

  Md3Model model;
  ASSERT_TRUE(Decode(file, model));
  ASSERT_EQ(model.surfaces.size(), 2u);
  const Md3Surface& s = model.surfaces[0];
  EXPECT_EQ(s.name, "surf");
  EXPECT_EQ(s.shader, "models/test/a");
  ASSERT_EQ(s.verts.size(), 4u);
  EXPECT_EQ(s.indexes, (std::vector<int>{0, 1, 2, 0, 2, 3}));
  // Positions stay in the integer steps of the file, 64 to a unit: x = 64 units is stored as 64 *
  // 64 = 4096, and the decoder does not scale it down.
  EXPECT_EQ(s.verts[2].xyz[0], 64 * 64);
  EXPECT_EQ(s.verts[2].xyz[1], 32 * 64);
  EXPECT_EQ(s.verts[1].normal, 0x4020);
  EXPECT_EQ(s.verts[2].normal, 0xffff);
  EXPECT_EQ(s.verts[2].st[0], 1.0f);
  EXPECT_EQ(s.verts[2].st[1], 0.5f);
  EXPECT_EQ(model.surfaces[1].name, "second");
  EXPECT_EQ(model.surfaces[1].shader, "models/test/b");
  EXPECT_EQ(model.surfaces[1].verts[1].xyz[0], -5);
  EXPECT_EQ(model.surfaces[1].verts[1].xyz[2], -32768);
}

TEST(Md3, NamesAreReadWithinTheirSixtyFourBytes) {
  // Sixty-four characters fill the whole name field and leave no room for a terminating zero. The
  // reader has to stop at the field's length, or it would run on into the bytes that follow.
  TestMd3Surface s = Md3Square(std::string(64, 's'));
  s.name = std::string(64, 'n');
  std::string file = BuildMd3({s});
  Md3Model model;
  ASSERT_TRUE(Decode(file, model));
  EXPECT_EQ(model.surfaces[0].shader, std::string(64, 's'));
  EXPECT_EQ(model.surfaces[0].name, std::string(64, 'n'));
}

TEST(Md3, VersionAndFramesAreChecked) {
  // These two refusals are printed without the "WARNING: " prefix that the structural checks use.
  // The comparison is exact, so adding the prefix breaks the test.
  EXPECT_EQ(DecodeMessage(BuildMd3({Md3Square()}, 16)),
            "R_LoadMD3: models/test.md3 has wrong version (16 should be 15)\n");
  EXPECT_EQ(DecodeMessage(BuildMd3({Md3Square()}, 15, 0)), "R_LoadMD3: models/test.md3 has no frames\n");
}

TEST(Md3, EveryBlockAndCountIsCheckedAgainstTheFile) {
  // Two surfaces are built so that a surface count of 3 passes two good headers and fails on the
  // third, reported as surface 2.
  const std::string good = BuildMd3({Md3Square(), Md3Square()});
  // Start of surface 0. The SURF_ field positions are added to it, and the offsets stored in those
  // fields count from it too, not from the start of the file.
  const size_t surf = static_cast<size_t>(GetInt32(good, MD3_OFS_SURFACES));
  struct Case {
    size_t offset;  // absolute; the field is set to value
    int32_t value;
    const char* warning;
  };
  // The numbers are picked to reach one check each. 1000 vertices and 2000 triangles are still
  // within the fatal limits, so the block sizes are what fails. A positions offset that leaves 31
  // bytes is one short of the 4 * 8 = 32 needed, and a shader offset that leaves 60 bytes cannot
  // hold the 64-byte name. With 3 vertices the second triangle (0, 2, 3) is the first to go out of
  // range. Offsets near 0x7fffffff would overflow if added to the surface start in 32 bits.
  const Case cases[] = {
      {MD3_NUM_FRAMES, -1, "has a negative frame count (-1)"},
      {MD3_NUM_SURFACES, -1, "has a negative surface count (-1)"},
      {MD3_NUM_SURFACES, 3, "surface 2: its header lies outside the file"},
      {MD3_OFS_SURFACES, -8, "surface 0: its header lies outside the file"},
      {MD3_OFS_SURFACES, 0x7fffffff, "surface 0: its header lies outside the file"},
      {surf + SURF_NUM_VERTS, -1, "surface 0 has a negative count"},
      {surf + SURF_NUM_TRIANGLES, -4, "surface 0 has a negative count"},
      {surf + SURF_NUM_SHADERS, -1, "surface 0 has a negative count"},
      {surf + SURF_NUM_FRAMES, 0, "surface 0 has no frames"},
      {surf + SURF_NUM_SHADERS, 0, "surface 0 has no shader"},
      {surf + SURF_NUM_SHADERS, 100000, "surface 0: its shaders lie outside the file"},
      {surf + SURF_OFS_TRIANGLES, 0x7ffffff0, "surface 0: its triangles lie outside the file"},
      {surf + SURF_OFS_TRIANGLES, -0x7fffffff, "surface 0: its triangles lie outside the file"},
      {surf + SURF_NUM_TRIANGLES, 2000, "surface 0: its triangles lie outside the file"},
      {surf + SURF_OFS_SHADERS, static_cast<int32_t>(good.size() - surf - 60),
       "surface 0: its shaders lie outside the file"},
      {surf + SURF_OFS_ST, static_cast<int32_t>(good.size() - surf - 8),
       "surface 0: its texture coordinates lie outside the file"},
      {surf + SURF_OFS_XYZ, static_cast<int32_t>(good.size() - surf - 31),
       "surface 0: its positions lie outside the file"},
      {surf + SURF_NUM_VERTS, 1000, "surface 0: its texture coordinates lie outside the file"},
      {surf + SURF_NUM_VERTS, 3, "surface 0: triangle 1 uses vertex 3 of 3"},
      {surf + SURF_OFS_END, 0, "surface 0 ends before its header does (0)"},
      {surf + SURF_OFS_END, -100000, "surface 0 ends before its header does (-100000)"},
  };
  for (const Case& c : cases) {
    // A fresh copy each time keeps the damage to one field. If changes piled up, an earlier check
    // would hide the one under test.
    std::string file = good;
    PutInt32(file, c.offset, c.value);
    EXPECT_EQ(DecodeMessage(file), std::string("WARNING: R_LoadMD3: models/test.md3 ") + c.warning + "\n")
        << "offset " << c.offset << " value " << c.value;
  }

  std::string negativeIndex = good;
  // Triangles are three 4-byte indexes, so 8 bytes in is the third index of triangle 0. A negative
  // index needs its own case, because a test against the upper bound alone would let it through.
  PutInt32(negativeIndex, surf + static_cast<size_t>(GetInt32(good, surf + SURF_OFS_TRIANGLES)) + 8, -1);
  EXPECT_EQ(DecodeMessage(negativeIndex), "WARNING: R_LoadMD3: models/test.md3 surface 0: triangle 0 uses vertex -1 of 4\n");
  // An MD3 header is 108 bytes, so 107 is the longest file that is still too short for one.
  EXPECT_EQ(DecodeMessage(good.substr(0, 107)),
            "WARNING: R_LoadMD3: models/test.md3 is shorter than an MD3 header (107 bytes)\n");
  // Every shorter file is refused with a message, never read past its end.
  for (size_t length = 0; length < good.size(); length++) {
    // The lengths run from an empty file to one byte less than the whole, so the final block's
    // last byte has to be checked as well. DecodeMessage also asserts that each decode returns
    // false.
    std::string cut = good.substr(0, length);
    EXPECT_NE(DecodeMessage(cut), "") << length;
  }
}

// Texture coordinates go into the level's vertices: NaN or infinity refuses the model.
TEST(Md3, NonFiniteTextureCoordinatesAreRefused) {
  for (float bad : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                    -std::numeric_limits<float>::infinity()}) {
    for (int axis = 0; axis < 2; axis++) {
      TestMd3Surface s = Md3Square();
      s.st.assign(s.xyz.size(), {0.25f, 0.5f});
      // The bad value sits in the second surface, at vertex 2, so the message shows that the check
      // covers later surfaces and counts vertices within their own surface. Both axes are tried in
      // turn.
      s.st[2][static_cast<size_t>(axis)] = bad;
      EXPECT_EQ(DecodeMessage(BuildMd3({Md3Square(), s})),
                "WARNING: R_LoadMD3: models/test.md3 surface 1: vertex 2 has a texture coordinate that is not a finite "
                "number\n")
          << bad << " " << axis;
    }
  }
  TestMd3Surface large = Md3Square();
  // 3.0e38 is close to the largest float, about 3.4e38, but still finite. The check is on
  // finiteness and not on size, so this model must be accepted.
  large.st.assign(large.xyz.size(), {3.0e38f, -3.0e38f});
  Md3Model model;
  EXPECT_TRUE(Decode(BuildMd3({large}), model));
}

TEST(Md3, SurfaceLimitsAreFatal) {
  TestMd3Surface big;
  // One vertex over the limit raises FatalError instead of returning false, hence the "error: "
  // prefix in the expected text.
  big.xyz.assign(1001, {{0, 0, 0}});
  EXPECT_EQ(DecodeMessage(BuildMd3({big})),
            "error: R_LoadMD3: models/test.md3 has more than 1000 verts on a surface (1001)");

  // Exactly at both limits the surface is accepted: 1000 vertices, and 2000 triangles whose 6000
  // indexes all name the last vertex, 999.
  TestMd3Surface most;
  most.xyz.assign(1000, {{0, 0, 0}});
  most.indexes.assign(2000 * 3, 999);
  Md3Model model;
  ASSERT_TRUE(Decode(BuildMd3({most}), model));
  EXPECT_EQ(model.surfaces[0].indexes.size(), 6000u);

  std::string file = BuildMd3({Md3Square()});
  size_t surf = static_cast<size_t>(GetInt32(file, MD3_OFS_SURFACES));
  // Only the count is changed; the file still holds two triangles. The limit must therefore be
  // tested before the block is measured against the file, or the result would be the warning that
  // the triangles lie outside it.
  PutInt32(file, surf + SURF_NUM_TRIANGLES, 2001);
  EXPECT_EQ(DecodeMessage(file), "error: R_LoadMD3: models/test.md3 has more than 2000 triangles on a surface (2001)");
  // Three times this count wraps to 2 in 32 bits; the count itself is compared.
  PutInt32(file, surf + SURF_NUM_TRIANGLES, 0x55555556);
  EXPECT_EQ(DecodeMessage(file),
            "error: R_LoadMD3: models/test.md3 has more than 2000 triangles on a surface (1431655766)");
}

// Model cache, mounted directories and output are global state. The fixture clears them on both
// sides of a test, so that neither a cached name nor a mount carries over into the next one.
class ModelFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetModels();
    ResetVfs();
    ResetOutput();
    // Mount order matters: the game directory goes first, and the second directory supplies files
    // the first does not have.
    MountDirectory(game.path());
    MountDirectory(second.path());
  }
  void TearDown() override {
    ResetModels();
    ResetVfs();
    ResetOutput();
  }
  // Both directories are members, so they exist before SetUp runs and are destroyed only after
  // TearDown has reset the mounts.
  TempDir game;
  TempDir second;
};

TEST_F(ModelFiles, ModelsComeFromTheGameDirectoryThenTheFileSystem) {
  WriteFile(game.File("models/a.md3"), BuildMd3({Md3Square("from/game")}));
  WriteFile(second.File("models/b.md3"), BuildMd3({Md3Square("from/second")}));
  WriteFile(game.File("models/bad.md3"), BuildMd3({Md3Square()}, 16));

  // A null result has two causes, and this flag tells them apart: false for a file that does not
  // exist, true for one that was found but refused by the decoder.
  bool found = false;
  const Md3Model* a = LoadModel("models/a.md3", &found);
  ASSERT_NE(a, nullptr);
  EXPECT_TRUE(found);
  EXPECT_EQ(a->surfaces[0].shader, "from/game");
  const Md3Model* b = LoadModel("models/b.md3", &found);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->surfaces[0].shader, "from/second");
  // Pointers are compared, not contents. The second request has to return the same object, even
  // though another model was loaded in between.
  EXPECT_EQ(LoadModel("models/a.md3"), a);  // cached

  EXPECT_EQ(LoadModel("models/missing.md3", &found), nullptr);
  EXPECT_FALSE(found);
  {
    ConsoleCapture console;
    EXPECT_EQ(LoadModel("models/bad.md3", &found), nullptr);
    EXPECT_TRUE(found);
    EXPECT_NE(console.Text().find("wrong version"), std::string::npos);
    // Emptying the capture makes the next check meaningful: a second decode of the bad file would
    // print the version message again.
    console.Clear();
    EXPECT_EQ(LoadModel("models/bad.md3", &found), nullptr);
    EXPECT_EQ(console.Text(), "");  // the failure is cached too
  }

  try {
    // The path is 1104 characters long. Only the start of the message is compared, since rfind
    // with position 0 can match nowhere else.
    LoadModel(std::string(1100, 'm') + ".md3");
    FAIL() << "no error";
  } catch (const FatalError& e) {
    EXPECT_EQ(std::string(e.what()).rfind("Model path is too long", 0), 0u) << e.what();
  }
}

TEST_F(ModelFiles, TheCacheHoldsAtMostMaxLoadedModels) {
  // None of these files exist, yet each name takes a cache slot, so failed lookups count towards
  // the limit just as loaded models do.
  for (int i = 0; i < MAX_LOADED_MODELS; i++) LoadModel(FormatString("m%d.md3", i));
  EXPECT_EQ(LoadModel("m5.md3"), nullptr);  // known names still answer
  try {
    // The first new name after the cache is full is fatal. The lookup of known names has to come
    // before the limit test, or the m5.md3 request above would fail too.
    LoadModel("one-more.md3");
    FAIL() << "no error";
  } catch (const FatalError& e) {
    EXPECT_STREQ(e.what(), "MAX_LOADED_MODELS");
  }
}

// ---- ASE ----

class Ase : public ModelFiles {
 protected:
  // A bitmap path under the game directory, written with backslashes.
  std::string Bitmap(const std::string& relative) const {
    // The path is absolute, as an exporter on Windows would write it. The reader has to turn the
    // slashes round and strip the game directory to reach a material name.
    std::string path = game.path() + "/" + relative;
    for (char& c : path)
      if (c == '/') c = '\\';
    return path;
  }
  // Reads the text and builds every polyset of every object.
  std::string Parse(const std::string& text) {
    // Building the polysets belongs to the parse here because some errors, such as a face index
    // out of range, show up only at that stage. Returns the fatal message, or an empty string on
    // success. The parsed objects stay in the reader's global state, which is why tests call
    // ASESurfaceCount and the like afterwards without a handle.
    try {
      ParseASE(text.data(), text.size(), "test.ase");
      for (int i = 0; i < ASESurfaceCount(); i++) ASESurfacePolysets(i);
    } catch (const FatalError& e) {
      return e.what();
    }
    return "";
  }
};

TEST_F(Ase, ReadsObjectsMaterialsAndMeshes) {
  ConsoleCapture console;
  ASSERT_EQ(Parse(AseTriangleText("Box01", Bitmap("textures\\test\\rock.tga"))), "");
  EXPECT_EQ(console.Text(), "");
  ASSERT_EQ(ASESurfaceCount(), 1);
  EXPECT_STREQ(ASESurfaceName(0), "Box01");
  std::vector<Polyset> sets = ASESurfacePolysets(0);
  ASSERT_EQ(sets.size(), 1u);
  EXPECT_EQ(sets[0].name, "Box01");
  EXPECT_EQ(sets[0].materialName, "textures/test/rock.tga");
  ASSERT_EQ(sets[0].triangles.size(), 1u);
  const AseTriangle& t = sets[0].triangles[0];
  // Corners A, B, C = vertices 0, 1, 2 become (0, 2, 1); positions turn a quarter about Z.
  const float xyz[3][3] = {{0, 0, 0}, {-16, 0, 0}, {0, 8, 0}};
  const float st[3][2] = {{0, 1}, {0, 0}, {1, 1}};
  for (int k = 0; k < 3; k++) {
    for (int j = 0; j < 3; j++) {
      EXPECT_EQ(t.xyz[k][j], xyz[k][j]) << k << " " << j;
      EXPECT_EQ(t.normal[k][j], 0.0f);
    }
    EXPECT_EQ(t.st[k][0], st[k][0]) << k;
    EXPECT_EQ(t.st[k][1], st[k][1]) << k;
  }
}

TEST_F(Ase, SkeletonAndIgnoredObjectsAreDropped) {
  std::string bitmap = Bitmap("textures\\rock.tga");
  std::string text = AseTriangleText("Bip01", bitmap) + AseTriangleText("ignore_box", bitmap);
  // With both objects dropped nothing is left, and a file without any usable object is a fatal
  // error, not an empty result.
  EXPECT_EQ(Parse(text), "No animation data!");
  ASSERT_EQ(Parse(text + AseTriangleText("kept", bitmap)), "");
  ASSERT_EQ(ASESurfaceCount(), 1);
  // The kept object was third in the text but is surface 0, so dropped objects use up no index.
  EXPECT_STREQ(ASESurfaceName(0), "kept");
}

TEST_F(Ase, NodeNames) {
  // A name starting with "tag_" is cut at its second underscore. "tagnone" has no underscore to
  // cut at, and "my_box_1" has two but lacks the prefix, so both stay whole. A space ends any
  // name, which turns "Box 01" into "Box".
  const std::pair<std::string, std::string> cases[] = {
      {"tag_weapon_left_hand", "tag_weapon"},
      {"tagnone", "tagnone"},
      {"Box 01", "Box"},
      {"my_box_1", "my_box_1"},
  };
  for (const auto& [written, kept] : cases) {
    ASSERT_EQ(Parse(AseTriangleText(written, "x")), "") << written;
    EXPECT_EQ(ASESurfaceName(0), kept) << written;
  }
  std::string unquoted = AseTriangleText("X", "x");
  // The three characters replaced include the quotes, leaving a bare word as the node name.
  unquoted.replace(unquoted.find("\"X\""), 3, "plain");
  ASSERT_EQ(Parse(unquoted), "");
  EXPECT_STREQ(ASESurfaceName(0), "plain");
  // 300 characters exceed both name limits. Object and polyset names are cut separately, each to
  // one less than its own constant, and neither cut is an error.
  ASSERT_EQ(Parse(AseTriangleText(std::string(300, 'n'), "x")), "");
  EXPECT_EQ(std::string(ASESurfaceName(0)), std::string(MAX_ASE_NAME - 1, 'n'));
  EXPECT_EQ(ASESurfacePolysets(0)[0].name, std::string(MAX_POLYSET_NAME - 1, 'n'));
}

TEST_F(Ase, MaterialNamesFromBitmapPaths) {
  struct Case {
    const char* gameDir;
    const char* bitmap;
    const char* material;
  };
  // The game directory is matched without regard to case, and a drive letter on one side may face
  // a server share on the other. What follows the directory keeps its case, as in Rock.tga. A path
  // outside it is not fatal: the material gets a placeholder name that holds the path with forward
  // slashes.
  const Case cases[] = {
      {"c:/games/base/", "C:\\Games\\Base\\textures\\rock.tga", "textures/rock.tga"},
      {"c:/games/base/", "\\\\server\\share\\games\\base\\textures\\rock.tga", "textures/rock.tga"},
      {"//server/share/games/base/", "D:\\games\\base\\textures\\Rock.tga", "textures/Rock.tga"},
      {"c:/games/base/", "C:\\elsewhere\\rock.tga", "(not converted: 'C:/elsewhere/rock.tga')"},
      // Read to the closing quote, spaces and all.
      {"c:/my games/base/", "C:\\My Games\\base\\textures\\a b.tga", "textures/a b.tga"},
  };
  for (const Case& c : cases) {
    // Drops the directories mounted by the fixture, so the one from this case is the only one a
    // bitmap path can be matched against.
    ResetVfs();
    ConsoleCapture console;
    MountDirectory(c.gameDir);
    console.Clear();
    ASSERT_EQ(Parse(AseTriangleText("Box", c.bitmap)), "");
    EXPECT_EQ(ASESurfacePolysets(0)[0].materialName, c.material) << c.bitmap;
    // Placeholder names open with a parenthesis, so the first character says whether the warning
    // is expected. The check works both ways: a converted name must not print it.
    bool converted = c.material[0] != '(';
    EXPECT_EQ(console.Text().find("WARNING: illegal material name") != std::string::npos, !converted) << console.Text();
  }
}

TEST_F(Ase, CountsBeyondTheGivenEntriesReadAsZero) {
  std::string text = AseTriangleText("Box", "x");
  text.replace(text.find("*MESH_NUMVERTEX 3"), 17, "*MESH_NUMVERTEX 5");
  // Index 4 is legal once five vertices are declared, although the text lists only three. The
  // reader must hand out zeros for the gap, not whatever the memory held.
  text.replace(text.find("C:    2"), 7, "C:    4");
  ASSERT_EQ(Parse(text), "");
  const AseTriangle t = ASESurfacePolysets(0)[0].triangles[0];
  // Corners are stored in the order A, C, B, so the altered corner C is found at position 1.
  EXPECT_EQ(t.xyz[1][0], 0.0f);  // vertex 4 was declared but never given
  EXPECT_EQ(t.xyz[1][1], 0.0f);
}

TEST_F(Ase, AnEmptyLineValueDoesNotSwallowTheNextLine) {
  std::string text = AseTriangleText("Box", "x");
  // Three keywords lose their value or are inserted without one. A reader that simply took the
  // next token as the value would eat the following keyword and could lose its place in the block
  // structure. The single surface with its one triangle shows that nothing was lost.
  text.replace(text.find("*COMMENT \"AsciiExport Version  2,00\""), 36, "*COMMENT");
  text.replace(text.find("*PROP_MOTIONBLUR 0"), 18, "*PROP_MOTIONBLUR");
  text.replace(text.find("\t*PROP_CASTSHADOW"), 0, "\t*NODE_PARENT\n");
  ASSERT_EQ(Parse(text), "");
  ASSERT_EQ(ASESurfaceCount(), 1);
  EXPECT_EQ(ASESurfacePolysets(0)[0].triangles.size(), 1u);
}

TEST_F(Ase, BadFilesEndWithAClearError) {
  const std::string good = AseTriangleText("Box", "x");
  // Changes the first match in a good file, so every case differs from a valid text in one place.
  // If the pattern is missing, the failure is recorded and the text returned as it was, because
  // replace at npos would throw and end the test.
  auto replaced = [&](const std::string& from, const std::string& to) {
    std::string text = good;
    size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
  };
  // These three texts each go over one limit by sheer number: materials, objects, and meshes
  // within one object. Every further MESH block counts as an animation frame.
  std::string materials = "*MATERIAL_LIST {\n";
  for (int i = 0; i < 33; i++) materials += "*MATERIAL " + std::to_string(i) + " {\n}\n";
  materials += "}\n";
  std::string objects;
  for (int i = 0; i < 65; i++) objects += AseTriangleText("o" + std::to_string(i), "x");
  std::string meshes = "*GEOMOBJECT {\n";
  for (int i = 0; i < 513; i++) meshes += "*MESH {\n}\n";
  meshes += "}\n";

  // Counts are checked before they size anything, and entries are checked against the declared
  // count, so a third vertex after a count of 2 is refused. The face limit goes with the vertex
  // limit: 174762 * 3 = 524286 fits within 524288, while 174763 * 3 = 524289 does not. Index 3 of
  // 3 is the first invalid one, since indexes start at 0.
  const std::pair<std::string, std::string> cases[] = {
      {"*SCENE }\n", "Unexpected '}'"},
      {good.substr(0, good.size() - 3), "ASE file test.ase: the text ends inside a block"},
      {"*GEOMOBJECT { *MESH { *MESH_NUMVERTEX", "ASE file test.ase: the text ends inside a block"},
      {replaced("*MATERIAL_COUNT 1", "*MATERIAL_COUNT 33"), "Too many materials!"},
      {materials, "Too many materials!"},
      {objects, "Too many GEOMOBJECTs"},
      {meshes, "Too many animation frames"},
      {replaced("*MESH_NUMVERTEX 3", "*MESH_NUMVERTEX 2"), "pMesh->currentVertex >= pMesh->numVertexes"},
      {replaced("*MESH_NUMTVERTEX 3", "*MESH_NUMTVERTEX 2"), "pMesh->currentVertex > pMesh->numTVertexes"},
      {replaced("*MESH_NUMFACES 1", "*MESH_NUMFACES 0"), "ASE file test.ase: more MESH_FACE entries than MESH_NUMFACES (0)"},
      {replaced("*MESH_TFACE 0\t0\t1\t2", "*MESH_TFACE 0 0 1 2 *MESH_TFACE 1 0 1 2"),
       "ASE file test.ase: more MESH_TFACE entries than MESH_NUMTVFACES (1)"},
      {replaced("*MESH_NUMTVFACES 1", "*MESH_NUMTVFACES 2"), "MESH_NUMTVFACES != MESH_NUMFACES"},
      {replaced("*MESH_VERTEX    1", "*MESH_VERTEXX    1"), "Unknown token '*MESH_VERTEXX' while parsing MESH_VERTEX_LIST"},
      {replaced("*MESH_TVERT 1", "*MESH_TVERTX 1"), "Unknown token '*MESH_TVERTX' while parsing MESH_TVERTLIST"},
      {replaced("*MESH_FACE    0:", "*FACE    0:"), "Unknown token '*FACE' while parsing MESH_FACE_LIST"},
      {replaced("*MESH_TFACE 0", "*TFACE 0"), "Unknown token '*TFACE' in MESH_TFACE"},
      {replaced("C:    2", "C:    3"), "ASE file test.ase: face 0 of object 'Box' uses vertex 3 of 3"},
      {replaced("C:    2", "C:    -1"), "ASE file test.ase: face 0 of object 'Box' uses vertex -1 of 3"},
      {replaced("*MESH_TFACE 0\t0\t1\t2", "*MESH_TFACE 0\t0\t1\t7"),
       "ASE file test.ase: face 0 of object 'Box' uses texture vertex 7 of 3"},
      {replaced("*MATERIAL_REF 0", "*MATERIAL_REF 32"), "ASE file test.ase: MATERIAL_REF 32 out of range (0 to 31)"},
      {replaced("*MATERIAL_REF 0", "*MATERIAL_REF -1"), "ASE file test.ase: MATERIAL_REF -1 out of range (0 to 31)"},
      {replaced("*MESH_NUMVERTEX 3", "*MESH_NUMVERTEX -3"), "ASE file test.ase: MESH_NUMVERTEX -3 out of range (0 to 524288)"},
      {replaced("*MESH_NUMFACES 1", "*MESH_NUMFACES 174763"),
       "ASE file test.ase: MESH_NUMFACES 174763 out of range (0 to 174762)"},
      {replaced("*MESH_NUMVERTEX 3", "*MESH_NUMVERTEX 99999999999"),
       "ASE file test.ase: integer 99999999999 out of range"},
      {replaced("1\t8.0000", "1\t1e999"), "ASE file test.ase: number 1e999 is not finite"},
      {replaced("1\t8.0000", "1\tnan"), "ASE file test.ase: number nan is not finite"},
  };
  for (const auto& [text, message] : cases) {
    // The capture keeps warnings such as the one for the bitmap 'x' out of the test log. Only the
    // first 200 characters of a text are shown on failure, because some cases hold dozens of
    // objects or hundreds of meshes.
    ConsoleCapture console;
    EXPECT_EQ(Parse(text), message) << text.substr(0, 200);
  }
  // Every frame is checked when it is built, not only the first.
  EXPECT_EQ(Parse(replaced("*PROP_MOTIONBLUR", "*MESH { *MESH_NUMFACES 1 *MESH_FACE_LIST {\n*MESH_FACE 0: A: 0 B: 0 C: 0\n}\n}\n*PROP_MOTIONBLUR")),
            "ASE file test.ase: face 0 of object 'Box' uses vertex 0 of 0");
}

TEST_F(Ase, UnknownTopLevelTokensArePrinted) {
  ConsoleCapture console;
  // At the top level an unknown token is reported and skipped, whereas inside the vertex and face
  // lists it is fatal. The material warning comes second because 'x' lies outside the game
  // directory.
  ASSERT_EQ(Parse("*SOMETHING\n" + AseTriangleText("Box", "x")), "");
  EXPECT_EQ(console.Text(), "Unknown token '*SOMETHING'\nWARNING: illegal material name 'x'\n");
}

TEST_F(Ase, FilesAreParsedOncePerName) {
  WriteFile(game.File("models/tri.ase"), AseTriangleText("Box", Bitmap("textures\\test\\rock.tga")));
  WriteFile(second.File("models/other.ase"), AseTriangleText("Other", "x"));
  ConsoleCapture console;
  const AseModel* model = LoadASEModel("models/tri.ase");
  ASSERT_NE(model, nullptr);
  // This line is printed when a file is really read, so its absence after the second request
  // proves that the cached model was used. The pointer comparison confirms it.
  EXPECT_EQ(console.Text(), "Processing '" + game.File("models/tri.ase") + "'\n");
  EXPECT_EQ(model->surfaceCount, 1);
  ASSERT_EQ(model->surfaces.size(), 1u);
  EXPECT_EQ(model->surfaces[0].materialName, "textures/test/rock.tga");
  console.Clear();
  EXPECT_EQ(LoadASEModel("models/tri.ase"), model);
  EXPECT_EQ(console.Text(), "");

  const AseModel* other = LoadASEModel("models/other.ase");
  ASSERT_NE(other, nullptr);
  EXPECT_EQ(other->surfaces[0].name, "Other");
  // A missing file gives null here, but ReadASE, called directly with a full path, raises
  // FatalError. Callers that can do without the model need the first form.
  EXPECT_EQ(LoadASEModel("models/missing.ase"), nullptr);

  try {
    ReadASE(game.File("models/missing.ase"));
    FAIL() << "no error";
  } catch (const FatalError& e) {
    EXPECT_EQ(e.what(), "File not found '" + game.File("models/missing.ase") + "'");
  }
}

}  // namespace
