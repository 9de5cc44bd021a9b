// Feeds arbitrary bytes to the lighting run with radiosity bounces: a level
// the reader accepts is lit in memory with one or two bounces (the last byte
// chooses them and -bouncegrid), which must end in a level or a clean error.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/output.h"
#include "base/settings.h"
#include "formats/bspfile.h"
#include "formats/entities.h"
#include "formats/shaders.h"
#include "fuzz_support.h"
#include "light/light.h"
#include "light/lightsettings.h"

namespace {

// Bounces take long on big levels; larger inputs are skipped.
constexpr size_t MAX_BOUNCED_INPUT = 32768;

// The bounce passes save the level before each bounce: into a directory of its own.
const std::string& ScratchLevel() {
  static const std::string path = [] {
    char pattern[] = "/tmp/halvo-fuzz-bounce-XXXXXX";
    if (!mkdtemp(pattern)) std::abort();
    return std::string(pattern) + "/fuzz.bsp";
  }();
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  PrepareFuzzInput();
  if (size == 0 || size > MAX_BOUNCED_INPUT) return 0;
  try {
    LoadBspImage("fuzz.bsp", data, size);
  } catch (const FatalError&) {
    ResetOutput();
    return 0;
  }
  ResetLightRun();
  ResetShaders();
  settings.threads = 1;
  settings.samplesize = 16;
  settings.sourcePath = ScratchLevel();
  lightSettings.bounceCount = 1 + (data[size - 1] & 1);
  lightSettings.bounceGrid = (data[size - 1] & 2) != 0;
  lightSettings.nogrid = !SmallGrid(4096);
  try {
    LightLevel();
    BuildBspImage();
  } catch (const FatalError&) {
  }
  ResetLightRun();
  ResetShaders();
  ResetEntities();
  ResetOutput();
  return 0;
}
