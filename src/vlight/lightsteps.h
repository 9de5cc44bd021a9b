// The lighting run's steps that the volume lighter runs on the level: the
// grid size key, the lightmap lump's size, the brush-model origins, the grid
// and vertex light, and the tracer for the surfaces volumes leave alone.
#pragma once

// The world's "gridsize" key into the shared light settings.
void ReadGridSize();
// Allocates the lightmap lump anew, zero-filled, one page for each page index in use.
void CountVolumeLightmaps();
// Marks every surface of a brush model entity with an "origin" key.
void MarkModelOriginSurfaces();
// The light grid, vertex and model lighting, as -nogrid and -novertex allow.
void LightGridAndVertices();
// Lights one surface's lightmap with the tracer.
void TraceSurfaceLightmap(int surface);
