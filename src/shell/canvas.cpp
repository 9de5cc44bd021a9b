/*
 * Paints straight into an RgbImage with no blending: a pixel either takes the colour whole or is
 * left as it was, so later calls cover earlier ones. Round shapes first reduce their bounds to a
 * box of pixel indexes through ClampToInt, then compare squared distances from each pixel centre.
 * Discs are rings without a hole, and numbers are built from FillRect blocks. Nothing is kept
 * between calls.
 */
#include "shell/canvas.h"

#include <algorithm>
#include <cmath>
#include <string>

namespace {

// Rows of three bits, top row first, most significant bit left.
const uint8_t DIGIT_ROWS[10][5] = {
    {7, 5, 5, 5, 7}, {2, 6, 2, 2, 7}, {7, 1, 7, 4, 7}, {7, 1, 7, 1, 7}, {5, 5, 7, 1, 1},
    {7, 4, 7, 1, 7}, {7, 4, 7, 5, 7}, {7, 1, 2, 2, 2}, {7, 5, 7, 5, 7}, {7, 5, 7, 1, 7},
};
constexpr int DIGIT_COLUMNS = 3;
constexpr int DIGIT_LINES = 5;

// Clamps a coordinate that may be huge or non-finite into an int range
// around the picture before any conversion.
int ClampToInt(double value, int low, int high) {
  if (!(value >= low)) return low;  // NaN goes low too
  if (value > high) return high;
  // Only values within low..high reach the cast; converting a double outside the range of int
  // would be undefined behaviour.
  return static_cast<int>(value);
}

// A negative number is shown as 0, so the text holds digits only and DrawNumber can index
// DIGIT_ROWS with each character.
std::string Digits(int number) { return std::to_string(number < 0 ? 0 : number); }

}  // namespace

void SetPixel(RgbImage& image, int x, int y, Rgb colour) {
  if (x < 0 || y < 0 || x >= image.width || y >= image.height) return;
  uint8_t* p = image.At(x, y);
  p[0] = colour.r;
  p[1] = colour.g;
  p[2] = colour.b;
}

void FillRect(RgbImage& image, int x0, int y0, int x1, int y1, Rgb colour) {
  // Clipping first lets the loops write without a test per pixel. A rectangle wholly outside, or
  // with swapped corners, ends with x0 >= x1 or y0 >= y1 and draws nothing.
  x0 = std::max(x0, 0);
  y0 = std::max(y0, 0);
  x1 = std::min(x1, image.width);
  y1 = std::min(y1, image.height);
  for (int y = y0; y < y1; y++)
    for (int x = x0; x < x1; x++) {
      uint8_t* p = image.At(x, y);
      p[0] = colour.r;
      p[1] = colour.g;
      p[2] = colour.b;
    }
}

void DrawRing(RgbImage& image, double x, double y, double inner, double outer, Rgb colour) {
  if (!std::isfinite(x) || !std::isfinite(y) || !(outer > 0.0)) return;
  const int x0 = ClampToInt(std::floor(x - outer), 0, image.width);
  const int x1 = ClampToInt(std::ceil(x + outer), 0, image.width);
  const int y0 = ClampToInt(std::floor(y - outer), 0, image.height);
  const int y1 = ClampToInt(std::ceil(y + outer), 0, image.height);
  // Without a positive inner radius the bound is -1, below every squared distance. Squaring a
  // negative radius instead would cut a hole.
  const double in2 = inner > 0.0 ? inner * inner : -1.0;
  const double out2 = outer * outer;
  for (int py = y0; py < y1; py++)
    for (int px = x0; px < x1; px++) {
      // The half moves from the pixel's corner to its centre. A disc at (5, 5) with radius 1 tests
      // pixels 4 and 5 on both axes; each centre is 0.5 away per axis, d2 is 0.5, and all four are
      // painted.
      const double dx = px + 0.5 - x, dy = py + 0.5 - y;
      const double d2 = dx * dx + dy * dy;
      if (d2 <= out2 && d2 >= in2) SetPixel(image, px, py, colour);
    }
}

void FillDisc(RgbImage& image, double x, double y, double radius, Rgb colour) {
  DrawRing(image, x, y, 0.0, radius, colour);
}

void DrawThickLine(RgbImage& image, double x0, double y0, double x1, double y1, double radius, Rgb colour) {
  if (!std::isfinite(x0) || !std::isfinite(y0) || !std::isfinite(x1) || !std::isfinite(y1) || !(radius > 0.0))
    return;
  // Clip the segment to the picture grown by the radius (Liang-Barsky), so a
  // segment that runs far outside costs no more than its visible part.
  const double lo[2] = {-radius - 1.0, -radius - 1.0};
  const double hi[2] = {image.width + radius + 1.0, image.height + radius + 1.0};
  const double start[2] = {x0, y0};
  const double delta[2] = {x1 - x0, y1 - y0};
  double t0 = 0.0, t1 = 1.0;
  for (int axis = 0; axis < 2; axis++) {
    // A segment with no extent on this axis cannot be divided by delta; it is either within the
    // bounds for its whole length or not at all.
    if (delta[axis] == 0.0) {
      if (start[axis] < lo[axis] || start[axis] > hi[axis]) return;
      continue;
    }
    // The fractions of the segment at which it crosses the two bounds. With width 100 and radius 2
    // the bounds are -3 and 103, so a line from x = -103 to 297 is kept from 0.25 to 0.515.
    double a = (lo[axis] - start[axis]) / delta[axis];
    double b = (hi[axis] - start[axis]) / delta[axis];
    if (a > b) std::swap(a, b);
    t0 = std::max(t0, a);
    t1 = std::min(t1, b);
    if (t0 > t1) return;
  }
  const double ax = x0 + delta[0] * t0, ay = y0 + delta[1] * t0;
  const double bx = x0 + delta[0] * t1, by = y0 + delta[1] * t1;
  const double dx = bx - ax, dy = by - ay;
  const double length2 = dx * dx + dy * dy;
  const int px0 = ClampToInt(std::floor(std::min(ax, bx) - radius), 0, image.width);
  const int px1 = ClampToInt(std::ceil(std::max(ax, bx) + radius), 0, image.width);
  const int py0 = ClampToInt(std::floor(std::min(ay, by) - radius), 0, image.height);
  const int py1 = ClampToInt(std::ceil(std::max(ay, by) + radius), 0, image.height);
  const double r2 = radius * radius;
  // Walk the rows of the clipped segment's box, testing only the span that
  // can lie within the radius of the line.
  const double spanHalf = radius * std::sqrt(length2) / std::max(std::fabs(dy), 1e-9);
  for (int py = py0; py < py1; py++) {
    const double cy = py + 0.5;
    int sx0 = px0, sx1 = px1;
    // For a nearly level line the division by dy would blow up, so the row keeps the full width of
    // the box.
    if (std::fabs(dy) > 1e-9) {
      // t is not clamped here: the span belongs to the endless line, whose band also contains the
      // round ends. With dx 3, dy 4 and radius 2, spanHalf is 2 * 5 / 4 = 2.5; the extra pixel on
      // each side absorbs rounding.
      const double t = (cy - ay) / dy;
      const double xc = ax + dx * t;
      sx0 = std::max(px0, ClampToInt(std::floor(xc - spanHalf - 1.0), 0, image.width));
      sx1 = std::min(px1, ClampToInt(std::ceil(xc + spanHalf + 1.0), 0, image.width));
    }
    for (int px = sx0; px < sx1; px++) {
      const double cx = px + 0.5;
      // The nearest point of the segment, by projection. Clamping t gives the line round ends, and
      // a segment of zero length becomes a disc.
      double t = length2 > 0.0 ? ((cx - ax) * dx + (cy - ay) * dy) / length2 : 0.0;
      t = std::clamp(t, 0.0, 1.0);
      const double ex = ax + dx * t - cx, ey = ay + dy * t - cy;
      if (ex * ex + ey * ey <= r2) SetPixel(image, px, py, colour);
    }
  }
}

int NumberWidth(int number, int scale) {
  const int count = static_cast<int>(Digits(number).size());
  // Each digit takes three columns and a blank one, less the blank after the last: 120 at scale 2
  // is (3 * 4 - 1) * 2 = 22 pixels.
  return (count * (DIGIT_COLUMNS + 1) - 1) * scale;
}

void DrawNumber(RgbImage& image, int x, int y, int number, int scale, Rgb ink, Rgb outline) {
  const std::string digits = Digits(number);
  // The outline of the whole number goes down before any ink; in a single pass the frame of one
  // cell would overwrite the ink of its neighbour.
  for (int pass = 0; pass < 2; pass++) {
    for (size_t i = 0; i < digits.size(); i++) {
      const uint8_t* rows = DIGIT_ROWS[digits[i] - '0'];
      const int left = x + static_cast<int>(i) * (DIGIT_COLUMNS + 1) * scale;
      for (int row = 0; row < DIGIT_LINES; row++)
        for (int column = 0; column < DIGIT_COLUMNS; column++) {
          if (!((rows[row] >> (DIGIT_COLUMNS - 1 - column)) & 1)) continue;
          const int sx = left + column * scale, sy = y + row * scale;
          if (pass == 0)
            FillRect(image, sx - 1, sy - 1, sx + scale + 1, sy + scale + 1, outline);
          else
            FillRect(image, sx, sy, sx + scale, sy + scale, ink);
        }
    }
  }
}
