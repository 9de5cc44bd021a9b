#include "vis/visdata.h"

#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>

#include "base/output.h"

VisState vis;

void ResetVis() {
  int generation = vis.generation;
  vis.~VisState();
  new (&vis) VisState();
  vis.generation = generation + 1;
}

void WordBlock::Allocate(int64_t wordCount, const char* label) {
  Release();
  const size_t size = static_cast<size_t>(wordCount > 0 ? wordCount : 1);
  // Zeroed here, on one thread (new, unlike calloc, touches every page): pages
  // first touched by many workers at once queue on the kernel's page-table locks.
  words = new (std::nothrow) uint64_t[size]();
  if (!words) Error("%s: allocation of %lld bytes failed", label, static_cast<long long>(size * sizeof(uint64_t)));
  count = wordCount;
}

void WordBlock::Release() {
  delete[] words;
  words = nullptr;
  count = 0;
}

int CountRowBits(const uint64_t* row, int words) {
  int count = 0;
  for (int w = 0; w < words; w++) count += std::popcount(row[w]);
  return count;
}

void ComputePortalSphere(VisPortal& p) {
  Vec3 total(0, 0, 0);
  for (const Vec3& point : p.winding) Vec3Add(total, point, total);
  const int n = static_cast<int>(p.winding.size());
  Vec3Scale(total, n ? 1.0f / static_cast<float>(n) : 0.0f, p.origin);
  float best = 0.0f;
  for (const Vec3& point : p.winding) {
    Vec3 delta;
    Vec3Sub(point, p.origin, delta);
    const float length = Vec3Length(delta);
    if (length > best) best = length;
  }
  p.radius = best;
}
