// The volume lighting run: switches, phases, the casting phase and the
// tracer's share of the surfaces.
#pragma once

// Entry; argv[0] is the mode switch itself. Returns 0.
int RunVolumeLight(int argc, char** argv);
// Casts every light, bounces, and stores the lightmaps.
void CastAllLights();
// Lights the surfaces the volumes leave to the tracer.
void ForcedTraceLight();
// The help text's lines.
void PrintVolumeLightHelp();
