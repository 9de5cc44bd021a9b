// Feeds the volume lighter a portal file and a small level made from the
// input: the first bytes place up to four quads and a light in a level of two
// clusters, the rest is the portal file. A bad portal file must end in an
// error; once it is read, facets, areas, casting and storing must not fail.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "../tests/vlight/vlight_fixture.h"
#include "base/output.h"
#include "base/settings.h"
#include "formats/bspfile.h"
#include "formats/shaders.h"
#include "fuzz_support.h"
#include "vlight/facets.h"
#include "vlight/finish.h"
#include "vlight/levelcheck.h"
#include "vlight/lightportals.h"
#include "vlight/vlight.h"
#include "vlight/vlightdata.h"

namespace {

struct Bytes {
  const uint8_t* data;
  size_t size;
  size_t at = 0;
  int Next() { return at < size ? data[at++] : 0; }
  float Coordinate() { return static_cast<float>(static_cast<int8_t>(Next())); }
};

void Reset() {
  ResetVLight();
  ResetBspFile();
  ResetShaders();
  ResetOutput();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  PrepareFuzzInput();
  settings.threads = 1;
  Bytes bytes{data, size};
  const int quadCount = bytes.Next() % 5;
  std::vector<vlightfixture::Quad> quads(static_cast<size_t>(quadCount));
  for (vlightfixture::Quad& q : quads)
    for (Vec3& corner : q.corners)
      for (int a = 0; a < 3; a++) corner[a] = bytes.Coordinate();
  LightSource light;
  for (int a = 0; a < 3; a++) light.origin[a] = 2.0f * bytes.Coordinate();
  const int kind = bytes.Next();
  light.photons = static_cast<float>(1 + bytes.Next()) * 20000.0f;
  light.colour = Vec3(1, 1, 1);
  light.distanceFalloff = kind % 3;
  if ((kind / 3) % 2) {
    light.kind = VL_SPOT_LIGHT;
    light.normal = Vec3(0, 0, -1);
    light.radiusByDistance = 0.5f;
  }
  const int radiosity = (kind / 6) % 2;

  Reset();
  vlightfixture::BuildLevel(quads);
  try {
    LoadLightPortalText(reinterpret_cast<const char*>(data + bytes.at), size - bytes.at);
  } catch (const FatalError&) {
    Reset();
    return 0;
  }
  // Past the reader nothing may fail: an error here is a fault.
  try {
    CheckLevelForVolumeLight();
    AllocateTexelTables();
    BuildFacets();
    ComputeTexelAreas();
    vlight.settings.radiosity = radiosity;
    vlight.lights.push_back(std::make_unique<LightSource>(light));
    CastAllLights();
  } catch (const FatalError&) {
    std::abort();
  }
  Reset();
  return 0;
}
