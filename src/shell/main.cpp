#include "shell/driver.h"

int main(int argc, char** argv) { return BraskMain(argc, argv); }
