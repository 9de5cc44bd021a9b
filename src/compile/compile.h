// The compile run's stages after its switches and file names are settled:
// shader scripts, the map, the models and the level file.
#pragma once

#include <string>

// Frees the map's brushes and patches and empties every table of the compile
// run and the level tables, so a test or fuzz input starts clean.
void ResetCompileState();
enum class CompileResult {
  Written,          // every model compiled and the level file written
  LeakTestStopped,  // -leaktest met a leak: the leak is reported, nothing is written
};

// Returns once the trees that the models were done with are freed (they are
// freed on threads of their own while the compile goes on).
void WaitForReleasedTrees();
// Loads the shader scripts and the map, compiles every model and writes the level.
CompileResult CompileRun();
CompileResult ProcessModels();
// False when -leaktest stops the run at a leak.
bool ProcessWorldModel();
// The brush entity entityNum as a model with a one-leaf tree; its phases print
// their verbose lines only when verbose is set.
void ProcessSubModel(int entityNum, bool verbose);

// The world key "_blocksize": a non-negative integer, or the default 1024 with
// a warning (a negative block size would split without end); 0 means no grid.
int ParseBlockSize(const std::string& value);
