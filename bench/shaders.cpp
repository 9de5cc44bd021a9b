// Reading the shader scripts of a large game directory (100 scripts of 40
// shaders each, as many as the 4096-record shader table comfortably holds),
// and looking every one of them up by name.
#include <benchmark/benchmark.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "formats/shaders.h"
#include "formats/tokenizer.h"
#include "formats/vfs.h"
#include "base/output.h"
#include "base/settings.h"

namespace {

// Writes generated scripts to a temporary directory on first use, then times parsing them and
// finding their records. Prepare must come before ReadShaderScripts, since it clears the global
// state and mounts that directory. ShaderName supplies both the names written and the names looked
// up, so the two sides stay in step.
constexpr int kScripts = 100;
constexpr int kShadersPerScript = 40;

void Discard(const char*, size_t) {}

void WriteText(const std::string& path, const std::string& text) {
  FILE* file = std::fopen(path.c_str(), "wb");
  if (!file) std::abort();
  std::fwrite(text.data(), 1, text.size(), file);
  std::fclose(file);
}

std::string ShaderName(int script, int shader) {
  return "textures/set" + std::to_string(script) + "/shader_" + std::to_string(shader);
}

// A game directory written once per process, removed at exit.
struct GameDirectory {
  std::string path;
  GameDirectory() {
    // A writable array, because mkdtemp replaces the X's in place.
    char pattern[] = "/tmp/bench_shaders_XXXXXX";
    if (!mkdtemp(pattern)) std::abort();
    path = pattern;
    std::filesystem::create_directories(path + "/scripts");
    std::string list;
    for (int s = 0; s < kScripts; s++) {
      std::string name = "set" + std::to_string(s);
      // The list holds bare names, one to a line; the files themselves add ".shader".
      list += name + "\n";
      std::string text = "// generated\n";
      for (int i = 0; i < kShadersPerScript; i++) {
        text += ShaderName(s, i) + "\n{\n\tvyn_editorimage textures/set/editor_" + std::to_string(i) + "\n";
        // Every third shader, from 0, gets "water": 14 of the 40 in a script.
        text += "\tsurfaceparm " + std::string(i % 3 ? "nolightmap" : "water") + "\n\tsurfaceparm trans\n";
        text += "\tbrask_surfacelight " + std::to_string(100 * i) + "\n\tbrask_lightrgb 1 0.5 0.25\n";
        text += "\tcull none\n\tqer_trans 0.5\n\t{\n\t\tmap textures/set/stage.tga\n\t\tblendFunc add\n\t}\n}\n";
      }
      WriteText(path + "/scripts/" + name + ".shader", text);
    }
    WriteText(path + "/scripts/shaderlist.txt", list);
  }
  // Runs at normal process exit, as the only instance is the static in Game.
  ~GameDirectory() { std::filesystem::remove_all(path); }
};

const GameDirectory& Game() {
  static GameDirectory game;
  return game;
}

void Prepare() {
  SetFatalHandler(ThrowOnFatal);
  SetConsoleSink(Discard);
  ResetShaders();
  ResetTokenizer();
  ResetVfs();
  ResetOutput();
  ResetSettings();
  // The first call to Game writes all the files, so it belongs outside any timed section.
  MountDirectory(Game().path);
}

void BM_ReadShaderScripts(benchmark::State& state) {
  for (auto _ : state) {
    // Resetting and mounting stay off the clock; each iteration then parses from an empty table.
    state.PauseTiming();
    Prepare();
    state.ResumeTiming();
    ReadShaderScripts();
    benchmark::DoNotOptimize(NumShaderInfos());
  }
  // Expects 100 * 40 = 4000 records after the last iteration.
  if (NumShaderInfos() != kScripts * kShadersPerScript) state.SkipWithError("wrong shader count");
  state.counters["shaders"] = NumShaderInfos();
}
BENCHMARK(BM_ReadShaderScripts)->Unit(benchmark::kMillisecond);

// Lookups of records whose images are loaded: the path the lighting workers take.
void BM_FindShaderInfoLoaded(benchmark::State& state) {
  Prepare();
  ReadShaderScripts();
  // Looks up each record once before timing, so first-use work is not measured.
  for (int s = 0; s < kScripts; s++)
    for (int i = 0; i < kShadersPerScript; i++) FindShaderInfo(ShaderName(s, i).c_str());
  std::vector<std::string> names;
  // Built ahead to keep string work out of the loop. These names carry ".tga", which the scripts'
  // names lack.
  for (int s = 0; s < kScripts; s++)
    for (int i = 0; i < kShadersPerScript; i++) names.push_back(ShaderName(s, i) + ".tga");
  size_t next = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(FindShaderInfo(names[next].c_str()));
    // Wraps to 0 after the last name.
    next = next + 1 == names.size() ? 0 : next + 1;
  }
}
BENCHMARK(BM_FindShaderInfoLoaded);

}  // namespace
