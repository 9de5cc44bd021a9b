// Feeds arbitrary bytes as a game-relative name to the directory look-up of
// a generated tree full of case twins and links; counting and loading must
// agree on every name.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "fuzz_support.h"
#include "formats/vfs.h"

namespace {

// The tree sits this deep below the scratch root, so a name with no more ".."
// than this never resolves outside the scratch directory.
constexpr int TREE_DEPTH = 8;
constexpr size_t MAX_NAME_BYTES = 1100;  // a little over what a path may hold

std::string scratch;

void RemoveScratch() {
  std::error_code ignored;
  std::filesystem::remove_all(scratch, ignored);
}

void Put(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  FILE* file = std::fopen(path.c_str(), "wb");
  if (!file) std::abort();
  if (!text.empty() && std::fwrite(text.data(), 1, text.size(), file) != text.size()) std::abort();
  std::fclose(file);
}

void Link(const std::string& target, const std::string& path) { std::filesystem::create_symlink(target, path); }

void MakeTree() {
  std::string pattern = (std::filesystem::temp_directory_path() / "halvo-fuzz-lookup-XXXXXX").string();
  if (!mkdtemp(pattern.data())) std::abort();
  scratch = pattern;
  std::atexit(RemoveScratch);
  std::string tree = scratch;
  for (int i = 0; i < TREE_DEPTH; i++) tree += "/d" + std::to_string(i);
  tree += "/";
  Put(tree + "Tex/a.tga", "Tex a");
  Put(tree + "Tex/Shader.txt", "Tex shader");
  Put(tree + "tex/a.tga", "tex a");
  Put(tree + "tex/b.tga", "tex b");
  Put(tree + "TEX/A.TGA", "TEX A");
  Put(tree + "tex/Sub/x", "x");
  Put(tree + "tex/sub/y", "y");
  Put(tree + "file.txt", "file");
  Put(tree + "FILE.TXT", "FILE");
  Put(tree + "File.txt", "File");
  Put(tree + "Dir", "a file named like a directory");
  Put(tree + "dir/f", "f");
  Put(tree + "empty", "");
  Put(tree + "deep/Deep/DEEP/z", "z");
  Link(".", tree + "a");
  Link(".", tree + "A");
  Link("..", tree + "tex/a");
  Link(".", tree + "tex/A");
  Link("loop", tree + "loop");
  Link("l2", tree + "l1");
  Link("l1", tree + "l2");
  Link("nowhere", tree + "dangle");
  Link("tex", tree + "Dangle");
  MountDirectory(tree);
  MountDirectory(tree + "tex");
}

// More ".." components than the tree is deep could reach the rest of the
// machine's files.
bool StaysInScratch(const std::string& name) {
  int ups = 0;
  size_t begin = 0;
  while (begin <= name.size()) {
    size_t end = name.find_first_of("/\\", begin);
    if (end == std::string::npos) end = name.size();
    if (name.compare(begin, end - begin, "..") == 0) ups++;
    begin = end + 1;
  }
  return ups <= TREE_DEPTH;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  PrepareFuzzInput();
  static bool ready = (MakeTree(), true);
  (void)ready;
  std::string name(reinterpret_cast<const char*>(data), size < MAX_NAME_BYTES ? size : MAX_NAME_BYTES);
  if (!StaysInScratch(name)) return 0;
  try {
    int count = CountGameFiles(name);
    if (count < 0 || count > MountedDirCount()) std::abort();
    for (int k = 0; k <= count; k++) {
      char* buffer = nullptr;
      int64_t length = LoadGameFile(name, &buffer, k);
      if ((k < count) != (length >= 0) || (length < 0) != (buffer == nullptr)) std::abort();
      if (buffer && buffer[length] != 0) std::abort();
      std::free(buffer);
    }
  } catch (const FatalError&) {
  }
  return 0;
}
