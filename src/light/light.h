// The lighting run: its entry and switches, and the order of its phases.
#pragma once

// Entry of the run; argv[0] is the mode switch itself ("-light").
int RunLight(int argc, char** argv);
void PrintLightHelp();
// Parses the switches from argv[1] on into the settings and returns the index
// of the file argument.
int ParseLightSwitches(int argc, char** argv);

// The world's "gridsize" key into the grid spacing, echoed.
void ReadWorldGridSize();
// The ambient light from the world's "_color" and "ambient".
void SetupAmbient();
// Everything the run does to the level in memory, from the sky and the trace
// set-up to the stitching of vertex light.
void LightLevel();
// The lighting phases in order, on a level whose lights and traces are made.
void LightWorld();
// Every table of the lighting modules, the settings and the trace, so a test
// starts clean.
void ResetLightRun();
