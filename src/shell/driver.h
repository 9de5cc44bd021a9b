// The mode driver: banner, mode selection, the compile run's switches, the
// usage, help and version texts.
#pragma once

#include <string>

#include "base/output.h"  // DurationText, PrintProcessDuration

int BraskMain(int argc, char** argv);

// Parses the compile switches from argv[1] on into the settings and returns
// the index of the first argument that is not a switch.
int ParseCompileSwitches(int argc, char** argv);
// Steps of the compile run from the feedback clean-up to the end.
void CompileMain(int argc, char** argv);
// Names the outputs after the map argument and deletes the stale .prt, .lin
// and .reg files.
void SetCompilePaths(const std::string& mapArgument);

std::string UsageText();
void PrintCompileHelp();
void PrintVersion();
void RefreshEntities();

