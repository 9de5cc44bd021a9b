// T-junction fixing on the world surfaces of the generated level of about
// 20,000 brushes (bench/levels.py), with the edge lines found through the
// index and by testing every line. Both must give the same vertices.
//
//   build/bench/bench_tjunctions --benchmark_filter=Level
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/output.h"
#include "base/settings.h"
#include "compile/brushes.h"
#include "compile/map.h"
#include "compile/portals.h"
#include "compile/surfaces.h"
#include "compile/tjunctions.h"
#include "compile/tree.h"
#include "formats/entities.h"
#include "formats/shaders.h"
#include "formats/vfs.h"

namespace {

constexpr int kBrushes = 20000;

struct Snapshot {
  std::vector<std::vector<DrawVert>> verts;  // every surface's vertices before the phase
  std::vector<std::vector<DrawVert>> fixed[2];  // after it, through the index and linearly
  bool ready = false;
};
Snapshot snapshot;

void Quiet(const char*, size_t) {}

// Writes the level with the generator script, compiles the world up to the
// surfaces, and keeps their vertices.
bool PrepareLevel() {
  if (snapshot.ready) return true;
  // The source path may be relative to the build directory, two above this executable.
  std::filesystem::path source(__FILE__);
  if (source.is_relative()) source = std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path() / source;
  const std::filesystem::path script = source.parent_path() / "levels.py";
  char pattern[] = "/tmp/halvo-tjunctions-XXXXXX";
  if (!mkdtemp(pattern)) return false;
  const std::string root = pattern;
  const std::string command = "python3 '" + script.string() + "' --write-only --sizes " + std::to_string(kBrushes) +
                              " --keep '" + root + "' > /dev/null";
  if (std::system(command.c_str()) != 0) return false;
  const std::string level = root + "/level" + std::to_string(kBrushes);

  SetConsoleSink(Quiet);
  ResetSettings();
  MountDirectory(level + "/game/baseorl");
  ReadShaderScripts();
  LoadMapFile(level + "/level.map");
  ResetSurfaces();
  Entity* world = &entityTable.entities[0];
  world->firstDrawSurface = 0;
  Tree* tree = FaceBSP(MakeStructuralFaceList(world->brushes));
  MakeTreePortals(tree);
  FilterStructuralBrushesIntoTree(world, tree);
  if (!FloodEntities(tree)) return false;
  FillOutside(tree->headNode);
  ClipSidesIntoTree(world, tree);
  FreeTree(tree);
  SubdivideDrawSurfs(world, nullptr);
  SetConsoleSink(nullptr);
  std::filesystem::remove_all(root);

  for (int i = 0; i < NumMapDrawSurfs(); i++) snapshot.verts.push_back(MapDrawSurf(i).verts);
  snapshot.ready = true;
  return true;
}

void Restore() {
  for (int i = 0; i < NumMapDrawSurfs(); i++) MapDrawSurf(i).verts = snapshot.verts[static_cast<size_t>(i)];
}

bool Same(const std::vector<std::vector<DrawVert>>& a, const std::vector<std::vector<DrawVert>>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    if (a[i].size() != b[i].size() || std::memcmp(a[i].data(), b[i].data(), sizeof(DrawVert) * a[i].size()) != 0)
      return false;
  }
  return true;
}

void BM_FixTJunctionsLevel(benchmark::State& state) {
  const bool linear = state.range(0) != 0;
  if (!PrepareLevel()) {
    state.SkipWithError("could not write or compile the generated level");
    return;
  }
  for (auto _ : state) {
    state.PauseTiming();
    Restore();
    ResetTJunctions();
    tjunctionState.linearSearch = linear;
    state.ResumeTiming();
    FixTJunctions(&entityTable.entities[0]);
  }
  std::vector<std::vector<DrawVert>>& out = snapshot.fixed[linear ? 1 : 0];
  out.clear();
  for (int i = 0; i < NumMapDrawSurfs(); i++) out.push_back(MapDrawSurf(i).verts);
  tjunctionState.linearSearch = false;
  state.counters["surfaces"] = NumMapDrawSurfs();
  state.counters["lines"] = static_cast<double>(tjunctionState.lines.size());
  state.counters["verts_added"] = tjunctionState.vertsAdded;
  const std::vector<std::vector<DrawVert>>& other = snapshot.fixed[linear ? 0 : 1];
  if (!other.empty()) {
    state.counters["identical"] = Same(out, other) ? 1 : 0;
    if (!Same(out, other)) state.SkipWithError("the index and the linear search gave different surfaces");
  }
}
BENCHMARK(BM_FixTJunctionsLevel)->ArgName("linear")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(1)
    ->Repetitions(3)->ReportAggregatesOnly(false);

}  // namespace
