// Placeholder until the archive reader lands: plain paths only.
#include "formats/vfs.h"

#include "common/files.h"

void MountDirectory(const std::string&) {}
int CountGameFiles(const std::string&) { return 0; }
int64_t LoadGameFile(const std::string& name, char** buffer, int index) {
  *buffer = nullptr;
  if (index != -1) return -1;
  return TryLoadWholeFile(name, buffer);
}
void ResetVfs() {}
