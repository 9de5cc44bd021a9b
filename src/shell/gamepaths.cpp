/*
 * Works out where the game data lies and mounts it. InitPaths resets the shared gamePaths state,
 * takes the general switches out of the argument list, fills in what they left open from the
 * selected game's row, and mounts each mod directory under each base path. It also copies that
 * row's level version and light variant into the settings. The accessors return references into
 * the same state, so what they show changes with the next InitPaths or ResetGamePaths.
 */
#include "shell/gamepaths.h"

#include <cstring>

#include "common/files.h"
#include "formats/vfs.h"
#include "base/output.h"
#include "base/settings.h"

namespace {

// The first row is the default game; the row of nulls ends the search in SelectGame.
const GameConfig gameConfigs[] = {
    {"orlan", "baseorl", ".orl", "orlangame", 1, 46},
    {"fennic", "Main", ".fennic", "fennic", 1, 47},
    {"vorthex", "basevor", ".vor", "vorth", 0, 48},
    {nullptr, nullptr, nullptr, nullptr, 0, 0},
};

struct GamePathsState {
  const GameConfig* game = &gameConfigs[0];
  std::vector<std::string> basePaths;
  std::vector<std::string> modDirs;
};

GamePathsState gamePaths;

std::string ForwardSlashes(const char* text) {
  std::string copy = text;
  for (char& c : copy)
    if (c == '\\') c = '/';
  return copy;
}

// Null or empty text, and entries past the limit, are dropped without a message; duplicates are
// kept.
void AppendLimited(std::vector<std::string>& list, int limit, const char* text) {
  if (!text || !*text || static_cast<int>(list.size()) >= limit) return;
  list.push_back(ForwardSlashes(text));
}

// The install directory from an argument such as the program's own path:
// the text up to the end of the first component that holds engineDir.
bool FindBasePathIn(const char* argument, int index) {
  std::string copy = ForwardSlashes(argument);
  const char* engineDir = gamePaths.game->engineDir;
  size_t length = std::strlen(engineDir);
  PrintVerbose("Searching for \"%s\" in \"%s\" (%d)...\n", engineDir, copy.c_str(), index);
  // The match needs at least one character after it: a path that merely ends
  // in the install directory's name is not taken.
  for (size_t i = 0; i + length < copy.size(); i++) {
    // Matches anywhere in the path and ignores case: "/home/orlangame/bin/brask" gives
    // "/home/orlangame", and "/x/orlangame2/brask" gives "/x/orlangame2".
    if (CompareNoCaseN(copy.c_str() + i, engineDir, static_cast<int>(length))) continue;
    size_t end = copy.find('/', i + length);
    if (end != std::string::npos) copy.resize(end);
    AppendBasePath(copy.c_str());
    return true;
  }
  return false;
}

}  // namespace

// An unknown or empty name leaves the current selection as it is, so the game pointer is never
// null.
void SelectGame(const char* name) {
  if (!name || !*name) return;
  for (const GameConfig* game = gameConfigs; game->name; game++) {
    if (!CompareNoCase(game->name, name)) {
      gamePaths.game = game;
      return;
    }
  }
}

void AppendBasePath(const char* path) { AppendLimited(gamePaths.basePaths, MAX_BASE_PATHS, path); }
void AppendModDir(const char* name) { AppendLimited(gamePaths.modDirs, MAX_MOD_DIRS, name); }

const GameConfig& SelectedGame() { return *gamePaths.game; }
const std::vector<std::string>& BasePaths() { return gamePaths.basePaths; }
const std::vector<std::string>& ModDirs() { return gamePaths.modDirs; }
void ResetGamePaths() { gamePaths = GamePathsState(); }

void InitPaths(int* argc, char** argv) {
  PrintVerbose("--- InitPaths ---\n");
  ResetGamePaths();

  // Arguments are only marked during the scan and removed afterwards, so the indexes stay valid
  // while it runs.
  std::vector<bool> removed(static_cast<size_t>(*argc), false);
  bool basePathGiven = false;
  for (int i = 0; i < *argc; i++) {
    const char* arg = argv[i];
    bool isGame = !std::strcmp(arg, "-game");
    bool isBasePath = !std::strcmp(arg, "-fs_basepath");
    bool isModDir = !std::strcmp(arg, "-fs_game");
    if (!isGame && !isBasePath && !isModDir) continue;
    if (i + 1 >= *argc) {
      if (isGame) Error("Out of arguments: no game specified after \"%s\"", arg);
      Error("Out of arguments: no path specified after \"%s\"", arg);
    }
    const char* value = argv[i + 1];
    if (isGame) {
      SelectGame(value);
    } else if (isBasePath) {
      AppendBasePath(value);
      basePathGiven = true;
    } else {
      AppendModDir(value);
    }
    removed[static_cast<size_t>(i)] = removed[static_cast<size_t>(i) + 1] = true;
    i++;
  }
  if (!basePathGiven) Print("*********** WARNING ***********\nMissing general switch: \"-fs_basepath\"\n\n");

  // Closes the gaps in place: {brask, -game, fennic, -v, a} becomes {brask, -v, a} with a count of
  // 3 and a null after it.
  int kept = 0;
  for (int i = 0; i < *argc; i++)
    if (!removed[static_cast<size_t>(i)]) argv[kept++] = argv[i];
  if (kept < *argc) argv[kept] = nullptr;
  *argc = kept;

  // Added after the scan because -game may stand anywhere; the directories from -fs_game therefore
  // come first in the list.
  AppendModDir(gamePaths.game->defaultModDir);

  // Tries the remaining arguments in order, the program's own path first, and stops at the first
  // that yields a base path.
  for (int i = 0; gamePaths.basePaths.empty() && i < *argc; i++) FindBasePathIn(argv[i], i);
  if (gamePaths.basePaths.empty()) AppendBasePath("../");

  for (const std::string& mod : gamePaths.modDirs)
    for (const std::string& base : gamePaths.basePaths)
      MountDirectory(FormatString("%s/%s/", base.c_str(), mod.c_str()));

  settings.bspVersion = gamePaths.game->bspVersion;
  settings.lightSpawnflagVariant = gamePaths.game->lightSpawnflagVariant;
  Print("\n");
}
