// Kernels of the winding operations the tree, portal and lighting phases call most.
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "common/windings.h"

namespace {

// A regular polygon of n points in the z = 0 plane, clockwise seen from +z.
WindingPtr Polygon(int n, float radius) {
  WindingPtr w = AllocWinding(n);
  for (int i = 0; i < n; i++) {
    const float a = static_cast<float>(i) * 6.2831853f / static_cast<float>(n);
    AddPointToWinding(w.get(), Vec3(radius * std::cos(a), -radius * std::sin(a), 0.0f));
  }
  return w;
}

// Planes through the polygon at a spread of angles and offsets, so pieces vary.
std::vector<PlaneEquation> CuttingPlanes(int count, float radius) {
  std::vector<PlaneEquation> planes;
  for (int i = 0; i < count; i++) {
    const float a = static_cast<float>(i) * 2.399963f;
    PlaneEquation plane;
    plane.normal = Vec3(std::cos(a), std::sin(a), 0.0f);
    plane.dist = radius * (static_cast<float>(i % 7) - 3.0f) / 4.0f;
    planes.push_back(plane);
  }
  return planes;
}

void BM_ClipWinding(benchmark::State& state) {
  const int points = static_cast<int>(state.range(0));
  WindingPtr w = Polygon(points, 512.0f);
  const std::vector<PlaneEquation> planes = CuttingPlanes(64, 512.0f);
  size_t i = 0;
  for (auto _ : state) {
    const PlaneEquation& plane = planes[i++ & 63];
    WindingPtr front, back;
    ClipWinding(w.get(), plane.normal, plane.dist, PlaneSideEpsilon, front, back);
    benchmark::DoNotOptimize(front.get());
    benchmark::DoNotOptimize(back.get());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_ClipWinding)->Arg(4)->Arg(8)->Arg(24);
BENCHMARK(BM_ClipWinding)->Arg(8)->Threads(8)->UseRealTime();

void BM_ClipWindingInPlace(benchmark::State& state) {
  WindingPtr base = BaseWindingForPlane(Vec3(0, 0, 1), 0.0f);
  const std::vector<PlaneEquation> planes = CuttingPlanes(64, 4096.0f);
  size_t i = 0;
  for (auto _ : state) {
    // Cut a base square down by six planes, as a brush side is built.
    WindingPtr w = DuplicateWinding(base.get());
    for (int k = 0; k < 6 && w; k++) {
      const PlaneEquation& plane = planes[i++ & 63];
      ClipWindingInPlace(w, plane.normal, plane.dist, PlaneSideEpsilon);
    }
    benchmark::DoNotOptimize(w.get());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * 6);
}
BENCHMARK(BM_ClipWindingInPlace);

void BM_SideOfWinding(benchmark::State& state) {
  WindingPtr w = Polygon(static_cast<int>(state.range(0)), 512.0f);
  const std::vector<PlaneEquation> planes = CuttingPlanes(64, 512.0f);
  size_t i = 0;
  for (auto _ : state) {
    const PlaneEquation& plane = planes[i++ & 63];
    benchmark::DoNotOptimize(SideOfWinding(w.get(), plane.normal, plane.dist));
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_SideOfWinding)->Arg(4)->Arg(8)->Arg(24);

void BM_GrowHullByWinding(benchmark::State& state) {
  // A row of squares on one plane, merged into one outline as coplanar faces are.
  const int squares = static_cast<int>(state.range(0));
  std::vector<WindingPtr> faces;
  for (int s = 0; s < squares; s++) {
    const float x = static_cast<float>(s) * 64.0f;
    const float y = static_cast<float>((s * 37) % 5) * 16.0f;
    const Vec3 corners[4] = {Vec3(x, y + 64, 0), Vec3(x + 64, y + 64, 0), Vec3(x + 64, y, 0), Vec3(x, y, 0)};
    faces.push_back(WindingFromPoints(corners, 4));
  }
  const Vec3 normal(0, 0, 1);
  for (auto _ : state) {
    WindingPtr hull;
    for (const WindingPtr& face : faces) GrowHullByWinding(face.get(), hull, normal);
    benchmark::DoNotOptimize(hull.get());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * squares);
}
BENCHMARK(BM_GrowHullByWinding)->Arg(4)->Arg(16)->Arg(48);

// The allocator alone: a block from this thread's free list and back.
void BM_AllocFreeWinding(benchmark::State& state) {
  for (auto _ : state) {
    WindingPtr w = AllocWinding(12);
    benchmark::DoNotOptimize(w.get());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_AllocFreeWinding);
BENCHMARK(BM_AllocFreeWinding)->Threads(8)->UseRealTime();

}  // namespace
