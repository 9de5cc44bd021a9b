/*
 * Writes small shader scripts and images into a temporary game directory, has them read through
 * the mounted file system, and checks the resulting shader records and console messages. A test
 * goes through a load step that writes the script list and parses it, then a lookup that returns a
 * record with its image and colour filled in. The shader table, tokenizer, mounts and settings are
 * shared global state, so the fixture resets them around each test. A test that loads the same
 * names again has to clear the shader table itself, because the first definition of a name wins.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "common/files.h"
#include "formats/shaders.h"
#include "formats/tokenizer.h"
#include "formats/vfs.h"
#include "base/output.h"
#include "base/settings.h"
#include "support/test_support.h"

namespace {

// Builds an uncompressed 24-bit TGA: an 18-byte header with image type 2, then the pixel bytes as
// given, in blue, green, red order. Only the low bytes of width and height are written, so sizes
// must stay below 256. The pixel count is not checked against the size, which lets a test make a
// truncated file.
std::string Tga24(int width, int height, std::vector<uint8_t> bgr) {
  std::string b(18, '\0');
  b[2] = 2;
  b[12] = char(width);
  b[14] = char(height);
  b[16] = 24;
  b.append(bgr.begin(), bgr.end());
  return b;
}

// A game directory in a temporary folder, mounted for the test; the working
// directory is another, empty one so plain-path lookups find nothing.
class Shaders : public testing::Test {
 protected:
  // The resets come before the mount, since ResetVfs would drop it again. Clearing the console
  // last removes the mount message, so tests see only their own output.
  void SetUp() override {
    ResetShaders();
    ResetTokenizer();
    ResetVfs();
    ResetSettings();
    std::filesystem::create_directories(game.File("scripts"));
    std::filesystem::create_directories(game.File("textures/base"));
    MountDirectory(game.path());
    console.Clear();
  }
  void TearDown() override {
    ResetShaders();
    ResetVfs();
    ResetSettings();
  }
  // Writes the scripts and a shader list naming them in order, then reads them.
  void Load(const std::vector<std::pair<std::string, std::string>>& scripts) {
    // An empty vector still writes a list file, just with no names in it, so the reader has
    // nothing to parse.
    std::string list;
    for (const auto& [name, text] : scripts) {
      WriteFile(game.File("scripts/" + name + ".shader"), text);
      list += name + "\n";
    }
    WriteFile(game.File("scripts/shaderlist.txt"), list);
    ReadShaderScripts();
  }
  ShaderInfo* Only(const std::string& body) {
    Load({{"only", "textures/base/s\n{\n" + body + "\n}\n"}});
    return FindShaderInfo("textures/base/s");
  }
  TempDir work{true};
  TempDir game;
  ConsoleCapture console;
};

TEST_F(Shaders, KeywordsSetTheirFields) {
  struct Case {
    const char* body;
    int contents;
    int surface;
  };
  // A record starts with contents 1, solid. A row such as water clears that bit and sets its own,
  // giving 0x20, and trans then adds 0x20000000; sky leaves solid alone and only sets a surface
  // flag. An autosprite deform replaces the contents altogether, so water's 0x20 is gone, while a
  // wave deform changes nothing. The extra word after qer_editorimage must be skipped without
  // swallowing the next line, and a surfaceparm inside a stage block has no effect.
  const Case cases[] = {
      {"surfaceparm water", 0x20, 0},
      {"surfaceparm water\nsurfaceparm trans", 0x20000020, 0},
      {"surfaceparm SKY", 1, 0x4},
      {"surfaceparm nonsolid", 0, 0x4000},
      {"surfaceparm water\ndeformVertexes autosprite2", 0x8000000, 0},
      {"deformVertexes wave 100 sin 0 1 0 1", 1, 0},
      {"surfaceparm vynthing", 1, 0},
      {"qer_editorimage foo bar\nsurfaceparm slag", 0x10, 0},
      {"{\nmap textures/x.tga\nsurfaceparm water\n}", 1, 0},
  };
  for (const Case& c : cases) {
    ResetShaders();
    console.Clear();
    ShaderInfo* si = Only(c.body);
    EXPECT_EQ(si->contentsFlags, c.contents) << c.body;
    EXPECT_EQ(si->surfaceFlags, c.surface) << c.body;
    // Also holds for "vynthing", which sets no flag but is accepted without a warning.
    EXPECT_EQ(console.Text().find("Unknown surfaceparm"), std::string::npos) << c.body;
  }
}

TEST_F(Shaders, StageBlockOnlyMarksStages) {
  // The keywords inside the inner braces are valid at shader level, so the zeros below show that
  // the stage was skipped rather than parsed.
  ShaderInfo* si = Only("{\nmap $lightmap\nbrask_surfacelight 500\ncull none\n}");
  EXPECT_EQ(si->hasStages, 1);
  EXPECT_EQ(si->surfacelight, 0);
  EXPECT_EQ(si->cullNone, 0);
}

TEST_F(Shaders, ValuesAndSwitches) {
  ShaderInfo* si = Only(
      "cull none\nbrask_backsplash 10 16\nbrask_surfacelight 2500\nbrask_lightsubdivide 128\n"
      "brask_lightmapsamplesize 8\nbrask_bounce 0.5\ntesssize 64\nbrask_vertexscale 2\nbrask_novertexshadows\n"
      "brask_nofast\npolygonoffset\nbrask_tracelight\nbrask_vlight\nbrask_patchshadows\nbrask_forcesunlight\n"
      "brask_notjunc\nbrask_globaltexture\nbrask_backshader textures/base/back\nlight 1\n"
      "brask_lightrgb 2 4 1\nvyn_editorimage textures/base/ed\nbrask_lightimage textures/base/li.jpg");
  EXPECT_EQ(si->cullNone, 1);
  // The first backsplash number is a percentage: 10 becomes 0.1. The second is taken as it is.
  EXPECT_FLOAT_EQ(si->backsplashScale, 0.1f);
  EXPECT_FLOAT_EQ(si->backsplashRange, 16.0f);
  EXPECT_EQ(si->surfacelight, 2500);
  EXPECT_FLOAT_EQ(si->lightsubdivide, 128.0f);
  EXPECT_EQ(si->lightmapsamplesize, 8);
  EXPECT_FLOAT_EQ(si->bounce, 0.5f);
  EXPECT_FLOAT_EQ(si->tesssize, 64.0f);
  EXPECT_FLOAT_EQ(si->vertexscale, 2.0f);
  EXPECT_EQ(si->vertexshadows, 0);
  EXPECT_EQ(si->novertexshadows, 1);
  // These are plain on/off switches, so the sum reaches 8 only when each one was set to 1.
  EXPECT_EQ(si->nofast + si->polygonoffset + si->tracelight + si->vlight + si->patchshadows + si->forcesunlight +
                si->notjunc + si->globaltexture,
            8);
  EXPECT_STREQ(si->backshader, "textures/base/back");
  // The "light" keyword ignores its value here and selects a fixed flare name.
  EXPECT_STREQ(si->flare, "flareshader");
  // A name without an extension gets ".tga" appended, while the ".jpg" of the light image is kept.
  EXPECT_STREQ(si->editorimage, "textures/base/ed.tga");
  EXPECT_STREQ(si->lightimage, "textures/base/li.jpg");
  // The written colour survives the image loading (no images exist here).
  EXPECT_FLOAT_EQ(si->color[0], 0.5f);
  // The written colour is divided by its largest component: 2 4 1 over 4 gives 0.5, 1 and 0.25.
  EXPECT_FLOAT_EQ(si->color[1], 1.0f);
  EXPECT_FLOAT_EQ(si->color[2], 0.25f);

  ResetShaders();
  // Only "cull none" sets the flag, so another cull mode leaves it at 0. The backsplash values
  // below are the defaults, which also shows that nothing carried over from the record before the
  // reset.
  ShaderInfo* back = Only("cull back\nbrask_vertexshadows");
  EXPECT_EQ(back->cullNone, 0);
  EXPECT_EQ(back->vertexshadows, 1);
  EXPECT_FLOAT_EQ(back->backsplashScale, 0.05f);
  EXPECT_FLOAT_EQ(back->backsplashRange, 24.0f);
}

TEST_F(Shaders, Sun) {
  ShaderInfo* si = Only("brask_sun 1 1 1 100 0 90");
  // The colour is scaled to unit length and then multiplied by the intensity: each part is 1 /
  // sqrt(3), about 0.577, times 100, so about 57.7.
  float expected = 100.0f / std::sqrt(3.0f);
  for (int i = 0; i < 3; i++) EXPECT_NEAR(si->sunColor[i], expected, 1e-3f);
  // The last two numbers are the compass angle and the elevation in degrees. An elevation of 90
  // points straight up, whatever the angle; swapping the two would give a horizontal direction.
  // The tolerance absorbs the cosine of 90 degrees not being exactly zero in floating point.
  EXPECT_NEAR(si->sunDirection[0], 0.0f, 1e-6f);
  EXPECT_NEAR(si->sunDirection[1], 0.0f, 1e-6f);
  EXPECT_NEAR(si->sunDirection[2], 1.0f, 1e-6f);
  // A sun also marks the surface as sky, without any surfaceparm.
  EXPECT_EQ(si->surfaceFlags, SURF_SKY);
}

TEST_F(Shaders, UnknownSurfaceParmWarnsAndParsingGoesOn) {
  ShaderInfo* si = Only("surfaceparm wator\nsurfaceparm lava");
  EXPECT_NE(console.Text().find("Unknown surfaceparm: \"wator\"\n"), std::string::npos) << console.Text();
  // The unknown word left the flags alone, and lava on the following line was still applied,
  // replacing the solid default.
  EXPECT_EQ(si->contentsFlags, 0x8);
}

TEST_F(Shaders, FirstDefinitionWinsAndScriptsAreParsedOnce) {
  // A mod directory with its own list naming the same script again.
  TempDir mod;
  std::filesystem::create_directories(mod.File("scripts"));
  // Script b is named by both lists, and a is named twice in the game's own list. Each must be
  // parsed a single time.
  WriteFile(mod.File("scripts/shaderlist.txt"), "b\nc\n");
  WriteFile(mod.File("scripts/c.shader"), "textures/base/c\n{\n}\n");
  MountDirectory(mod.path());
  settings.verbose = true;
  WriteFile(game.File("scripts/a.shader"), "textures/base/same\n{\nsurfaceparm water\n}\n");
  WriteFile(game.File("scripts/b.shader"),
            "textures/base/same\n{\nsurfaceparm lava\n}\ntextures/base/other\n{\n}\n");
  WriteFile(game.File("scripts/shaderlist.txt"), "a\nb a\n");
  ReadShaderScripts();
  EXPECT_EQ(NumShaderInfos(), 4);  // a once, b, then c from the second list
  // Both definitions of "same" stay in the table, which is why the count is 4: one from a, two
  // from b and one from c. Lookup returns the earlier one, with water's 0x20 instead of lava's
  // 0x8.
  EXPECT_EQ(FindShaderInfo("textures/base/same")->contentsFlags, 0x20);
  EXPECT_EQ(FindShaderInfo("textures/base/same"), ShaderInfoAt(0));
  std::string text = console.Text();
  size_t a = text.find("Entering scripts/a.shader\n");
  size_t b = text.find("Entering scripts/b.shader\n");
  size_t c = text.find("Entering scripts/c.shader\n");
  EXPECT_NE(a, std::string::npos) << text;
  EXPECT_LT(a, b);
  EXPECT_LT(b, c);
  // The search starts just past the first match, so any hit would be a second parse of the same
  // script.
  EXPECT_EQ(text.find("Entering scripts/a.shader", a + 1), std::string::npos);
  EXPECT_NE(text.find("    4 shaderInfo\n"), std::string::npos) << text;
}

TEST_F(Shaders, LookupIgnoresExtensionAndCase) {
  Only("surfaceparm water");
  ShaderInfo* si = FindShaderInfo("TEXTURES/Base/S.tga");
  // A count of 1 proves that the differently spelled name did not add a record of its own.
  EXPECT_EQ(si, ShaderInfoAt(0));
  EXPECT_EQ(NumShaderInfos(), 1);
}

TEST_F(Shaders, NameWithoutScriptGetsDefaultsAndWhiteImage) {
  Load({});
  ShaderInfo* si = FindShaderInfo("textures/base/none");
  EXPECT_STREQ(si->shaderName, "textures/base/none");
  EXPECT_EQ(si->contentsFlags, 1);
  EXPECT_EQ(si->surfaceFlags, 0);
  // These two are assertions rather than expectations because the loop below reads 64 * 64 * 4
  // bytes and must not run on a smaller image.
  ASSERT_EQ(si->imageWidth, 64);
  ASSERT_EQ(si->imageHeight, 64);
  for (int i = 0; i < 64 * 64 * 4; i++) ASSERT_EQ(si->imagePixels[i], 255);
  EXPECT_FLOAT_EQ(si->color[0], 1.0f);
  EXPECT_FLOAT_EQ(si->color[1], 1.0f);
  EXPECT_FLOAT_EQ(si->color[2], 1.0f);
  EXPECT_NE(console.Text().find("WARNING: Couldn't find image for shader \"textures/base/none\"\n"),
            std::string::npos);
  // The first lookup created the record, so a repeated lookup returns the same pointer and the
  // table does not grow.
  EXPECT_EQ(FindShaderInfo("textures/base/none"), si);
  EXPECT_EQ(NumShaderInfos(), 1);
  console.Clear();
  // This particular name is exempt from the missing image warning.
  FindShaderInfo("noshader");
  EXPECT_EQ(console.Text().find("WARNING"), std::string::npos);
}

TEST_F(Shaders, ImagesGiveTheColour) {
  // 2 x 1 editor image: (200, 100, 0) and (100, 50, 0).
  WriteFile(game.File("textures/base/plain.tga"), Tga24(2, 1, {0, 100, 200, 0, 50, 100}));
  ShaderInfo* plain = FindShaderInfo("textures/base/plain");
  EXPECT_EQ(plain->imageWidth, 2);
  // The average over both pixels is (150, 75, 0). Dividing by the largest part, 150, gives the
  // colour (1, 0.5, 0), while averageColor keeps the undivided values.
  EXPECT_FLOAT_EQ(plain->color[0], 1.0f);
  EXPECT_FLOAT_EQ(plain->color[1], 0.5f);
  EXPECT_FLOAT_EQ(plain->color[2], 0.0f);
  EXPECT_FLOAT_EQ(plain->averageColor[0], 150.0f);
  EXPECT_FLOAT_EQ(plain->averageColor[1], 75.0f);

  // A light image decides the colour, the editor image gives the pixels.
  WriteFile(game.File("textures/base/blue.tga"), Tga24(1, 1, {255, 0, 0}));
  // Blue and green are used so that the source of each result can be told apart.
  WriteFile(game.File("textures/base/lit.tga"), Tga24(1, 1, {0, 255, 0}));
  Load({{"lit", "textures/base/lit\n{\nbrask_lightimage textures/base/blue\n}\n"
                "textures/base/rgb\n{\nbrask_lightrgb 1 0 0\nvyn_editorimage textures/base/blue\n}\n"}});
  ShaderInfo* lit = FindShaderInfo("textures/base/lit");
  EXPECT_FLOAT_EQ(lit->color[2], 1.0f);
  EXPECT_FLOAT_EQ(lit->color[1], 0.0f);
  EXPECT_EQ(lit->imagePixels[1], 255);  // green from lit.tga
  ShaderInfo* rgb = FindShaderInfo("textures/base/rgb");
  // The colour written in the script wins over the blue image, but the average and the pixels
  // still come from that image.
  EXPECT_FLOAT_EQ(rgb->color[0], 1.0f);
  EXPECT_FLOAT_EQ(rgb->color[2], 0.0f);
  EXPECT_FLOAT_EQ(rgb->averageColor[2], 255.0f);
  EXPECT_EQ(rgb->imagePixels[2], 255);
}

TEST_F(Shaders, JpegFallbackAndBrokenImages) {
  // No TGA of that name: the ".jpg" is tried. A bad one warns and counts as missing.
  WriteFile(game.File("textures/base/j.jpg"), "not a jpeg at all");
  ShaderInfo* j = FindShaderInfo("textures/base/j");
  // A width of 64 is that of the white replacement image.
  EXPECT_EQ(j->imageWidth, 64);
  std::string text = console.Text();
  EXPECT_NE(text.find("WARNING: textures/base/j.jpg: Not a JPEG file"), std::string::npos) << text;
  EXPECT_NE(text.find("WARNING: Couldn't find image for shader \"textures/base/j\""), std::string::npos);

  // A broken editor image leads to the next candidate; a broken light image
  // does not decide the colour.
  std::string truncated = Tga24(4, 4, {1, 2, 3});
  WriteFile(game.File("textures/base/broken.tga"), truncated);
  // This image carries the shader's own name, so it is the candidate tried after the broken editor
  // image.
  WriteFile(game.File("textures/base/next.tga"), Tga24(1, 1, {0, 0, 255}));
  Load({{"x", "textures/base/next\n{\nvyn_editorimage textures/base/broken.tga\n"
              "brask_lightimage textures/base/broken\n}\n"}});
  console.Clear();
  ShaderInfo* next = FindShaderInfo("textures/base/next");
  text = console.Text();
  EXPECT_NE(text.find("WARNING: textures/base/broken.tga: LoadTGA: textures/base/broken.tga ends before its last "
                      "pixel\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(next->imageWidth, 1);
  // Red comes from next.tga, whose bytes 0, 0, 255 are in blue, green, red order.
  EXPECT_FLOAT_EQ(next->color[0], 1.0f);
  EXPECT_FLOAT_EQ(next->color[1], 0.0f);
}

TEST_F(Shaders, CustomParameters) {
  settings.custinfoparms = true;
  // The first block holds contents flags and the second surface flags. Values are hexadecimal with
  // or without a 0x prefix, so 80000000 is the top bit.
  WriteFile(game.File("scripts/custinfoparms.txt"),
            "// custom\n{\ncustom_wet 0x400\n}\n{\ncustom_soft 80000000\ncustom_two 0X3\n}\n");
  ShaderInfo* si = Only("surfaceparm custom_wet\nsurfaceparm CUSTOM_SOFT\nsurfaceparm custom_two");
  ASSERT_EQ(NumCustomSurfaceParms(), 3);
  EXPECT_EQ(si->contentsFlags, 0x401);  // custom rows never clear solid
  // Both surface rows are combined: 0x80000000 and 3. The cast is needed because the field is a
  // signed int, in which the top bit is the sign.
  EXPECT_EQ(si->surfaceFlags, static_cast<int>(0x80000003u));

  struct Case {
    const char* file;
    const char* warning;
  };
  // Each file lacks the closing brace of one block. In the second, the empty contents block is
  // complete, so the complaint has to be about the surface block.
  const Case cases[] = {
      {"{\ncustom_wet 0x400\n", "WARNING: Couldn't find valid custom contentsflag section\n"},
      {"{\n}\n{\ncustom_soft 8\n", "WARNING: Couldn't find valid custom surfaceflag section\n"},
  };
  for (const Case& c : cases) {
    ResetShaders();
    WriteFile(game.File("scripts/custinfoparms.txt"), c.file);
    console.Clear();
    Only("surfaceparm custom_wet");
    EXPECT_NE(console.Text().find(c.warning), std::string::npos) << console.Text();
  }

  // Without the switch the file is not read.
  ResetShaders();
  settings.custinfoparms = false;
  console.Clear();
  // The file from the last case is still on disk, yet its name is now unknown.
  Only("surfaceparm custom_wet");
  EXPECT_NE(console.Text().find("Unknown surfaceparm: \"custom_wet\""), std::string::npos);
}

TEST_F(Shaders, Errors) {
  std::string longName(64, 'n');
  // 60 characters would fit, but the added ".tga" makes 64, one over the limit of 63. The check
  // must therefore count the name with its extension.
  std::string longImage(60, 'i');
  struct Case {
    std::string script;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"textures/base/a\nsurfaceparm water\n", "MatchToken( \"{\" ) failed at line 2 in file scripts/e.shader"},
      {"textures/base/a\n{\nsurfaceparm\n}\n", "Line 3 is incomplete\n"},
      {"textures/base/a\n{\nbrask_sun 1 1 1 100 0\n}\n", "Line 3 is incomplete\n"},
      {longName + "\n{\n}\n", "Shader name \"" + longName + "\" is longer than 63 characters"},
      {"textures/base/a\n{\nvyn_editorimage " + longImage + "\n}\n",
       "Shader textures/base/a: vyn_editorimage \"" + longImage + ".tga\" is longer than 63 characters"},
      {"textures/base/a\n{\nbrask_flare " + longName + "\n}\n",
       "Shader textures/base/a: brask_flare \"" + longName + "\" is longer than 63 characters"},
      {"textures/base/a\n{\ntesssize 1e999\n}\n", "Shader textures/base/a: \"1e999\" is not a finite number"},
      {"textures/base/a\n{\nbrask_lightrgb 1 nan 1\n}\n", "Shader textures/base/a: \"nan\" is not a finite number"},
      {"textures/base/a\n{\nbrask_vertexscale 1e39\n}\n", "Shader textures/base/a: \"1e39\" is not a finite number"},
  };
  for (const Case& c : cases) {
    ResetShaders();
    try {
      Load({{"e", c.script}});
      ADD_FAILURE() << c.script;
    } catch (const FatalError& e) {
      EXPECT_EQ(e.what(), c.message);
    }
  }
  // A longer looked-up name is cut to 63 characters, as before.
  ResetShaders();
  ShaderInfo* si = FindShaderInfo((longName + "xyz").c_str());
  EXPECT_EQ(std::strlen(si->shaderName), 63u);
}

TEST_F(Shaders, TableLimits) {
  std::string many;
  // The loop runs up to and including the limit, so there is one definition too many; the two
  // lists below are built the same way.
  for (int i = 0; i <= MAX_SURFACE_INFO; i++) many += "s" + std::to_string(i) + " { }\n";
  try {
    Load({{"many", many}});
    ADD_FAILURE();
  } catch (const FatalError& e) {
    EXPECT_STREQ(e.what(), "MAX_SURFACE_INFO");
  }
  ResetShaders();
  std::string list;
  // None of these scripts exist on disk; the number of names alone must trigger the error.
  for (int i = 0; i <= MAX_SHADER_FILES; i++) list += "script" + std::to_string(i) + "\n";
  WriteFile(game.File("scripts/shaderlist.txt"), list);
  try {
    ReadShaderScripts();
    ADD_FAILURE();
  } catch (const FatalError& e) {
    EXPECT_STREQ(e.what(), "MAX_SHADER_FILES");
  }
  ResetShaders();
  settings.custinfoparms = true;
  std::string custom = "{\n";
  for (int i = 0; i <= MAX_CUST_SURFACEPARMS; i++) custom += "c" + std::to_string(i) + " 1\n";
  WriteFile(game.File("scripts/custinfoparms.txt"), custom + "}\n{\n}\n");
  try {
    Only("surfaceparm c1");
    ADD_FAILURE();
  } catch (const FatalError& e) {
    EXPECT_STREQ(e.what(), "MAX_CUST_SURFACEPARMS");
  }
}

// The hashed lookup must return what a scan of the table in order returns.
TEST_F(Shaders, HashLookupMatchesTableScan) {
  // 300 definitions share 200 numbers, so 0 to 99 occur twice, often in different case: number 0
  // ends in "A" first and in "a" at i = 200. The surfacelight value is the position in the table
  // and so tells the two apart.
  std::string script;
  for (int i = 0; i < 300; i++) {
    script += "textures/t" + std::to_string(i % 200) + (i % 3 ? "a" : "A") + "\n{\nbrask_surfacelight " +
              std::to_string(i) + "\n}\n";
  }
  Load({{"h", script}});
  ASSERT_EQ(NumShaderInfos(), 300);
  for (int i = 0; i < 220; i++) {
    std::string name = "TEXTURES/T" + std::to_string(i) + "a.jpg";
    std::string bare = "TEXTURES/T" + std::to_string(i) + "a";
    ShaderInfo* scanned = nullptr;
    // The scan has to come before the lookup, because looking up a missing name adds it to the
    // table.
    for (int k = 0; k < NumShaderInfos() && !scanned; k++)
      if (CompareNoCase(ShaderInfoAt(k)->shaderName, bare.c_str()) == 0) scanned = ShaderInfoAt(k);
    ShaderInfo* found = FindShaderInfo(name.c_str());
    if (scanned) {
      EXPECT_EQ(found, scanned) << name;
      EXPECT_EQ(found->surfacelight, i) << name;
    } else {
      // Numbers 200 to 219 were never defined, so each lookup appends a new record at the end.
      EXPECT_EQ(found, ShaderInfoAt(NumShaderInfos() - 1)) << name;
    }
  }
}

TEST_F(Shaders, WorkerThreadsFindAndCreateTheSameRecords) {
  WriteFile(game.File("textures/base/img.tga"), Tga24(1, 1, {9, 8, 7}));
  Load({{"w", "textures/base/known\n{\nvyn_editorimage textures/base/img\n}\n"}});
  constexpr int kThreads = 8;
  constexpr int kNames = 64;
  // One row per thread and one slot per name, so the threads never write to the same element and
  // the test needs no lock of its own.
  std::vector<std::vector<ShaderInfo*>> seen(kThreads, std::vector<ShaderInfo*>(kNames + 1));
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([t, &seen] {
      for (int n = 0; n < kNames; n++) {
        // Each thread visits all 64 names from a different start: thread 1 begins at 7 and ends at
        // 6. Creation and lookup of a name therefore overlap between threads in varying order.
        int k = (n + t * 7) % kNames;
        seen[t][k] = FindShaderInfo(("textures/new/" + std::to_string(k)).c_str());
      }
      seen[t][kNames] = FindShaderInfo("textures/base/known");
    });
  }
  for (std::thread& thread : threads) thread.join();
  // 64 created names plus the one from the script; a larger count would mean that two threads each
  // created a record for one name.
  EXPECT_EQ(NumShaderInfos(), kNames + 1);
  // Compares pointers, so every thread must have received the very same records.
  for (int t = 1; t < kThreads; t++) EXPECT_EQ(seen[t], seen[0]);
  ShaderInfo* known = seen[0][kNames];
  EXPECT_EQ(known->imageWidth, 1);
  // Pixels are stored with red first, and red is the last of the file's bytes 9, 8, 7.
  EXPECT_EQ(known->imagePixels[0], 7);
  for (int k = 0; k < kNames; k++) {
    EXPECT_EQ(seen[0][k]->imageWidth, 64);
    EXPECT_EQ(std::string(seen[0][k]->shaderName), "textures/new/" + std::to_string(k));
  }
}

}  // namespace
