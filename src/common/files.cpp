/*
 * Loads and saves whole files, edits path strings and wraps malloc, ending the run through Error
 * on failures that callers are not expected to handle. A load passes through OpenRegular to
 * ReadOpenFile, which closes the stream and leaves the buffer to the caller. A save writes
 * straight to its target or, in SaveSpansAtomic, fills a temporary file and renames it. The
 * functions depend on errno, cleared before a write or close so that an old reason is not
 * reported.
 */
#include "common/files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/output.h"

namespace {

constexpr int64_t MAX_FILE_SIZE = int64_t(1) << 31;

bool IsRegularFile(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// Opens a regular file for binary reading, or returns null.
FILE* OpenRegular(const std::string& path) {
  // On Linux fopen can succeed on a directory and can block on a pipe, so the kind is tested
  // first; stat follows links, so a link to a regular file passes.
  if (!IsRegularFile(path)) return nullptr;
  return std::fopen(path.c_str(), "rb");
}

int64_t ReadOpenFile(FILE* file, const std::string& path, char** buffer, bool padded) {
  // FileSize puts the position back, so the read below still starts at the beginning of the file.
  int64_t length = FileSize(file);
  if (length < 0 || length >= MAX_FILE_SIZE) {
    std::fclose(file);
    Error("%s is too large (2 GiB or more)", path.c_str());
  }
  size_t capacity = static_cast<size_t>(length) + 1;
  // Rounds up to whole 4096-byte blocks and adds one for the NUL: 5000 bytes give 8192 + 1, 4096
  // give 4096 + 1.
  if (padded) capacity = (static_cast<size_t>(length) + 4095) / 4096 * 4096 + 1;
  char* data = static_cast<char*>(safe_malloc(capacity, FormatString("contents of %s", path.c_str()).c_str()));
  // malloc leaves memory unset, so this is what makes the padding after the data read as zero.
  if (padded) std::memset(data, 0, capacity);
  ReadOrDie(file, data, static_cast<size_t>(length));
  data[length] = 0;
  std::fclose(file);
  *buffer = data;
  return length;
}

}  // namespace

void* safe_malloc(size_t size, const char* label) {
  // malloc(0) may return null, which would look like a failure, so one byte is requested instead.
  void* p = std::malloc(size ? size : 1);
  if (!p) Error("%s: safe_malloc failed on allocation of %zu bytes", label, size);
  return p;
}

char* DuplicateString(const char* text) {
  size_t length = std::strlen(text);
  char* copy = static_cast<char*>(safe_malloc(length + 1, "DuplicateString"));
  std::memcpy(copy, text, length + 1);
  return copy;
}

// An equality test, not an ordering: any difference gives -1, whichever string is greater. Only a
// to z are folded, so other bytes must match exactly.
int CompareNoCaseN(const char* a, const char* b, int n) {
  for (int i = 0; i < n; i++) {
    int c1 = static_cast<unsigned char>(a[i]);
    int c2 = static_cast<unsigned char>(b[i]);
    if (c1 != c2) {
      if (c1 >= 'a' && c1 <= 'z') c1 -= 'a' - 'A';
      if (c2 >= 'a' && c2 <= 'z') c2 -= 'a' - 'A';
      if (c1 != c2) return -1;
    }
    if (c1 == 0) return 0;
  }
  return 0;
}

int CompareNoCase(const char* a, const char* b) { return CompareNoCaseN(a, b, 99999); }

int64_t FileSize(FILE* file) {
  long position = std::ftell(file);
  if (position < 0 || fseeko(file, 0, SEEK_END) != 0) return -1;
  int64_t end = ftello(file);
  fseeko(file, position, SEEK_SET);
  return end;
}

FILE* OpenWriteOrDie(const std::string& path) {
  FILE* file = std::fopen(path.c_str(), "wb");
  if (!file) Error("Error opening %s", path.c_str());
  return file;
}

FILE* OpenReadOrDie(const std::string& path) {
  FILE* file = OpenRegular(path);
  if (!file) Error("Error opening %s", path.c_str());
  return file;
}

void ReadOrDie(FILE* file, void* buffer, size_t count) {
  if (std::fread(buffer, 1, count, file) != count) Error("File read failure");
}

namespace {

// The system's reason for the last failed call, or a stand-in when it gave none.
std::string LastReason() { return errno ? std::strerror(errno) : "the data did not all reach the disk"; }

[[noreturn]] void WriteFailure(const std::string& path, const std::string& reason) {
  Error("File write failure: %s: %s", path.c_str(), reason.c_str());
}

}  // namespace

void WriteOrDie(FILE* file, const void* buffer, size_t count, const std::string& path) {
  errno = 0;
  if (std::fwrite(buffer, 1, count, file) != count) {
    // Taken before fclose, which may change errno.
    const std::string reason = LastReason();
    std::fclose(file);
    WriteFailure(path, reason);
  }
}

int FileIsReadable(const std::string& path) {
  FILE* file = OpenRegular(path);
  if (!file) return 0;
  std::fclose(file);
  return 1;
}

int64_t LoadWholeFile(const std::string& path, char** buffer) {
  return ReadOpenFile(OpenReadOrDie(path), path, buffer, false);
}

int64_t LoadWholeFilePadded(const std::string& path, char** buffer) {
  return ReadOpenFile(OpenReadOrDie(path), path, buffer, true);
}

// Only a failed open returns -1; a file that is too large or a failed read still ends the run.
int64_t TryLoadWholeFile(const std::string& path, char** buffer) {
  *buffer = nullptr;
  FILE* file = OpenRegular(path);
  if (!file) return -1;
  return ReadOpenFile(file, path, buffer, false);
}

void SaveWholeFile(const std::string& path, const void* buffer, size_t length) {
  FILE* file = OpenWriteOrDie(path);
  WriteOrDie(file, buffer, length, path);
  errno = 0;
  // Buffered bytes may be written out only on closing, so a full disk can show up here after a
  // successful fwrite.
  if (std::fclose(file) != 0) WriteFailure(path, LastReason());
}

void SaveWholeFileAtomic(const std::string& path, const void* buffer, size_t length) {
  SaveSpansAtomic(path, {{buffer, length}});
}

void SaveSpansAtomic(const std::string& path, const std::vector<FileSpan>& spans) {
  std::string temporary = path + ".tmp";
  // The suffix takes four bytes, so path itself may have at most 1019: 1019 + 4 = 1023 passes, one
  // more is refused.
  CheckPathLength(temporary, "Output file name");
  FILE* file = OpenWriteOrDie(temporary);
  errno = 0;
  bool written = true;
  for (const FileSpan& span : spans) {
    if (span.length == 0) continue;
    written = std::fwrite(span.data, 1, span.length, file) == span.length;
    if (!written) break;
  }
  std::string reason = written ? std::string() : LastReason();
  errno = 0;
  const bool closed = std::fclose(file) == 0;
  // An earlier write failure keeps its own reason; the close supplies one only when the writes
  // succeeded.
  if (written && !closed) reason = LastReason();
  if (!written || !closed) {
    std::remove(temporary.c_str());
    WriteFailure(path, reason);
  }
  // On POSIX rename replaces an existing file in one step, so a reader opening path finds the old
  // contents or the complete new ones.
  if (std::rename(temporary.c_str(), path.c_str()) != 0) {
    std::remove(temporary.c_str());
    Error("Error renaming %s to %s", temporary.c_str(), path.c_str());
  }
}

void CheckPathLength(const std::string& path, const char* what) {
  if (path.size() >= MAX_PATH_LENGTH)
    Error("%s is too long (%zu bytes, the limit is %zu): %.64s...", what, path.size(), MAX_PATH_LENGTH - 1,
          path.c_str());
}

std::string GetWorkingDirectory() {
  std::vector<char> buffer(4096);
  while (!getcwd(buffer.data(), buffer.size())) {
    if (errno != ERANGE) Error("Cannot read the working directory");
    buffer.resize(buffer.size() * 2);
  }
  std::string directory(buffer.data());
  directory += '/';
  for (char& c : directory)
    if (c == '\\') c = '/';
  return directory;
}

std::string MakeAbsolutePath(const std::string& path) {
  CheckPathLength(path, "Path");
  if (!path.empty() && (path[0] == '/' || path[0] == '\\' || (path.size() > 1 && path[1] == ':'))) return path;
  std::string absolute = GetWorkingDirectory() + path;
  CheckPathLength(absolute, "Absolute path");
  return absolute;
}

void AppendMissingExtension(std::string& path, const char* extension) {
  // Stops at the last separator, so a dot in a directory name does not count: a.b/c with .map
  // becomes a.b/c.map. Index 0 is not examined, so a lone leading dot is no extension.
  for (size_t i = path.size(); i-- > 1;) {
    char c = path[i];
    if (c == '/' || c == '\\') break;
    if (c == '.') return;
  }
  path += extension;
}

void RemoveExtension(std::string& path) {
  if (path.empty()) return;
  size_t i = path.size() - 1;
  while (i > 0 && path[i] != '.') {
    // No dot follows the last slash, so a.b/c stays as it is.
    if (path[i - 1] == '/') return;
    i--;
  }
  if (i > 0) path.resize(i);
}

std::string GetExtension(const std::string& path) {
  size_t dot = path.rfind('.');
  if (dot == std::string::npos) return std::string();
  return path.substr(dot + 1);
}
