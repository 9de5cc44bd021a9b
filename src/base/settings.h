// Process-wide run settings: compile switches, the paths named after the map,
// and the values of the selected game that lower layers read.
#pragma once

#include <string>

struct Settings {
  bool verbose = false;
  int threads = -1;  // -1: use the processor count
  int samplesize = 16;
  float microvolume = 1.0f;

  bool glview = false;
  bool drawflag = false;
  bool nowater = false;
  bool noopt = false;
  bool nofill = false;
  bool nodetail = false;
  bool fulldetail = false;
  bool onlyents = false;
  bool onlytextures = false;
  bool nofog = false;
  bool nosubdivide = false;
  bool leaktest = false;
  bool verboseentities = false;
  bool nocurves = false;
  bool notjunc = false;
  bool expand = false;
  bool showseams = false;
  bool fakemap = false;
  bool custinfoparms = false;
  bool flares = false;
  bool nopatchfix = false;

  std::string sourcePath;   // map argument made absolute, extension removed
  std::string mapPath;      // map argument made absolute, ".map" added
  std::string tempMapPath;  // -tempname
  std::string outputBase;   // "/tmp" after -tmpout

  // Of the selected game (set by InitPaths).
  int bspVersion = 46;
  int lightSpawnflagVariant = 1;
};

extern Settings settings;
void ResetSettings();

// A switch's whole-number value, as atoi reads it, with values beyond int
// clamped to its ends instead of undefined.
int ReadClampedInt(const char* text);
