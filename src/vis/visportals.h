// Turning the portal file into the visibility run's sides, faces and clusters.
#pragma once

#include <cstddef>
#include <string>

// Reads the file, or ends with an error naming what is wrong and where.
void LoadPortals(const std::string& path);
// The same on a file image in memory.
void LoadPortalText(const char* text, size_t length);

// The visibility lump's header words, written by LoadPortals.
void WriteVisHeader();
