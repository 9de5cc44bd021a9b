// Memory, whole-file input and output, path names, names without case, byte order.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

constexpr size_t MAX_PATH_LENGTH = 1024;  // paths of this many bytes or more are refused

// Allocates size bytes (contents undefined); a failure ends the run with an
// error naming what the memory was for (the label: a table, "image pixels of
// <file>").
void* safe_malloc(size_t size, const char* label);
char* DuplicateString(const char* text);
int CompareNoCaseN(const char* a, const char* b, int n);
int CompareNoCase(const char* a, const char* b);

int64_t FileSize(FILE* file);
FILE* OpenWriteOrDie(const std::string& path);
FILE* OpenReadOrDie(const std::string& path);
void ReadOrDie(FILE* file, void* buffer, size_t count);
// A failure closes the file and ends the run with an error naming path and the reason.
void WriteOrDie(FILE* file, const void* buffer, size_t count, const std::string& path);
// 1 when path is a regular file that can be opened for reading, else 0.
int FileIsReadable(const std::string& path);
// The loaders return the length and a safe_malloc buffer with a NUL after the
// data; release it with free(). Only regular files under 2 GiB are accepted.
int64_t LoadWholeFile(const std::string& path, char** buffer);
int64_t LoadWholeFilePadded(const std::string& path, char** buffer);
// -1 and a null buffer when the file cannot be opened.
int64_t TryLoadWholeFile(const std::string& path, char** buffer);
void SaveWholeFile(const std::string& path, const void* buffer, size_t length);
// Writes to a temporary file beside path and renames it into place once complete.
void SaveWholeFileAtomic(const std::string& path, const void* buffer, size_t length);
// The same, with the contents gathered from spans in order, so a caller need
// not copy its tables into one buffer first.
struct FileSpan {
  const void* data;
  size_t length;
};
void SaveSpansAtomic(const std::string& path, const std::vector<FileSpan>& spans);

// Refuses a path of MAX_PATH_LENGTH bytes or more with a clear error.
void CheckPathLength(const std::string& path, const char* what);
std::string GetWorkingDirectory();
std::string MakeAbsolutePath(const std::string& path);
void AppendMissingExtension(std::string& path, const char* extension);
void RemoveExtension(std::string& path);
std::string GetExtension(const std::string& path);

inline int16_t BigEndianShort(int16_t v) {
  uint16_t u = static_cast<uint16_t>(v);
  return static_cast<int16_t>(static_cast<uint16_t>((u >> 8) | (u << 8)));
}
inline int32_t BigEndianLong(int32_t v) { return static_cast<int32_t>(__builtin_bswap32(static_cast<uint32_t>(v))); }
inline int16_t LittleEndianShort(int16_t v) { return v; }
inline int32_t LittleEndianLong(int32_t v) { return v; }
inline float LittleEndianFloat(float v) { return v; }
