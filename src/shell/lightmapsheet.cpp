/*
 * Turns the raw lightmap bytes of the loaded level into enlarged RGB pictures. The page count
 * comes from the lump's size, SheetLayoutFor makes a grid of it, and SheetPageCorner and CopyPage
 * then place the pages. Everything reads the global bsp, so a level must be loaded before and
 * during drawing.
 */
#include "shell/lightmapsheet.h"

#include "base/output.h"
#include "formats/bspfile.h"
#include "shell/canvas.h"

namespace {

// Serves for both directions, so a page is taken to be as high as it is wide.
constexpr int PAGE_PIXELS = LIGHTMAP_WIDTH * LIGHTMAP_PICTURE_SCALE;
constexpr int GAP_PIXELS = LIGHTMAP_SHEET_GAP * LIGHTMAP_PICTURE_SCALE;
constexpr Rgb GAP_COLOUR = {96, 96, 112};
constexpr Rgb NUMBER_INK = {255, 255, 255};
constexpr Rgb NUMBER_OUTLINE = {0, 0, 0};
constexpr int NUMBER_SCALE = 2;
constexpr int NUMBER_INSET = 3;  // pixels from the page's corner

void CopyPage(RgbImage& image, int page, int left, int top) {
  const uint8_t* texels = bsp.lightBytes + static_cast<size_t>(page) * LIGHTMAP_PAGE_BYTES;
  for (int t = 0; t < LIGHTMAP_HEIGHT; t++)
    for (int s = 0; s < LIGHTMAP_WIDTH; s++) {
      const uint8_t* texel = texels + (t * LIGHTMAP_WIDTH + s) * 3;
      // At scale 2 each texel becomes a block of 2 x 2 pixels.
      for (int dy = 0; dy < LIGHTMAP_PICTURE_SCALE; dy++) {
        uint8_t* out = image.At(left + s * LIGHTMAP_PICTURE_SCALE, top + t * LIGHTMAP_PICTURE_SCALE + dy);
        for (int dx = 0; dx < LIGHTMAP_PICTURE_SCALE; dx++, out += 3) {
          out[0] = texel[0];
          out[1] = texel[1];
          out[2] = texel[2];
        }
      }
    }
}

}  // namespace

// The division drops a partial page at the end of the lump.
int LumpLightmapPages() { return bsp.lightBytes ? bsp.lightBytesSize / LIGHTMAP_PAGE_BYTES : 0; }

// An empty lump also counts as black, so callers test the page count too.
bool LightmapsAreBlack() {
  for (int i = 0; i < bsp.lightBytesSize; i++)
    if (bsp.lightBytes[i]) return false;
  return true;
}

// Five pages give 3 columns, as 2 x 2 is too few, and (5 + 2) / 3 = 2 rows.
LightmapSheetLayout SheetLayoutFor(int pages) {
  LightmapSheetLayout layout;
  if (pages < 1) return layout;
  layout.columns = 1;
  while (layout.columns * layout.columns < pages) layout.columns++;
  layout.rows = (pages + layout.columns - 1) / layout.columns;
  layout.width = layout.columns * PAGE_PIXELS + (layout.columns - 1) * GAP_PIXELS;
  layout.height = layout.rows * PAGE_PIXELS + (layout.rows - 1) * GAP_PIXELS;
  return layout;
}

// Needs a layout with at least one column, since it divides by that number.
void SheetPageCorner(const LightmapSheetLayout& layout, int page, int* x, int* y) {
  *x = (page % layout.columns) * (PAGE_PIXELS + GAP_PIXELS);
  *y = (page / layout.columns) * (PAGE_PIXELS + GAP_PIXELS);
}

RgbImage DrawLightmapSheet() {
  const int pages = LumpLightmapPages();
  if (pages < 1) Error("DrawLightmapSheet: the level has no lightmap pages");
  const LightmapSheetLayout layout = SheetLayoutFor(pages);
  // The fill shows through in the gaps and in unused cells of the last row.
  RgbImage image(layout.width, layout.height, GAP_COLOUR.r, GAP_COLOUR.g, GAP_COLOUR.b);
  for (int page = 0; page < pages; page++) {
    int left, top;
    SheetPageCorner(layout, page, &left, &top);
    CopyPage(image, page, left, top);
    DrawNumber(image, left + NUMBER_INSET, top + NUMBER_INSET, page, NUMBER_SCALE, NUMBER_INK, NUMBER_OUTLINE);
  }
  return image;
}

RgbImage DrawLightmapPage(int page) {
  if (page < 0 || page >= LumpLightmapPages()) Error("DrawLightmapPage: no lightmap page %i", page);
  RgbImage image(PAGE_PIXELS, PAGE_PIXELS, 0, 0, 0);
  CopyPage(image, page, 0, 0);
  return image;
}
