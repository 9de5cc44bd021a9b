// Feeds arbitrary bytes to the archive reader as a mounted .bnd file, then
// loads every entry it indexed.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "formats/vfs.h"
#include "base/output.h"

namespace {

void Silent(const char*, size_t) {}

std::string scratch;

void RemoveScratch() {
  std::error_code ignored;
  std::filesystem::remove_all(scratch, ignored);
}

void Setup() {
  SetFatalHandler(ThrowOnFatal);
  SetConsoleSink(Silent);
  std::string pattern = (std::filesystem::temp_directory_path() / "halvo-fuzz-archive-XXXXXX").string();
  if (!mkdtemp(pattern.data())) std::abort();
  scratch = pattern;
  std::atexit(RemoveScratch);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = (Setup(), true);
  (void)ready;
  std::string path = scratch + "/a.bnd";
  FILE* file = std::fopen(path.c_str(), "wb");
  if (!file) std::abort();
  if (size && std::fwrite(data, 1, size, file) != size) std::abort();
  std::fclose(file);
  try {
    ResetVfs();
    MountDirectory(scratch);
    for (int i = 0; i < ArchiveEntryCount(); i++) {
      char* buffer = nullptr;
      int64_t length = LoadArchiveEntry(i, &buffer);
      if ((length < 0) != (buffer == nullptr)) std::abort();
      if (buffer && buffer[length] != 0) std::abort();
      std::free(buffer);
      // The name index must give exactly what a walk of all entries gives.
      if (FindArchiveEntries(ArchiveEntryName(i)) != ScanArchiveEntries(ArchiveEntryName(i))) std::abort();
    }
  } catch (const FatalError&) {
  }
  ResetVfs();
  return 0;
}
