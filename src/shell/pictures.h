// The picture run: PNG pictures of a level's lightmap pages and a top-down
// overview with its lights and leak line, written beside the level.
#pragma once

#include <string>

struct PicturesSettings {
  int page = -1;  // -page: that lightmap page alone
  int size = 1024;  // -size: pixels on the overview's longer side
};

// Entry of the run; argv[0] is the mode switch itself.
int PicturesMain(int argc, char** argv);
void PrintPicturesHelp();
// Parses the switches from argv[1] on and returns the index of the level
// argument, which must be the last one.
int ParsePicturesSwitches(int argc, char** argv, PicturesSettings* out);
