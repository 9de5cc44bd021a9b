// Feeds arbitrary text to the shader script parser as one script of a game
// directory, then looks up a few names: a bad script must end in an error,
// never a crash.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "formats/shaders.h"
#include "formats/tokenizer.h"
#include "formats/vfs.h"
#include "fuzz_support.h"
#include "base/output.h"
#include "base/settings.h"

namespace {

void Write(const std::string& path, const uint8_t* data, size_t size) {
  FILE* file = std::fopen(path.c_str(), "wb");
  if (!file) std::abort();
  if (size) std::fwrite(data, 1, size, file);
  std::fclose(file);
}

// A private game directory with a shader list naming one script.
const std::string& GameDirectory() {
  static std::string dir = [] {
    char pattern[] = "/tmp/fuzz_shaders_XXXXXX";
    if (!mkdtemp(pattern)) std::abort();
    std::string path = pattern;
    std::string scripts = path + "/scripts";
    if (mkdir(scripts.c_str(), 0700) != 0) std::abort();
    const char list[] = "fuzz\n";
    Write(scripts + "/shaderlist.txt", reinterpret_cast<const uint8_t*>(list), sizeof(list) - 1);
    return path;
  }();
  return dir;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  PrepareFuzzInput();
  const std::string& dir = GameDirectory();
  // The first byte chooses whether the input is also the custom parameter file.
  bool custom = size > 0 && (data[0] & 1);
  Write(dir + "/scripts/fuzz.shader", data, size);
  if (custom)
    Write(dir + "/scripts/custinfoparms.txt", data, size);
  else
    unlink((dir + "/scripts/custinfoparms.txt").c_str());
  ResetShaders();
  ResetTokenizer();
  ResetVfs();
  ResetSettings();
  settings.custinfoparms = custom;
  MountDirectory(dir);
  try {
    ReadShaderScripts();
    for (int i = 0; i < NumShaderInfos() && i < 4; i++) FindShaderInfo(ShaderInfoAt(i)->shaderName);
    FindShaderInfo("textures/fuzz/none.tga");
  } catch (const FatalError&) {
  }
  // Leave nothing allocated, so the leak check only runs when something leaked.
  ResetShaders();
  ResetTokenizer();
  ResetVfs();
  ResetOutput();  // the feedback document keeps every message
  return 0;
}
