// The lighting run's steps that the volume lighter runs on the level: the
// grid size key, the lightmap lump's size, the brush-model origins, the grid
// and vertex light, and the tracer for the surfaces volumes leave alone.
#pragma once

// The world's "gridsize" key into the shared light settings.
void ReadGridSize();
// The lighting run's lightmap lump sizing, zero-filled.
void CountVolumeLightmaps();
// The lighting run's origins of brush models, marked per surface for the volume lighter.
void MarkModelOriginSurfaces();
// The light grid, vertex and model lighting, as -nogrid and -novertex allow.
void LightGridAndVertices();
// Lights one surface's lightmap with the tracer.
void TraceSurfaceLightmap(int surface);
