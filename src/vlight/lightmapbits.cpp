/*
 * Parks the bits above the low byte of each surface's lightmap width and height in vlight while
 * the run works on plain sizes, then ORs them back. The strip step fills two tables with one entry
 * per surface, which SavedSampleSize reads and both ways of restoring use. bitsStripped records
 * that a restore is still owed, so the guard's destructor does nothing after a normal end.
 */
#include "vlight/lightmapbits.h"

#include "base/output.h"
#include "formats/bspfile.h"
#include "vlight/vlightdata.h"

void VL_Y_StripHighBits() {
  Print("----- VL_Y_StripHighBits ----\n");
  // Every surface is checked before any is changed, so a refusal leaves the lump as read.
  for (int i = 0; i < bsp.numDrawSurfaces; i++) {
    const BspDrawSurface& s = bsp.drawSurfaces[i];
    const int width = s.lmWidth & 255;
    const int height = s.lmHeight & 255;
    if (width > LIGHTMAP_WIDTH || height > LIGHTMAP_HEIGHT)
      Error("Lightmap dimensions exceeded: (%d > %d || %d > %d)", width, LIGHTMAP_WIDTH, height, LIGHTMAP_HEIGHT);
  }
  // A second strip without a restore between would overwrite the saved bits with zeros.
  vlight.savedWidthBits.assign(static_cast<size_t>(bsp.numDrawSurfaces), 0);
  vlight.savedHeightBits.assign(static_cast<size_t>(bsp.numDrawSurfaces), 0);
  for (int i = 0; i < bsp.numDrawSurfaces; i++) {
    BspDrawSurface& s = bsp.drawSurfaces[i];
    vlight.savedWidthBits[static_cast<size_t>(i)] = s.lmWidth & ~255;
    vlight.savedHeightBits[static_cast<size_t>(i)] = s.lmHeight & ~255;
    s.lmWidth &= 255;
    s.lmHeight &= 255;
  }
  vlight.bitsStripped = true;
}

void VL_Y_StoreHighBits() {
  Print("----- VL_Y_StoreHighBits ----\n");
  const int count = static_cast<int>(vlight.savedWidthBits.size());
  for (int i = 0; i < count && i < bsp.numDrawSurfaces; i++) {
    bsp.drawSurfaces[i].lmWidth |= vlight.savedWidthBits[static_cast<size_t>(i)];
    bsp.drawSurfaces[i].lmHeight |= vlight.savedHeightBits[static_cast<size_t>(i)];
  }
  vlight.bitsStripped = false;
}

int SavedSampleSize(int surface) {
  if (surface < 0 || surface >= static_cast<int>(vlight.savedWidthBits.size())) return 0;
  const uint32_t saved = static_cast<uint32_t>(vlight.savedWidthBits[static_cast<size_t>(surface)]);
  // The sample size sits in bits 16 and up: a width of 1048704 is 16 * 65536 + 128, so 1048576 was
  // saved and 16 comes back. Saved bits 8 to 15 alone give 0.
  return saved > 65535u ? static_cast<int>(saved >> 16) : 0;
}

HighBitsGuard::~HighBitsGuard() {
  if (!vlight.bitsStripped) return;
  const int count = static_cast<int>(vlight.savedWidthBits.size());
  for (int i = 0; i < count && i < bsp.numDrawSurfaces; i++) {
    bsp.drawSurfaces[i].lmWidth |= vlight.savedWidthBits[static_cast<size_t>(i)];
    bsp.drawSurfaces[i].lmHeight |= vlight.savedHeightBits[static_cast<size_t>(i)];
  }
  vlight.bitsStripped = false;
}
