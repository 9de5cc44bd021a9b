// PNG files of RGB pictures, encoded by libpng.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Rows from the top, three bytes (red, green, blue) a pixel.
struct RgbImage {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> pixels;

  RgbImage() = default;
  RgbImage(int w, int h, uint8_t red, uint8_t green, uint8_t blue);
  uint8_t* At(int x, int y) { return &pixels[(static_cast<size_t>(y) * width + x) * 3]; }
  const uint8_t* At(int x, int y) const { return &pixels[(static_cast<size_t>(y) * width + x) * 3]; }
};

// Pictures are for looking at, so the fastest deflate level is used: on a
// lit lightmap sheet about a quarter of the default level's time, for a file
// up to two thirds larger.
constexpr int PNG_COMPRESSION_LEVEL = 1;

// The whole PNG file; name is used in messages. A libpng failure ends the
// run through Error.
std::vector<uint8_t> EncodePng(const RgbImage& image, const std::string& name);
// Encodes and writes to a temporary name beside path, then renames it into
// place, so a failure never leaves a half-written picture.
void SavePngFile(const std::string& path, const RgbImage& image);
