// Cutting every lightmapped draw surface into planar facets with their edge
// planes and lightmap and texture matrices, and entering each surface into
// the surface list of every cluster its facets reach.
#pragma once

#include "formats/bspfile.h"
#include "vlight/vlightdata.h"

// Creates every LitSurface and its facets, then links surfaces to clusters.
void BuildFacets();
// Fill one facet from draw vertices of the surface; false when rejected.
bool FacetFromTriangle(int surface, Facet& facet, const DrawVert& a, const DrawVert& b, const DrawVert& c);
bool FacetFromQuad(int surface, Facet& facet, const DrawVert& a, const DrawVert& b, const DrawVert& c,
                   const DrawVert& d);
bool PlanesMatch(const PlaneEquation& a, const PlaneEquation& b);
// Enters every LitSurface into the surface runs of the clusters its facets reach.
void LinkSurfacesToClusters();
// The sample size a surface's lightmap was laid out with.
int SurfaceSampleSize(int surface, const ShaderInfo* shader);
// Solves rows . x = rhs for three rows by elimination with partial pivoting;
// a step whose pivot is exactly 0 is left out.
void SolveThreeByThree(const Vec3 rows[3], const float rhs[3], float out[3]);
