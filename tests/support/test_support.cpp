/*
 * Gives tests scratch directories, whole-file reads and writes, captured console text, a child
 * process run and an XML check. TempDir and ConsoleCapture tie their effect to a scope, undoing it
 * in the destructor. RunBrask forks, collects the child's standard output through a pipe and then
 * reaps it.
 */
#include "test_support.h"

#include <libxml/parser.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "base/output.h"

TempDir::TempDir(bool enter) {
  std::string pattern = (std::filesystem::temp_directory_path() / "halvo-test-XXXXXX").string();
  // mkdtemp replaces the X's in place, so pattern holds the real name afterwards.
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
  if (enter) {
    // previous_ stays empty unless the directory is entered, which is how the destructor knows
    // whether to go back.
    previous_ = std::filesystem::current_path().string();
    std::filesystem::current_path(path_);
  }
}

TempDir::~TempDir() {
  // The error_code overloads keep a failed clean-up from throwing out of the destructor.
  std::error_code ignored;
  if (!previous_.empty()) std::filesystem::current_path(previous_, ignored);
  // HALVO_KEEP_TEST_DIRS keeps what a test wrote, so its levels can be checked by hand.
  if (std::getenv("HALVO_KEEP_TEST_DIRS")) return;
  std::filesystem::remove_all(path_, ignored);
}

void WriteFile(const std::string& path, const std::string& bytes) {
  std::filesystem::path p(path);
  if (p.has_parent_path()) std::filesystem::create_directories(p.parent_path());
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string ReadFile(const std::string& path) {
  // A file that cannot be opened reads as an empty string, not as an error.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

bool FileExists(const std::string& path) { return std::filesystem::exists(path); }

namespace {
// One buffer serves every ConsoleCapture, so a second one clears the text of the first.
std::string captured;
void CaptureSink(const char* text, size_t length) { captured.append(text, length); }
}  // namespace

ConsoleCapture::ConsoleCapture() {
  captured.clear();
  SetConsoleSink(CaptureSink);
}
ConsoleCapture::~ConsoleCapture() { SetConsoleSink(nullptr); }
std::string ConsoleCapture::Text() const { return captured; }
void ConsoleCapture::Clear() { captured.clear(); }

CommandResult RunBrask(const std::vector<std::string>& arguments, const std::string& directory) {
  int pipeEnds[2];
  if (pipe(pipeEnds) != 0) throw std::runtime_error("pipe failed");
  pid_t child = fork();
  if (child == 0) {
    dup2(pipeEnds[1], 1);
    close(pipeEnds[0]);
    close(pipeEnds[1]);
    // _exit skips the exit handlers and stdio buffers copied from the test process.
    if (chdir(directory.c_str()) != 0) _exit(127);
    std::vector<char*> argv;
    std::string exe = BRASK_EXE;
    argv.push_back(exe.data());
    std::vector<std::string> copies = arguments;
    for (auto& a : copies) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(exe.c_str(), argv.data());
    _exit(127);
  }
  // The parent's write end must be closed, or read would never see the end of the output.
  close(pipeEnds[1]);
  CommandResult result;
  char buffer[65536];
  ssize_t n;
  while ((n = read(pipeEnds[0], buffer, sizeof(buffer))) > 0) result.output.append(buffer, static_cast<size_t>(n));
  close(pipeEnds[0]);
  int status = 0;
  // Waiting comes after the pipe is drained, since a child blocked on a full pipe would never
  // exit.
  waitpid(child, &status, 0);
  // A child killed by a signal gives 128 plus its number, so signal 11 gives 139.
  result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

bool IsWellFormedXml(const std::string& path) {
  xmlDocPtr doc = xmlReadFile(path.c_str(), nullptr, XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
  if (!doc) return false;
  xmlFreeDoc(doc);
  return true;
}
