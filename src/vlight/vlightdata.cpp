#include "vlight/vlightdata.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>

#include <sys/mman.h>

#include "base/output.h"
#include "base/settings.h"
#include "base/threads.h"

#include "formats/bspfile.h"

VLightState& vlight = *new VLightState;

void ResetVLight() {
  vlight.~VLightState();
  new (&vlight) VLightState();
}

namespace {

constexpr size_t HUGE_PAGE = size_t(2) << 20;

// Fresh zero pages for count values, on huge pages where the system gives
// them: the light is added to texels all over the table, and 4 KiB pages
// cost a page-table walk on most of those adds and a page fault every 4 KiB
// on the first touch, which the threads' faults take in turn.
template <typename T>
MappedTable<T> MapTable(int64_t count, const char* label) {
  const size_t wanted = static_cast<size_t>(count > 0 ? count : 1) * sizeof(T);
  const size_t rounded = (wanted + HUGE_PAGE - 1) & ~(HUGE_PAGE - 1);
  // One huge page more, so that the table can start on a huge page boundary.
  const size_t bytes = rounded + HUGE_PAGE;
  void* base = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (base == MAP_FAILED) Error("%s: allocation of %lld bytes failed", label, static_cast<long long>(wanted));
  const uintptr_t start = (reinterpret_cast<uintptr_t>(base) + HUGE_PAGE - 1) & ~(uintptr_t(HUGE_PAGE) - 1);
  void* table = reinterpret_cast<void*>(start);
  madvise(table, rounded, MADV_HUGEPAGE);  // a hint: without it the pages are small
  return MappedTable<T>(static_cast<T*>(table), MappedTableRelease{base, bytes});
}

// Touches every page of a fresh table once, so that its page faults are
// taken side by side on the worker threads rather than by the first adds.
template <typename T>
void TouchTable(T* table, int64_t count) {
  const size_t bytes = static_cast<size_t>(count) * sizeof(T);
  const int64_t pieces = static_cast<int64_t>((bytes + HUGE_PAGE - 1) / HUGE_PAGE);
  auto touch = [table, bytes](int64_t piece) {
    volatile char* first = reinterpret_cast<volatile char*>(table);
    const size_t end = std::min(bytes, static_cast<size_t>(piece + 1) * HUGE_PAGE);
    // The table is zero already: writing a zero changes nothing but maps the page.
    for (size_t at = static_cast<size_t>(piece) * HUGE_PAGE; at < end; at += 4096) first[at] = 0;
  };
  if (settings.threads > 1 && pieces > 1) {
    RunWorkItems(static_cast<int>(pieces), false, [&touch](int piece) { touch(piece); });
  } else {
    for (int64_t piece = 0; piece < pieces; piece++) touch(piece);
  }
}

}  // namespace

void MappedTableRelease::operator()(void*) const {
  if (base) munmap(base, bytes);
}

void AllocateTexelTables() {
  const int64_t count = bsp.lightBytesSize;
  vlight.texelLightCount = count;
  vlight.texelLight = MapTable<int64_t>(count, "The volume lighter's texel light");
  vlight.texelArea = MapTable<float>(count / 3, "The volume lighter's texel areas");
  TouchTable(vlight.texelLight.get(), count);
  TouchTable(vlight.texelArea.get(), count / 3);
}

double PhaseClock() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}
