// Shared fixture of the map tests: a temporary game directory with a few
// shaders, map text builders, and loading with clean module state.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "common/mathlib.h"
#include "common/windings.h"
#include "compile/brushes.h"
#include "compile/compile.h"
#include "compile/emission.h"
#include "compile/filter.h"
#include "compile/lightmaps.h"
#include "compile/map.h"
#include "compile/patches.h"
#include "compile/portalfile.h"
#include "compile/portals.h"
#include "compile/surfaces.h"
#include "compile/tree.h"
#include "formats/bspfile.h"
#include "formats/entities.h"
#include "formats/shaders.h"
#include "formats/tokenizer.h"
#include "formats/vfs.h"
#include "base/output.h"
#include "base/settings.h"
#include "test_support.h"

// Gives a test a game directory of its own with one shader script, and clean module state before
// and after it. A test puts together brush text with the static builders, wraps it with World and
// hands it to Load, which writes the text to test.map and runs the map loader on it. The results
// are in globals such as entityTable, where the accessors and CompileLoaded, both meant for use
// after a load, pick them up.
class MapFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetAll();
    WriteFile(dir.File("scripts/shaderlist.txt"), "test\n");
    WriteFile(dir.File("scripts/test.shader"),
              "textures/test/structural\n{\nsurfaceparm structural\nsurfaceparm detail\n}\n"
              "textures/test/water\n{\nsurfaceparm water\n}\n"
              "textures/test/origin\n{\nsurfaceparm origin\n}\n"
              "textures/test/clip\n{\nsurfaceparm playerclip\n}\n"
              "textures/test/areaportal\n{\nsurfaceparm areaportal\n}\n"
              "textures/test/glass\n{\nsurfaceparm trans\n}\n");
    // The scripts have to be on disk and mounted before ReadShaderScripts looks for them. ResetAll
    // comes first because it clears the file system and shader state set up here.
    MountDirectory(dir.path());
    ReadShaderScripts();
  }
  void TearDown() override { ResetAll(); }

  static void ResetAll() {
    ResetCompileState();
    ResetShaders();
    ResetVfs();
    ResetSettings();
    ResetOutput();
  }

  // Three points of the plane, ordered so the side faces along the normal.
  static std::string Points(const Vec3& normal, float dist) {
    WindingPtr w = BaseWindingForPlane(normal, dist);
    std::string s;
    // Nine significant digits are enough to give back the same float when the text is parsed, so
    // the points survive the trip through the file unchanged.
    for (int i = 0; i < 3; i++) s += FormatString("( %.9g %.9g %.9g ) ", w->p[i][0], w->p[i][1], w->p[i][2]);
    return s;
  }
  static std::string OldSide(const Vec3& normal, float dist, const std::string& rest = "test/wall 0 0 0 0.5 0.5") {
    return Points(normal, dist) + rest + "\n";
  }
  static std::string OldBox(const Vec3& lo, const Vec3& hi, const std::string& rest = "test/wall 0 0 0 0.5 0.5") {
    std::string s = "{\n";
    for (int axis = 0; axis < 3; axis++) {
      Vec3 n;
      n[axis] = -1;
      // Distances run along the outward normal, so the low side negates lo: with lo[0] = 8 the
      // plane is -x = -8 and the brush keeps x >= 8.
      s += OldSide(n, -lo[axis], rest);
      n[axis] = 1;
      s += OldSide(n, hi[axis], rest);
    }
    return s + "}\n";
  }
  static std::string NewBox(const Vec3& lo, const Vec3& hi, const std::string& texture = "test/wall") {
    std::string s = "{\nbrushDef\n{\n";
    for (int axis = 0; axis < 3; axis++) {
      for (int sign = -1; sign <= 1; sign += 2) {
        Vec3 n;
        n[axis] = static_cast<float>(sign);
        s += Points(n, sign < 0 ? -lo[axis] : hi[axis]) + "( ( 0.5 0 8 ) ( 0 0.25 16 ) ) " + texture + "\n";
      }
    }
    return s + "}\n}\n";
  }
  static std::string World(const std::string& primitives, const std::string& keys = "") {
    return "{\n\"classname\" \"worldspawn\"\n" + keys + primitives + "}\n";
  }

  void Load(const std::string& text) {
    WriteFile(dir.File("test.map"), text);
    LoadMapFile(dir.File("test.map"));
  }
  // A load that succeeds gives "no error", so a test that compares messages fails with readable
  // text when the expected error doesn't come.
  std::string LoadError(const std::string& text) {
    try {
      Load(text);
    } catch (const FatalError& e) {
      return e.what();
    }
    return "no error";
  }

  // Compiles the loaded map into the level tables, as the compile run does
  // after loading; the portal file goes into the test directory.
  void CompileLoaded() {
    settings.sourcePath = dir.File("test");
    SetModelNumbers();
    SetLightStyles();
    ProcessModels();
  }

  static Entity& EntityAt(int i) { return entityTable.entities[i]; }
  static Brush* WorldBrushes() { return entityTable.entities[0].brushes; }

  // gtest makes a new fixture object for each test, so the directory exists before SetUp and
  // outlives TearDown.
  TempDir dir{true};
};
