// Feeds arbitrary bytes to the portal-file reader. A bad file must end in an
// error; a file that is read goes through the merge steps and a flow (chosen
// by the input's length) on one thread, and its rows must nest and hold
// every cluster's own bit. Each word of the input's first bytes also goes to
// the coordinate reader, which must agree with from_chars in status, length
// read and bits.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "base/output.h"
#include "base/settings.h"
#include "formats/bspfile.h"
#include "formats/prtfile.h"
#include "fuzz_support.h"
#include "vis/merge.h"
#include "vis/visportals.h"
#include "vis/vis.h"
#include "vis/visdata.h"

namespace {

// Larger files are only read: the flow's cost grows too fast with the sides
// of arbitrary geometry for a fuzz input.
constexpr int MAX_FLOW_SIDES = 48;

void CheckRows() {
  int32_t header[2];
  std::memcpy(header, bsp.visData, sizeof(header));
  if (header[0] != vis.portalclusters || header[1] != vis.leafBytes) std::abort();
  if (bsp.visDataSize != vis.visDataSize) std::abort();
  for (int c = 0; c < vis.portalclusters; c++)
    if (!((bsp.visData[8 + c * vis.leafBytes + (c >> 3)] >> (c & 7)) & 1)) std::abort();
  for (int k = 0; k < vis.numSides; k++) {
    const VisPortal& p = vis.portals[k];
    if (p.removed) continue;
    for (int w = 0; w < vis.portalWords; w++)
      if (p.cansee[w] & ~p.mightsee[w]) std::abort();
  }
}

void CheckCoordinate(const char* text, size_t size) {
  const char* end = text + (size < 64 ? size : 64);
  const char* got = text;
  const char* want = text;
  float gotValue = 0.5f, wantValue = 0.5f;
  const PortalNumberStatus gotStatus = ReadPortalCoordinate(got, end, gotValue);
  if (gotStatus != ReadPortalCoordinatePlain(want, end, wantValue)) std::abort();
  if (gotStatus == PORTAL_NUMBER_OK && (got != want || std::memcmp(&gotValue, &wantValue, sizeof(float)) != 0))
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  PrepareFuzzInput();
  const char* text = reinterpret_cast<const char*>(data);
  for (size_t i = 0; i < size && i < 256; i++)
    if (i == 0 || text[i - 1] == ' ' || text[i - 1] == '(') CheckCoordinate(text + i, size - i);
  settings.threads = 1;
  ResetVis();
  try {
    LoadPortalText(reinterpret_cast<const char*>(data), size);
  } catch (const FatalError&) {
    ResetVis();
    ResetOutput();
    return 0;
  }
  if (vis.numSides <= MAX_FLOW_SIDES) {
    vis.fastvis = size % 4 == 1;
    vis.nopassage = size % 4 == 2;
    vis.passageonly = size % 4 == 3;
    // Past the reader nothing may fail: an error here is a fault.
    try {
      if ((size / 4) % 2) {
        MergeClusters();
        MergeCoplanarPortals();
      }
      ReportActivePortals();
      ComputeVisibility();
    } catch (const FatalError&) {
      std::abort();
    }
    CheckRows();
  }
  ResetVis();
  ResetOutput();
  return 0;
}
