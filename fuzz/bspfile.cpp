// Feeds arbitrary bytes to the level reader as a whole file, in memory and
// from a file, which must agree. A bad file must end in an error; a file
// that is accepted must save back with every lump's bytes unchanged, and its
// entity text must parse or be refused cleanly. A small accepted file then
// goes through the whole lighting run in memory, which must end in a level
// or a clean error.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "formats/bspfile.h"
#include "formats/entities.h"
#include "formats/tokenizer.h"
#include "fuzz_support.h"
#include "base/output.h"
#include "base/settings.h"
#include "formats/shaders.h"
#include "light/light.h"
#include "light/lightsettings.h"

namespace {

int32_t Word(const uint8_t* data, int at) {
  int32_t w;
  std::memcpy(&w, data + at, 4);
  return w;
}

// Inputs above this size are only read back: lighting them takes too long for a fuzz run.
constexpr size_t MAX_LIT_INPUT = 32768;

void LightInMemory() {
  ResetLightRun();
  ResetShaders();
  settings.threads = 1;
  settings.samplesize = 16;
  // A world key may still ask for a finer grid; the run refuses what is too fine.
  lightSettings.nogrid = !SmallGrid(4096);
  try {
    LightLevel();
    BuildBspImage();
  } catch (const FatalError&) {
  }
  ResetLightRun();
  ResetShaders();
  ResetEntities();
}

// The bytes of each lump in one image equal those in the other.
void CheckSameLumps(const uint8_t* a, const uint8_t* b) {
  for (int lump = 0; lump < BSP_LUMP_COUNT; lump++) {
    int32_t lengthA = Word(a, 12 + 8 * lump), lengthB = Word(b, 12 + 8 * lump);
    if (lengthA != lengthB) std::abort();
    if (lengthA && std::memcmp(a + Word(a, 8 + 8 * lump), b + Word(b, 8 + 8 * lump), size_t(lengthA)) != 0)
      std::abort();
  }
}
// The level read from a file holding the input: the tables' image, or the
// error. The file reader makes the same checks with reads of its own.
struct FileOutcome {
  bool failed = false;
  std::string error;
  std::vector<uint8_t> image;
};

FileOutcome ReadThroughFile(const std::string& path, const uint8_t* data, size_t size) {
  FILE* file = std::fopen(path.c_str(), "wb");
  if (!file) std::abort();
  if (size && std::fwrite(data, 1, size, file) != size) std::abort();
  std::fclose(file);
  FileOutcome outcome;
  try {
    ReadBspFile(path);
    outcome.image = BuildBspImage();
  } catch (const FatalError& e) {
    outcome.failed = true;
    outcome.error = e.what();
  }
  std::remove(path.c_str());
  return outcome;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  PrepareFuzzInput();
  static const std::string path = "/tmp/brask-fuzz-bspfile-" + std::to_string(getpid()) + ".bsp";
  const FileOutcome fromFile = ReadThroughFile(path, data, size);
  try {
    LoadBspImage(path, data, size);
  } catch (const FatalError& e) {
    // Both readers refuse a bad file, with the same message.
    if (!fromFile.failed || fromFile.error != e.what()) std::abort();
    ResetOutput();
    return 0;
  }
  if (fromFile.failed || BuildBspImage() != fromFile.image) std::abort();
  std::vector<uint8_t> saved = BuildBspImage();
  CheckSameLumps(data, saved.data());
  LoadBspImage("saved.bsp", saved.data(), saved.size());
  if (BuildBspImage() != saved) std::abort();
  try {
    EmptyEntityList();
    PrintBspLumpTable();
    WriteEntityLump();
  } catch (const FatalError&) {
  }
  ResetTokenizer();
  if (size <= MAX_LIT_INPUT) LightInMemory();
  ResetOutput();
  return 0;
}
