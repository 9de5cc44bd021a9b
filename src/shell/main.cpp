#include "base/output.h"
#include "shell/driver.h"

namespace {

struct Arguments {
  int argc;
  char** argv;
};

int RunBrask(void* context) {
  Arguments* arguments = static_cast<Arguments*>(context);
  return BraskMain(arguments->argc, arguments->argv);
}

}  // namespace

int main(int argc, char** argv) {
  Arguments arguments{argc, argv};
  return EndOutOfMemoryThroughError(RunBrask, &arguments);
}
