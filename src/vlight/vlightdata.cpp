#include "vlight/vlightdata.h"

#include <chrono>
#include <cmath>
#include <cstring>

#include "base/settings.h"
#include "base/threads.h"

#include "formats/bspfile.h"

VLightState& vlight = *new VLightState;

void ResetVLight() {
  vlight.~VLightState();
  new (&vlight) VLightState();
}

namespace {

// Zeroes a fresh table. Its first touch costs a page fault every few
// kilobytes, so on several threads the faults are taken side by side.
template <typename T>
void ZeroTable(T* table, int64_t count) {
  constexpr int64_t PIECE = 65536;
  const int64_t pieces = (count + PIECE - 1) / PIECE;
  auto zero = [table, count](int64_t piece) {
    const int64_t first = piece * PIECE;
    const int64_t last = first + PIECE < count ? first + PIECE : count;
    std::memset(static_cast<void*>(table + first), 0, static_cast<size_t>(last - first) * sizeof(T));
  };
  if (settings.threads > 1 && pieces > 1) {
    RunWorkItems(static_cast<int>(pieces), false, [&zero](int piece) { zero(piece); });
  } else {
    for (int64_t piece = 0; piece < pieces; piece++) zero(piece);
  }
}

}  // namespace

void AllocateTexelTables() {
  const int64_t count = bsp.lightBytesSize;
  vlight.texelLightCount = count;
  vlight.texelLight = std::make_unique_for_overwrite<int64_t[]>(static_cast<size_t>(count));
  vlight.texelArea = std::make_unique_for_overwrite<float[]>(static_cast<size_t>(count / 3));
  ZeroTable(vlight.texelLight.get(), count);
  ZeroTable(vlight.texelArea.get(), count / 3);
}

double PhaseClock() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}
