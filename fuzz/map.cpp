// Feeds arbitrary text to the map parser (entities, both brush formats,
// patches) and compiles what it reads into the level tables, with the switches
// taken from the first byte. A bad map must end in an error, never a crash or
// a hang.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>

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
#include "compile/terrain.h"
#include "compile/tree.h"
#include "formats/bspfile.h"
#include "formats/entities.h"
#include "formats/shaders.h"
#include "formats/tokenizer.h"
#include "formats/vfs.h"
#include "base/output.h"
#include "base/settings.h"

namespace {

void Discard(const char*, size_t) {}

// A small game directory whose shaders carry the content bits the parser
// tests, so those paths are reached too.
std::string outputDir;

void MountShaders() {
  char pattern[] = "/tmp/halvo-fuzz-map-XXXXXX";
  const char* dir = mkdtemp(pattern);
  if (!dir) return;
  outputDir = dir;
  std::string scripts = std::string(dir) + "/scripts";
  std::error_code error;
  std::filesystem::create_directories(scripts, error);
  FILE* list = fopen((scripts + "/shaderlist.txt").c_str(), "wb");
  if (list) {
    fputs("fuzz\n", list);
    fclose(list);
  }
  FILE* f = fopen((scripts + "/fuzz.shader").c_str(), "wb");
  if (f) {
    const char* parms[] = {"water", "origin", "areaportal", "detail", "structural", "trans", "playerclip", "lava"};
    for (const char* parm : parms) fprintf(f, "textures/%s\n{\nsurfaceparm %s\n}\n", parm, parm);
    fputs("textures/mixed\n{\nsurfaceparm detail\nsurfaceparm structural\n}\n", f);
    fputs("textures/tess\n{\ntesssize 32\n}\ntextures/tiny\n{\ntesssize 0.25\n}\n", f);
    fputs("textures/fog\n{\nsurfaceparm fog\nsurfaceparm trans\n}\ntextures/nodraw\n{\nsurfaceparm nodraw\n}\n", f);
    fputs("textures/lamp\n{\nbrask_flare flares/lamp\nlightmapsamplesize 100000\n}\n", f);
    fputs("textures/point\n{\nsurfaceparm pointlight\n}\ntextures/nolm\n{\nsurfaceparm nolightmap\n}\n", f);
    fclose(f);
  }
  MountDirectory(dir);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = [] {
    SetFatalHandler(ThrowOnFatal);
    SetConsoleSink(Discard);
    MountShaders();
    ReadShaderScripts();
    return true;
  }();
  (void)ready;
  if (size == 0) return 0;
  unsigned flags = data[0];
  settings.nodetail = flags & 1;
  settings.nowater = flags & 2;
  settings.fulldetail = flags & 4;
  settings.nocurves = flags & 8;
  settings.verbose = flags & 16;
  settings.nofog = flags & 32;
  settings.nosubdivide = flags & 64;
  settings.flares = flags & 128;
  settings.leaktest = false;
  settings.sourcePath = outputDir + "/fuzz";

  // An exact-size copy, so a read past the end is caught.
  size_t length = size - 1;
  char* buffer = static_cast<char*>(std::malloc(length ? length : 1));
  std::memcpy(buffer, data + 1, length);
  try {
    LoadMapText(buffer, static_cast<int>(length));
    SetModelNumbers();
    SetLightStyles();
    ProcessModels();
    // The whole level file, in memory.
    EmitPlanes();
    WriteEntityLump();
    BuildBspImage();
  } catch (const FatalError&) {
  }
  std::free(buffer);

  ResetCompileState();
  ResetTokenizer();
  ResetOutput();
  // Unknown names add shader records; start over before the table fills.
  if (NumShaderInfos() > 3000) {
    ResetShaders();
    ReadShaderScripts();
  }
  return 0;
}
