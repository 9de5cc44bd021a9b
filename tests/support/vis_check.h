// Checks that a vised level's cluster rows never hide open space: pairs of
// points are sampled in the open leaves of the world tree, and every segment
// between them that stays clear of the opaque leaves must join two clusters
// that see each other in both rows. The level is read from its bytes, apart
// from the code under test.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct VisCheckResult {
  std::string error;  // set when the level cannot be checked (unreadable, no rows)
  int openLeaves = 0;
  int clusters = 0;
  int64_t pairs = 0;  // pairs of points sampled
  int64_t clear = 0;  // pairs whose segment crosses no opaque leaf
  int64_t crossCluster = 0;  // clear pairs whose points lie in two different clusters
  int64_t faults = 0;        // clear pairs whose clusters do not see each other
  std::vector<std::string> examples;  // the first faults, with points and clusters
};

// Samples the given number of pairs with a fixed seed, so a run repeats.
VisCheckResult CheckVisConservative(const std::string& bspPath, int64_t pairs, uint32_t seed = 1);

// One line for test messages and logs.
std::string DescribeVisCheck(const VisCheckResult& result);
