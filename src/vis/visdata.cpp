#include "vis/visdata.h"

#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>

#include <sys/mman.h>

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
  const size_t size = static_cast<size_t>(wordCount > 0 ? wordCount : 1) * sizeof(uint64_t);
  // Fresh anonymous pages read as zero. Huge pages keep the first touches few:
  // 4 KiB pages touched by many workers at once queue on the kernel's
  // page-table locks, and zeroing them all on one thread is serial time.
  constexpr size_t hugePage = size_t(2) << 20;
  const size_t mapped = (size + hugePage - 1) & ~(hugePage - 1);
  void* block = mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (block == MAP_FAILED)
    Error("%s: allocation of %lld bytes failed", label, static_cast<long long>(size));
  madvise(block, mapped, MADV_HUGEPAGE);  // a hint: without it the pages are small
  words = static_cast<uint64_t*>(block);
  mappedBytes = mapped;
  count = wordCount;
}

void WordBlock::Release() {
  if (words) munmap(words, mappedBytes);
  words = nullptr;
  mappedBytes = 0;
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
