// Game configuration and search paths: the general switches, the selected
// game and the directories mounted in the virtual file system.
#pragma once

// Removes -game, -fs_basepath and -fs_game (with their values) from argv,
// lowers argc, selects the game and mounts its directories.
void InitPaths(int* argc, char** argv);
