// Placeholder until game paths land: strips the general switches only.
#include "shell/gamepaths.h"

#include <cstring>

#include "shell/output.h"

void InitPaths(int* argc, char** argv) {
  int kept = 0;
  for (int i = 0; i < *argc; i++) {
    if (!std::strcmp(argv[i], "-game") || !std::strcmp(argv[i], "-fs_basepath") || !std::strcmp(argv[i], "-fs_game")) {
      if (i + 1 >= *argc) Error("Out of arguments: no path specified after \"%s\"", argv[i]);
      i++;
      continue;
    }
    argv[kept++] = argv[i];
  }
  *argc = kept;
}
