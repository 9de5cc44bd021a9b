// Lighting of the draw surfaces: one colour per lightmap texel and per vertex,
// the repair of dark vertex colours from the lightmaps, and the averaging of
// coincident vertices.
#pragma once

#include "common/mathlib.h"
#include "formats/mesh.h"

struct TraceWork;

// The colour all lights of work.lights, the sun and the ambient give the point
// with the normal. axes: the two texel step vectors, or null.
void LightSample(const Vec3& point, const Vec3& normal, const Vec3* axes, Vec3& color, bool testOcclusion,
                 bool forceSun, TraceWork& work);
// Work item: the lightmap texels and vertex colours of one surface.
void TraceSurface(int surfaceNum);
// The -extra reduction of 2 width x 2 height samples to width x height
// texels; wide adds the neighbouring samples of -extrawide, read from the
// samples only.
void ReduceExtraSamples(const Vec3* samples, int width, int height, bool wide, Vec3* texels);
// Twice the columns, with vertices at 1/4 and 3/4 of each span (positions and
// normals only).
MeshPtr DoubleMeshColumns(MeshPtr mesh);
// The vertex colours of one surface from work.lights; scale below 0 leaves the colour as lit.
void LightVertices(int surfaceNum, bool testOcclusion, bool forceSun, float scale, TraceWork& work);
// Work item: dark vertices of a lightmapped surface take the light of the texels around them.
void FixVertexLight(int surfaceNum);
void StitchVertexLight();
// The grid, vertex and model lighting of the volume lighting run.
void TraceVertexPass();

// Checks the surface's lightmap rectangle against the lightmaps lump; a
// rectangle outside it is a clear error naming the surface.
void CheckLightmapRectangle(int surfaceNum, int width, int height);
// Every range, index, size and number of the draw surfaces that the lighting
// reads, checked on the main thread before any work item starts.
void CheckLightSurfaces();
