// The leak line a leaking compile writes beside the level: one point a line,
// from the outside of the level towards the entity that leaks.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "common/mathlib.h"

// Far more points than a level has portals on any path.
constexpr int MAX_LEAK_POINTS = 1 << 20;
// Points of a level lie within +-65536; anything far beyond is a broken file.
constexpr double MAX_LEAK_COORD = 1048576.0;

// The points of a leak line file's text; name is used in messages. A line
// that does not hold three finite numbers in range ends the run through Error.
std::vector<Vec3> ParseLeakLine(const char* text, size_t length, const std::string& name);
// False (and no points) when there is no such file; its points otherwise.
bool LoadLeakLine(const std::string& path, std::vector<Vec3>* points);
