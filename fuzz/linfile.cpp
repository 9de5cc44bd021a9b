// Feeds arbitrary bytes to the leak line reader. A bad file must end in an
// error; the points of a file that is read must be finite and in range, and
// drawing them as the overview's leak line over a small level must not fault.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/output.h"
#include "formats/bspfile.h"
#include "formats/linfile.h"
#include "fuzz_support.h"
#include "shell/overview.h"

namespace {

// One floor of 256 x 256 units as the world model's only surface.
void InstallFloor() {
  ResetBspFile();
  AllocDrawVerts(4);
  const float corners[4][2] = {{0, 0}, {256, 0}, {256, 256}, {0, 256}};
  for (int i = 0; i < 4; i++) {
    std::memset(&bsp.drawVerts[i], 0, sizeof(DrawVert));
    bsp.drawVerts[i].position[0] = corners[i][0];
    bsp.drawVerts[i].position[1] = corners[i][1];
    bsp.drawVerts[i].normal[2] = 1.0f;
  }
  AllocDrawSurfaces(1);
  BspDrawSurface& s = bsp.drawSurfaces[0];
  std::memset(&s, 0, sizeof(s));
  s.kind = KIND_PLANAR;
  s.vertCount = 4;
  s.indexCount = 6;
  s.lmIndex = -1;
  const int32_t indexes[6] = {0, 1, 2, 0, 2, 3};
  std::memcpy(bsp.drawIndexes, indexes, sizeof(indexes));
  bsp.numDrawIndexes = 6;
  bsp.numModels = 1;
  std::memset(&bsp.models[0], 0, sizeof(BspModel));
  bsp.models[0].surfaceCount = 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  PrepareFuzzInput();
  static const bool floorReady = [] {
    InstallFloor();
    return true;
  }();
  (void)floorReady;
  std::vector<Vec3> points;
  try {
    points = ParseLeakLine(reinterpret_cast<const char*>(data), size, "fuzz.lin");
  } catch (const FatalError&) {
    ResetOutput();
    return 0;
  }
  for (const Vec3& p : points)
    for (int i = 0; i < 3; i++)
      if (!std::isfinite(p[i]) || std::fabs(p[i]) > MAX_LEAK_COORD) std::abort();
  try {
    OverviewFrame frame;
    OverviewStats stats;
    RgbImage image = DrawOverview(64, points, &frame, &stats);
    if (std::max(image.width, image.height) != 64 || image.width < 1 || image.height < 1) std::abort();
  } catch (const FatalError&) {
    std::abort();  // past the reader nothing may fail
  }
  ResetOutput();
  return 0;
}
