// The portal file as the volume lighter reads it: two records per portal
// line, one in each cluster it joins, checked against the loaded level.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Reads the file ("-" is standard input), or ends with an error.
void LoadLightPortals(const std::string& path);
// The same on a file image in memory.
void LoadLightPortalText(const char* text, size_t length);
// The level's cluster count: the visibility header's, else one more than the
// largest leaf cluster.
int64_t LightLevelClusterCount();
