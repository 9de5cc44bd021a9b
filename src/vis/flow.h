// The portal flow: a coarse front test and flood through the clusters
// (mightsee), the order of the work items, and the fast, full, passage-only
// and passage flows that fill every side's cansee row.
//
// Rows are the same at every thread count: a flow that reads another side q
// reads q's cansee when q comes before it in vis.sortedPortals, parked until
// that row is finished, and q's mightsee otherwise, exactly what one thread
// sees.
#pragma once

#include "vis/visdata.h"

// Runs the whole flow on the worker threads with the switches in vis; every
// side that is not removed ends done with its cansee row.
void RunPortalFlow();

// The pieces, in the order RunPortalFlow calls them (exposed for tests).
void AllocateFlowRows();
void FrontAndFlood(int k);
void SortPortals();
void EstimatePassageMemory();
void BuildPassages(int i);
void FullFlow(int i);
void PassageOnlyFlow(int i);
void PassageFlow(int i);

// True when some point of t lies more than 0.1 in front of p's plane and
// some point of p more than 0.1 behind t's plane.
bool PortalInFront(const VisPortal& p, const VisPortal& t);
// Whether side k is in side p's n-th passage: seen through p and the n-th
// side of the cluster p leads into.
bool PassageBit(const VisPortal& p, int n, int k);
