// The compile run's stages after its switches and file names are settled:
// shader scripts, the map, the models and the level file.
#pragma once

#include <string>

// Loads the shader scripts and the map and compiles the models, as far as the
// compiler's stages exist.
void CompileRun();
void ProcessModels();
void ProcessWorldModel();

// The world key "_blocksize": a non-negative integer, or the default 1024 with
// a warning (a negative block size would split without end); 0 means no grid.
int ParseBlockSize(const std::string& value);
