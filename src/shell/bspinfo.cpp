#include "shell/bspinfo.h"

#include <sys/stat.h>

#include <cstdio>
#include <string>

#include "common/files.h"
#include "formats/bspfile.h"
#include "formats/entities.h"
#include "base/output.h"

namespace {

// The size as the listing shows it: 0 when the file cannot be opened.
// Only a regular file has a size: a directory or a FIFO named as a level
// counts as a file that cannot be opened (opening a FIFO would wait forever).
int64_t SizeOfFile(const std::string& path) {
  struct stat info;
  if (stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return 0;
  return static_cast<int64_t>(info.st_size);
}

}  // namespace

void BspInfo(int count, char** paths) {
  Print(count <= 1 ? "%d map to process\n" : "%d maps to process\n", count);
  if (count < 1) Error("Out of arguments: no file(s) to process");
  CleanFeedbackFiles();
  for (int i = 0; i < count; i++) {
    Print("---------- Info -----------\n");
    std::string path = paths[i];
    CheckPathLength(path, "Level file name");
    AppendMissingExtension(path, ".bsp");
    int64_t size = SizeOfFile(path);
    Print("Mapfile: %s\nSize   : %lli bytes\n", path.c_str(), static_cast<long long>(size));
    Print("---------------------------\n");
    Print("| Qty |   Objects   |Bytes|\n");
    Print("---------------------------\n");
    EmptyEntityList();
    ReadBspFile(path);
    PrintBspLumpTable();
    Print("---------------------------");
    if (i + 1 < count) {
      Print("\n***************************");
      Print("\n*-- Next file --------- #%d", i + 2);
      Print("\n***************************\n");
    } else {
      SaveFeedback(FEEDBACK_INFO);
    }
  }
}
