// Meshing 1,000 patches of 3 x 3 to 31 x 31 control points, the way the
// compiler does it: normals for the draw surface, the leaf filter's
// subdivision, and the lightmap layout's curved mesh and quads.
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <vector>

#include "formats/mesh.h"

namespace {

std::vector<MeshPtr> Patches() {
  std::mt19937 random(1);
  std::vector<MeshPtr> patches;
  for (int n = 0; n < 1000; n++) {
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
  static const std::vector<MeshPtr> patches = Patches();
  return patches;
}

void BM_PatchNormals(benchmark::State& state) {
  const std::vector<MeshPtr>& patches = SharedPatches();
  for (auto _ : state) {
    for (const MeshPtr& patch : patches) {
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

}  // namespace
