// Game configuration and search paths: the general switches, the selected
// game and the directories mounted in the virtual file system.
#pragma once

#include <string>
#include <vector>

struct GameConfig {
  const char* name;
  const char* defaultModDir;
  const char* perUserDir;  // kept with the game; this system has no per-user data
  const char* engineDir;   // name of the install directory the base-path search looks for
  int lightSpawnflagVariant;
  int bspVersion;
};

constexpr int MAX_BASE_PATHS = 10;
constexpr int MAX_MOD_DIRS = 10;

// Removes -game, -fs_basepath and -fs_game (with their values) from argv,
// lowers argc, selects the game and mounts its directories.
void InitPaths(int* argc, char** argv);
// Selects the game of that name, ignoring case; a null, empty or unknown name
// keeps the current selection.
void SelectGame(const char* name);
// Append a copy with "/" for every "\\"; null, empty or beyond 10 entries is ignored.
void AppendBasePath(const char* path);
void AppendModDir(const char* name);

const GameConfig& SelectedGame();
const std::vector<std::string>& BasePaths();
const std::vector<std::string>& ModDirs();
// Back to the first game and empty lists, so a test starts clean.
void ResetGamePaths();
