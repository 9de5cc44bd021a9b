// The visibility run: its switches and help, and the rows of the
// visibility lump built from the flow's per-side results.
#pragma once

#include <cstdint>
#include <string>

// Entry of the run; argv[0] is the mode switch itself.
int VisMain(int argc, char** argv);

void PrintVisHelp();
// Parses the switches from argv[1] on into the settings and returns the index
// of the file argument, which must be the last one.
int ParseVisSwitches(int argc, char** argv);
// Refuses a loaded portal file whose cluster count is not the level's.
void CheckPortalClusters(const std::string& prtPath, const std::string& bspPath);
// Counts the sides not removed and the hints among them; returns the first.
int ReportActivePortals();
// The flow, then every cluster's row into the visibility lump.
void ComputeVisibility();
// Row of cluster c into the lump; returns the number of clusters it holds.
int BuildClusterRow(int c);
// Sets the clusters the sides of portalRow lead into, spread over merged
// clusters; returns the number of cluster bits set.
int ClusterBitsFromPortalBits(const uint64_t* portalRow, uint64_t* clusterRow);
