// The virtual file system: game directories and the .bnd archives in them,
// seen as one name space of game-relative names.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

constexpr int MAX_MOUNTED_DIRS = 7;
constexpr size_t MAX_MOUNTED_DIR_LENGTH = 260;
// Entry names this long or longer are skipped when an archive is indexed.
constexpr size_t MAX_ARCHIVE_ENTRY_NAME = 255;
// A deflated entry may claim at most this many bytes out per byte in.
constexpr uint64_t MAX_DEFLATE_RATIO = 1032;
// Components a directory look-up follows at most.
constexpr size_t MAX_PATH_COMPONENTS = 64;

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

// Lower case with "/" separators: the form archive entries are indexed by.
std::string NormaliseGameName(const std::string& name);
// The path of name inside a mounted directory (dir ends in "/"): the name as
// given when that opens, else component by component the name as given when
// it is there (a directory in the middle, a readable file at the end), else
// its bytewise-first case variant, and no other is ever tried; "." and ".."
// stay as they are. Empty when there is none, and for a name of more than
// MAX_PATH_COMPONENTS components.
std::string ResolveInDirectory(const std::string& dir, const std::string& name);

// The mounted state, for tests and tools.
int MountedDirCount();
const std::string& MountedDir(int index);
int ArchiveCount();
const std::string& ArchivePath(int index);
int ArchiveEntryCount();
const std::string& ArchiveEntryName(int entry);
int64_t ArchiveEntrySize(int entry);
// Loads one archive entry like LoadGameFile does: its size, or -1 (with a
// warning naming archive and entry) when it cannot be read or is damaged.
int64_t LoadArchiveEntry(int entry, char** buffer);
// The entries of that name in entry order: through the name index, and by
// walking the whole list (the reference the index must agree with).
std::vector<int> FindArchiveEntries(const std::string& name);
std::vector<int> ScanArchiveEntries(const std::string& name);
