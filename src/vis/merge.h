// The two steps of -merge: joining neighbouring clusters whose union stays
// convex, then joining coplanar portal sides between the same two clusters.
#pragma once

#include <vector>

#include "vis/visdata.h"

void MergeClusters();
void MergeCoplanarPortals();

// Merges cluster l1 into l2 when their union is convex and the joined lists
// fit; false (and nothing changed) otherwise.
bool TryMergeClusterPair(int l1, int l2);
// True when a point of either polygon lies more than 0.2 in front of the other's plane.
bool WindingsConcave(const VisPortal& a, const VisPortal& b);
// Points every side that is not removed at the cluster its old one was merged into.
void RelinkMergedPortals();
// Joins two polygons that share an edge into one convex polygon of at most 64
// points, dropping corners where the outline runs straight. The polygons run
// counter-clockwise seen from the front of normal, as the sides of the portal
// file do. False when they share no edge, a corner would be reflex, or the
// result would have too many points.
bool MergePortalWindings(const std::vector<Vec3>& f1, const std::vector<Vec3>& f2, const Vec3& normal,
                         std::vector<Vec3>& merged);
