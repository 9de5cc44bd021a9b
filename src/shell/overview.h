// The top-down picture of a level: the world model's surfaces seen from
// above, the lights and the leak line.
#pragma once

#include <vector>

#include "common/mathlib.h"
#include "formats/png.h"

constexpr int OVERVIEW_DEFAULT_SIZE = 1024;
constexpr int OVERVIEW_MIN_SIZE = 16;
constexpr int OVERVIEW_MAX_SIZE = 8192;

// How world x and y map onto the picture: x to the right, y up.
struct OverviewFrame {
  double minX = 0.0;
  double maxY = 0.0;
  double scale = 1.0;   // pixels a world unit
  double margin = 0.0;  // pixels around the level
  int width = 0;
  int height = 0;
  double PixelX(double x) const { return margin + 0.5 + (x - minX) * scale; }
  double PixelY(double y) const { return margin + 0.5 + (maxY - y) * scale; }
};

struct OverviewStats {
  int surfaces = 0;       // of the world model that were drawn
  int triangles = 0;      // facing up, so drawn
  int badSurfaces = 0;    // pointing outside the level's tables, left out
  int lights = 0;
  bool lit = false;       // filled from lightmaps and vertex colours
};

// Why no overview can be drawn, or OVERVIEW_OK.
enum OverviewProblem { OVERVIEW_OK, OVERVIEW_NO_WORLD_MODEL, OVERVIEW_NO_SURFACES };
OverviewProblem CheckOverview();

// The frame that fits the world model's surfaces and the leak points into
// size pixels on the longer side.
OverviewFrame FrameOverview(int size, const std::vector<Vec3>& leakLine);
// Needs CheckOverview() == OVERVIEW_OK and the entities parsed.
RgbImage DrawOverview(int size, const std::vector<Vec3>& leakLine, OverviewFrame* frame, OverviewStats* stats);

constexpr unsigned char LEAK_RED[3] = {255, 0, 0};
