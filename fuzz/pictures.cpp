// Feeds arbitrary bytes to the level reader and draws what it accepts: the
// overview of its world model (with a leak line made of its first draw
// vertices) and its lightmap pages. Whatever an accepted level holds, drawing
// must neither fail nor fault, and the pictures must have their sizes.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "base/output.h"
#include "formats/bspfile.h"
#include "formats/entities.h"
#include "formats/png.h"
#include "fuzz_support.h"
#include "shell/lightmapsheet.h"
#include "shell/overview.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  PrepareFuzzInput();
  try {
    LoadBspImage("fuzz.bsp", data, size);
    EmptyEntityList();
    ParseEntityLump();
  } catch (const FatalError&) {
    ResetOutput();
    return 0;
  }
  try {
    if (CheckOverview() == OVERVIEW_OK) {
      // Finite points only, as the leak line reader gives.
      std::vector<Vec3> leak;
      for (int i = 0; i < std::min(bsp.numDrawVerts, 3); i++) {
        const float* p = bsp.drawVerts[i].position;
        if (std::isfinite(p[0]) && std::isfinite(p[1]) && std::isfinite(p[2]) && std::fabs(p[0]) < 1e6f &&
            std::fabs(p[1]) < 1e6f && std::fabs(p[2]) < 1e6f)
          leak.push_back(Vec3(p[0], p[1], p[2]));
      }
      OverviewFrame frame;
      OverviewStats stats;
      RgbImage overview = DrawOverview(48, leak, &frame, &stats);
      if (std::max(overview.width, overview.height) != 48 || std::min(overview.width, overview.height) < 1)
        std::abort();
      if (EncodePng(overview, "fuzz.png").size() < 8) std::abort();
    }
    const int pages = LumpLightmapPages();
    if (pages >= 1 && pages <= 4) {
      const LightmapSheetLayout layout = SheetLayoutFor(pages);
      RgbImage sheet = DrawLightmapSheet();
      if (sheet.width != layout.width || sheet.height != layout.height) std::abort();
      RgbImage last = DrawLightmapPage(pages - 1);
      if (last.width != 256 || last.height != 256) std::abort();
    }
  } catch (const FatalError&) {
    std::abort();
  }
  ResetOutput();
  return 0;
}
