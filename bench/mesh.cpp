// Meshing 1,000 patches of 3 x 3 to 31 x 31 control points, the way the
// compiler does it: normals for the draw surface, the leaf filter's
// subdivision, and the lightmap layout's curved mesh and quads; and the
// level-of-detail grouping of 1,000 patches laid edge to edge.
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <vector>

#include "compile/patches.h"
#include "formats/mesh.h"

namespace {

// Builds one set of control meshes from a fixed seed, so runs are comparable, and times three
// kinds of processing on it plus the grouping of a separate grid of patches. The first three
// benchmarks read the same const set through SharedPatches, so none may alter it. The grouping
// benchmark makes its own input before its timed loop.
std::vector<MeshPtr> Patches() {
  std::mt19937 random(1);
  std::vector<MeshPtr> patches;
  for (int n = 0; n < 1000; n++) {
    // Always odd: 3 + 2 * (0 to 14) gives 3 to 31, so a remainder of 4 makes 11. The draws share
    // one generator, so reordering them changes every later patch.
    int width = 3 + 2 * static_cast<int>(random() % 15);
    int height = 3 + 2 * static_cast<int>(random() % 15);
    float scale = static_cast<float>(8 + random() % 56);
    float wave = static_cast<float>(random() % 64);
    MeshPtr m = NewMesh(width, height);
    for (int j = 0; j < height; j++) {
      for (int i = 0; i < width; i++) {
        float* p = m->verts[j * width + i].position;
        p[0] = scale * static_cast<float>(i);
        p[1] = scale * static_cast<float>(j) + wave * std::sin(0.7f * static_cast<float>(i));
        p[2] = wave * std::cos(0.9f * static_cast<float>(j) + 0.3f * static_cast<float>(i));
      }
    }
    patches.push_back(std::move(m));
  }
  return patches;
}

const std::vector<MeshPtr>& SharedPatches() {
  // Built on the first call, which each benchmark makes before its timed loop, so generation is
  // not measured.
  static const std::vector<MeshPtr> patches = Patches();
  return patches;
}

void BM_PatchNormals(benchmark::State& state) {
  const std::vector<MeshPtr>& patches = SharedPatches();
  for (auto _ : state) {
    for (const MeshPtr& patch : patches) {
      // The steps below work in place, so they get a copy; making it is part of the measured time.
      MeshPtr copy = CopyMesh(*patch);
      MakeMeshNormals(*copy);
      PutMeshOnCurve(*copy);
      MakeMeshNormals(*copy);
      benchmark::DoNotOptimize(copy->verts);
    }
  }
  state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_PatchNormals)->Unit(benchmark::kMillisecond);

void BM_FilterSubdivision(benchmark::State& state) {
  const std::vector<MeshPtr>& patches = SharedPatches();
  for (auto _ : state) {
    for (const MeshPtr& patch : patches) {
      MeshPtr m = SubdivideMesh(*patch, 8.0f, 32.0f, nullptr);
      benchmark::DoNotOptimize(m->verts);
    }
  }
  state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_FilterSubdivision)->Unit(benchmark::kMillisecond);

void BM_LightmapMesh(benchmark::State& state) {
  const std::vector<MeshPtr>& patches = SharedPatches();
  int widths[MAX_EXPANDED_AXIS];
  int heights[MAX_EXPANDED_AXIS];
  for (auto _ : state) {
    for (const MeshPtr& patch : patches) {
      // Fresh for each patch, then handed through all three steps, so their order matters.
      MeshOrigins origins;
      MeshPtr curve = SubdivideMesh(*patch, 8.0f, 999.0f, &origins);
      PutMeshOnCurve(*curve);
      MeshPtr reduced = RemoveLinearMeshColumnsRows(*curve, &origins);
      MeshPtr quads = SubdivideMeshQuads(*reduced, 16.0f, 128, widths, heights, &origins);
      benchmark::DoNotOptimize(quads->verts);
    }
  }
  state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_LightmapMesh)->Unit(benchmark::kMillisecond);

// Rows of 3 x 3 patches 32 units on a side, every other row raised, so each
// touches its neighbours along edges and corners.
void BM_PatchGroups(benchmark::State& state) {
  std::vector<MeshPtr> owned;
  std::vector<const Mesh*> meshes;
  for (int n = 0; n < 1000; n++) {
    // Forty patches to a row, 25 rows: n = 85 is column 5 of row 2, at x 160, y 64, z 64.
    float x0 = 32.0f * static_cast<float>(n % 40);
    float y0 = 32.0f * static_cast<float>(n / 40);
    // Rows 2, 5, 8 and so on are raised.
    float z0 = (n / 40) % 3 == 2 ? 64.0f : 0.0f;
    MeshPtr m = NewMesh(3, 3);
    for (int v = 0; v < 9; v++) {
      float* p = m->verts[v].position;
      p[0] = x0 + 16.0f * static_cast<float>(v % 3);
      p[1] = y0 + 16.0f * static_cast<float>(v / 3);
      // Only the centre point bulges; border points stay at z0, so neighbours at the same height
      // share exact edge coordinates.
      p[2] = z0 + (v == 4 ? 8.0f : 0.0f);
    }
    // Take the pointer before the move below empties m.
    meshes.push_back(m.get());
    owned.push_back(std::move(m));
  }
  for (auto _ : state) {
    PatchGroups groups = GroupPatches(meshes);
    benchmark::DoNotOptimize(groups.groupOf.data());
  }
  state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_PatchGroups)->Unit(benchmark::kMillisecond);

}  // namespace
