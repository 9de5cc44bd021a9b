// The virtual file system: game directories and the .bnd archives in them,
// seen as one name space of game-relative names.
#pragma once

#include <cstdint>
#include <string>

constexpr int MAX_MOUNTED_DIRS = 7;

void MountDirectory(const std::string& path);
// How many files of that name exist: one per mounted directory that has it,
// one per archive entry of that name.
int CountGameFiles(const std::string& name);
// Loads the index-th file of that name (directories in mount order, then
// archive entries), or with index -1 the plain path name. Returns the size and
// a safe_malloc buffer with a NUL after the data (release with free()), or -1
// and a null buffer when there is no such file.
int64_t LoadGameFile(const std::string& name, char** buffer, int index);
// Unmounts everything, so a test starts clean.
void ResetVfs();
