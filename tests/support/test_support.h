// Helpers shared by the test executables.
#pragma once

#include <string>
#include <vector>

// A fresh directory under the system's temporary directory, removed with its
// contents at the end of the scope. With enter set, it is also the working
// directory for the scope.
class TempDir {
 public:
  explicit TempDir(bool enter = false);
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
  std::string previous_;
};

void WriteFile(const std::string& path, const std::string& bytes);
std::string ReadFile(const std::string& path);
bool FileExists(const std::string& path);

// Collects everything the output functions send to the console.
class ConsoleCapture {
 public:
  ConsoleCapture();
  ~ConsoleCapture();
  std::string Text() const;
  void Clear();
};

struct CommandResult {
  int exitCode = -1;
  std::string output;  // standard output
};
// Runs the built brask with the arguments in the given directory.
CommandResult RunBrask(const std::vector<std::string>& arguments, const std::string& directory);
// Parses an XML file with libxml2; returns false when it is not well-formed.
bool IsWellFormedXml(const std::string& path);
