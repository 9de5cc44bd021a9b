// The compile run's stages after its switches and file names are settled:
// shader scripts, the map, the models and the level file.
#pragma once

void CompileRun();
