// Feeds arbitrary text to the map parser (entities, both brush formats,
// patches), with the parse switches taken from the first byte, then turns the
// patches of a map that loads into draw surfaces with lightmaps. A bad map must
// end in an error, never a crash, a hang or a leak.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>

#include "compile/brushes.h"
#include "compile/lightmaps.h"
#include "compile/map.h"
#include "compile/patches.h"
#include "compile/surfaces.h"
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
void MountShaders() {
  char pattern[] = "/tmp/halvo-fuzz-map-XXXXXX";
  const char* dir = mkdtemp(pattern);
  if (!dir) return;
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
    fclose(f);
  }
  MountDirectory(dir);
}

void FreePrimitives() {
  for (int i = 0; i < MAX_MAP_ENTITIES; i++) {
    Entity& e = entityTable.entities[i];
    FreeBrushList(e.brushes);
    e.brushes = nullptr;
    FreePatchList(e.patches);
    e.patches = nullptr;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = [] {
    SetFatalHandler(ThrowOnFatal);
    SetConsoleSink(Discard);
    MountShaders();
    ReadShaderScripts();
    ResetSurfaces();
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
  settings.nopatchfix = flags & 32;

  // An exact-size copy, so a read past the end is caught.
  size_t length = size - 1;
  char* buffer = static_cast<char*>(std::malloc(length ? length : 1));
  std::memcpy(buffer, data + 1, length);
  try {
    LoadMapText(buffer, static_cast<int>(length));
    for (int i = 0; i < entityTable.num_entities; i++) {
      Entity* entity = &entityTable.entities[i];
      entity->firstDrawSurface = NumMapDrawSurfs();
      PatchMapDrawSurfs(entity);
      AllocateLightmaps(entity);
    }
  } catch (const FatalError&) {
  }
  std::free(buffer);
  surfaceState.surfaces.clear();  // keeps the reserved storage
  ResetLightmaps();

  FreePrimitives();
  ResetTokenizer();
  ResetEntities();
  ResetMap();
  ResetOutput();
  // Unknown names add shader records; start over before the table fills.
  if (NumShaderInfos() > 3000) {
    ResetShaders();
    ReadShaderScripts();
  }
  return 0;
}
