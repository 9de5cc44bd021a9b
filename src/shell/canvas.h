// Drawing on RGB pictures: rectangles, thick lines, discs, rings and page
// numbers. Everything is clipped to the picture, whatever the coordinates.
#pragma once

#include <cstdint>

#include "formats/png.h"

struct Rgb {
  uint8_t r, g, b;
};

void SetPixel(RgbImage& image, int x, int y, Rgb colour);
// Pixels x0 <= x < x1, y0 <= y < y1.
void FillRect(RgbImage& image, int x0, int y0, int x1, int y1, Rgb colour);
// Every pixel whose centre lies within radius of the point (picture units:
// pixel (i, j) covers i..i+1, j..j+1).
void FillDisc(RgbImage& image, double x, double y, double radius, Rgb colour);
// Pixels whose centres lie between inner and outer radius.
void DrawRing(RgbImage& image, double x, double y, double inner, double outer, Rgb colour);
// Pixels whose centres lie within radius of the segment; non-finite ends draw nothing.
void DrawThickLine(RgbImage& image, double x0, double y0, double x1, double y1, double radius, Rgb colour);
// A whole number in a 3 x 5 digit font magnified by scale, its top left corner
// at (x, y), each stroke framed by one pixel of outline so that it reads on
// any background.
void DrawNumber(RgbImage& image, int x, int y, int number, int scale, Rgb ink, Rgb outline);
// Width in pixels of DrawNumber's text without the outline.
int NumberWidth(int number, int scale);
