// Pictures of the level's lightmap pages: all of them on one sheet, or one alone.
#pragma once

#include "formats/png.h"

constexpr int LIGHTMAP_PICTURE_SCALE = 2;  // pixels a texel, each way
constexpr int LIGHTMAP_SHEET_GAP = 1;      // texels between pages
// What a level may hold (MAX_MAP_LIGHTING); the reader takes any length.
constexpr int MAX_LIGHTMAP_PICTURE_PAGES = 8388608 / (128 * 128 * 3);

struct LightmapSheetLayout {
  int columns = 0;
  int rows = 0;
  int width = 0;  // pixels
  int height = 0;
};

// Whole pages in the lightmap lump.
int LumpLightmapPages();
// True when every lightmap byte is 0, as before the level is lit.
bool LightmapsAreBlack();
// The nearest to a square grid that holds the pages, wider rather than taller.
LightmapSheetLayout SheetLayoutFor(int pages);
// Top left pixel of a page on the sheet.
void SheetPageCorner(const LightmapSheetLayout& layout, int page, int* x, int* y);
// Every page in its grid cell, numbered in its top left corner; needs at least one page.
RgbImage DrawLightmapSheet();
// One page, unnumbered.
RgbImage DrawLightmapPage(int page);
