// Reading the portal file into the visibility run's tables.
#pragma once

#include <cstddef>
#include <string>

#include "vis/visdata.h"

// Reads the file, or ends with an error naming what is wrong and where.
void LoadPortals(const std::string& path);
// The same on a file image in memory.
void LoadPortalText(const char* text, size_t length);

// Plane through the polygon's points 0, 1 and 2 (normal (p2 - p0) x (p1 - p0)),
// or, when those three are nearly collinear, through the best-conditioned
// triple that keeps point 0. False when the polygon has no area.
bool PlaneOfVisWinding(const std::vector<Vec3>& points, PlaneEquation& plane);

// The visibility lump's header words, written by LoadPortals.
void WriteVisHeader();
