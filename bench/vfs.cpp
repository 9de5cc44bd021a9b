// Mounting a game directory whose archives hold 100,000 entries, and looking
// up names in it.
#include <benchmark/benchmark.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "formats/vfs.h"
#include "base/output.h"

namespace {

constexpr int ARCHIVES = 2;
constexpr int ENTRIES_PER_ARCHIVE = 50000;
constexpr int LOOKUPS = 10000;

void Put16(std::string& s, uint32_t v) {
  s += static_cast<char>(v & 0xff);
  s += static_cast<char>((v >> 8) & 0xff);
}
void Put32(std::string& s, uint32_t v) {
  Put16(s, v & 0xffff);
  Put16(s, v >> 16);
}

std::string EntryName(int archive, int entry) {
  char name[64];
  std::snprintf(name, sizeof(name), "textures/set%03d/tex%05d_%d.tga", entry % 500, entry, archive);
  return name;
}

// A zip of stored entries, each holding its own name.
std::string BuildArchive(int archive) {
  std::string body, directory;
  for (int i = 0; i < ENTRIES_PER_ARCHIVE; i++) {
    std::string name = EntryName(archive, i);
    uint32_t crc = static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(name.data()), static_cast<uInt>(name.size())));
    uint32_t offset = static_cast<uint32_t>(body.size());
    for (std::string* s : {&body, &directory}) {
      bool central = s == &directory;
      Put32(*s, central ? 0x02014b50 : 0x04034b50);
      if (central) Put16(*s, 20);
      Put16(*s, 20);
      Put16(*s, 0);
      Put16(*s, 0);
      Put32(*s, 0);
      Put32(*s, crc);
      Put32(*s, static_cast<uint32_t>(name.size()));
      Put32(*s, static_cast<uint32_t>(name.size()));
      Put16(*s, static_cast<uint32_t>(name.size()));
      Put16(*s, 0);
      if (central) {
        for (int k = 0; k < 3; k++) Put16(*s, 0);
        Put32(*s, 0);
        Put32(*s, offset);
      }
      *s += name;
    }
    body += name;
  }
  std::string zip = body + directory;
  Put32(zip, 0x06054b50);
  Put16(zip, 0);
  Put16(zip, 0);
  Put16(zip, ENTRIES_PER_ARCHIVE);
  Put16(zip, ENTRIES_PER_ARCHIVE);
  Put32(zip, static_cast<uint32_t>(directory.size()));
  Put32(zip, static_cast<uint32_t>(body.size()));
  Put16(zip, 0);
  return zip;
}

void Silent(const char*, size_t) {}

std::string gameDir;
std::vector<std::string> lookups;

void RemoveGame() {
  std::error_code ignored;
  std::filesystem::remove_all(gameDir, ignored);
}

void MakeGame() {
  if (!gameDir.empty()) return;
  SetConsoleSink(Silent);
  std::string pattern = (std::filesystem::temp_directory_path() / "halvo-bench-vfs-XXXXXX").string();
  if (!mkdtemp(pattern.data())) std::abort();
  gameDir = pattern;
  std::atexit(RemoveGame);
  for (int a = 0; a < ARCHIVES; a++) {
    std::string bytes = BuildArchive(a);
    FILE* file = std::fopen((gameDir + "/pak" + std::to_string(a) + ".bnd").c_str(), "wb");
    std::fwrite(bytes.data(), 1, bytes.size(), file);
    std::fclose(file);
  }
  // Present names in upper case or with backslashes, and one in ten missing.
  for (int i = 0; i < LOOKUPS; i++) {
    std::string name = EntryName(i % ARCHIVES, (i * 7919) % ENTRIES_PER_ARCHIVE);
    if (i % 10 == 9) name += ".missing";
    if (i % 3 == 0)
      for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (i % 3 == 1)
      for (char& c : name)
        if (c == '/') c = '\\';
    lookups.push_back(name);
  }
}

void Mount() {
  ResetVfs();
  MountDirectory(gameDir);
  if (ArchiveEntryCount() != ARCHIVES * ENTRIES_PER_ARCHIVE) std::abort();
}

void BM_MountArchives(benchmark::State& state) {
  MakeGame();
  for (auto _ : state) Mount();
  state.counters["entries"] = ArchiveEntryCount();
}
BENCHMARK(BM_MountArchives)->Unit(benchmark::kMillisecond);

// What the issue asks for: mount, then 10,000 lookups, each counted and loaded.
void BM_MountAndLookUp(benchmark::State& state) {
  MakeGame();
  for (auto _ : state) {
    Mount();
    int64_t loaded = 0;
    for (const std::string& name : lookups) {
      if (CountGameFiles(name) == 0) continue;
      char* buffer = nullptr;
      loaded += LoadGameFile(name, &buffer, 0);
      std::free(buffer);
    }
    benchmark::DoNotOptimize(loaded);
  }
}
BENCHMARK(BM_MountAndLookUp)->Unit(benchmark::kMillisecond);

void BM_IndexLookups(benchmark::State& state) {
  MakeGame();
  Mount();
  for (auto _ : state)
    for (const std::string& name : lookups) benchmark::DoNotOptimize(FindArchiveEntries(name));
  state.SetItemsProcessed(state.iterations() * LOOKUPS);
}
BENCHMARK(BM_IndexLookups)->Unit(benchmark::kMillisecond);

// The walk of every entry the index replaces, on a tenth of the names.
void BM_ScanLookups(benchmark::State& state) {
  MakeGame();
  Mount();
  for (auto _ : state)
    for (int i = 0; i < LOOKUPS / 10; i++) benchmark::DoNotOptimize(ScanArchiveEntries(lookups[static_cast<size_t>(i)]));
  state.SetItemsProcessed(state.iterations() * LOOKUPS / 10);
}
BENCHMARK(BM_ScanLookups)->Unit(benchmark::kMillisecond);

// A folder holding links "a" and "A" back to itself, and a name of n
// components through them, alternating case, to a file present only in
// another case ("WALL.tga" for "wall.tga") or missing. A look-up that tried
// every case twin would take 2^n steps here.
std::string CaseTwinName(int components, bool present) {
  std::string name = "twins/";
  for (int i = 0; i < components - 2; i++) name += i % 2 ? "A/" : "a/";
  return name + (present ? "WALL.tga" : "gone.tga");
}

void BM_CaseTwinLookup(benchmark::State& state) {
  MakeGame();
  std::filesystem::create_directories(gameDir + "/twins");
  std::error_code ignored;
  std::filesystem::create_directory_symlink(".", gameDir + "/twins/a", ignored);
  std::filesystem::create_directory_symlink(".", gameDir + "/twins/A", ignored);
  if (FILE* file = std::fopen((gameDir + "/twins/wall.tga").c_str(), "wb")) std::fclose(file);
  Mount();
  const int components = static_cast<int>(state.range(0));
  const std::string present = CaseTwinName(components, true);
  const std::string missing = CaseTwinName(components, false);
  for (auto _ : state) {
    // Linux follows at most 40 links in a path, so the longest names are not found.
    benchmark::DoNotOptimize(CountGameFiles(present));
    benchmark::DoNotOptimize(CountGameFiles(missing));
  }
  state.SetItemsProcessed(state.iterations() * 2);
}
BENCHMARK(BM_CaseTwinLookup)->Arg(8)->Arg(16)->Arg(24)->Arg(40)->Arg(64)->Unit(benchmark::kMicrosecond);

}  // namespace
