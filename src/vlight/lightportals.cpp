/*
 * Turns portal text from a file or standard input into the cluster and portal tables in vlight.
 * The header is checked against fixed limits, the text's length and the level before any table is
 * sized from it. The portal lines are then read serially, their records are built in parallel, and
 * the cluster lists are filled serially again, so their order follows the file. Line i gives
 * records 2i and 2i + 1, which describe the same opening seen from its two sides.
 */
#include "vlight/lightportals.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "base/output.h"
#include "base/threads.h"
#include "common/files.h"
#include "formats/bspfile.h"
#include "formats/prtfile.h"
#include "vlight/vlightdata.h"

namespace {

// The centre is the average of the points and the radius the distance to the furthest one, so the
// sphere holds the whole portal but need not be the smallest. It divides by the point count, so
// the portal must have points.
void ComputeSphere(LightPortal& portal) {
  Vec3 total;
  for (const Vec3& p : portal.points) Vec3Add(total, p, total);
  Vec3Scale(total, 1.0f / static_cast<float>(portal.points.size()), portal.sphereOrigin);
  portal.sphereRadius = 0.0f;
  for (const Vec3& p : portal.points) {
    Vec3 d;
    Vec3Sub(p, portal.sphereOrigin, d);
    const float length = Vec3Length(d);
    if (length > portal.sphereRadius) portal.sphereRadius = length;
  }
}

// Counts a portal on its cluster as the line is read, so that a cluster
// with too many fails at the line that makes one too many.
void CountOnCluster(std::vector<int>& counts, int cluster, int line) {
  int& count = counts[static_cast<size_t>(cluster)];
  if (count >= MAX_PORTALS_ON_CLUSTER) Error("Leaf with too many portals: cluster %i at portal %i", cluster, line);
  count++;
}

// A portal file of another level would send volumes into clusters the level does not have.
void CheckClustersMatchLevel(int portalclusters) {
  const int64_t level = LightLevelClusterCount();
  if (portalclusters != level)
    Error("Load Portals: the portal file has %i clusters but the level has %lld; it belongs to another level",
          portalclusters, static_cast<long long>(level));
  for (int i = 0; i < bsp.numLeafs; i++)
    if (bsp.leafs[i].cluster >= portalclusters)
      Error("Load Portals: leaf %i lies in cluster %i, outside the portal file's %i clusters", i,
            bsp.leafs[i].cluster, portalclusters);
}

bool ReadStandardInput(std::string& text) {
  char chunk[65536];
  size_t got;
  while ((got = std::fread(chunk, 1, sizeof(chunk), stdin)) > 0) text.append(chunk, got);
  // fread returns 0 both at the end and on failure; only ferror tells them apart.
  return !std::ferror(stdin);
}

}  // namespace

int64_t LightLevelClusterCount() {
  // The visibility lump starts with a header of two 32-bit integers, the cluster count first. A
  // lump too short for it leaves the leaves to decide.
  if (bsp.visDataSize >= 8) {
    int32_t clusters = 0;
    std::memcpy(&clusters, bsp.visData, sizeof(clusters));
    return clusters;
  }
  return LeafClusterCount();
}

void LoadLightPortalText(const char* text, size_t length) {
  PortalFileReader reader(text, length);
  reader.nameHintLine = false;
  PortalFileHeader header;
  reader.ReadHeader(header);
  if (header.portalclusters >= MAX_LIGHT_CLUSTERS) Error("More than %d clusters in portal file\n", MAX_LIGHT_CLUSTERS);
  if (header.portalclusters < 0) Error("Load Portals: %i portalclusters is not a count", header.portalclusters);
  if (header.numportals < 0) Error("Load Portals: %i numportals is not a count", header.numportals);
  // Tested before the tables are sized, so a false count in a short file cannot ask for a huge
  // allocation.
  if (MinimumPortalFileBytes(header, false) > static_cast<int64_t>(length))
    Error("Load Portals: the header counts %i portals, more than the file's %lld bytes can hold", header.numportals,
          static_cast<long long>(length));
  CheckClustersMatchLevel(header.portalclusters);

  vlight.portalclusters = header.portalclusters;
  vlight.clusters.assign(static_cast<size_t>(header.portalclusters), LightCluster());
  vlight.portals.assign(2 * static_cast<size_t>(header.numportals), LightPortal());
  // The lines are read in order; each line's two records, which depend on
  // that line alone, are then made on the worker threads.
  std::vector<PortalFileLine> lines(static_cast<size_t>(header.numportals));
  std::vector<int> counts(static_cast<size_t>(header.portalclusters), 0);
  for (int i = 0; i < header.numportals; i++) {
    PortalFileLine& line = lines[static_cast<size_t>(i)];
    reader.ReadPortal(i, header.portalclusters, line);
    CountOnCluster(counts, line.clusters[0], i);
    CountOnCluster(counts, line.clusters[1], i);
  }
  RunWorkItems(header.numportals, false, [&lines](int i) {
    PortalFileLine& line = lines[static_cast<size_t>(i)];
    // The odd record keeps the line's plane and takes its points in reverse; the even one takes
    // the points as read and the negated plane. Each record's cluster is the one it leads to, not
    // the one that lists it.
    LightPortal& second = vlight.portals[2 * static_cast<size_t>(i) + 1];
    second.points.assign(line.points.rbegin(), line.points.rend());
    second.plane = line.plane;
    second.cluster = line.clusters[0];
    ComputeSphere(second);

    LightPortal& first = vlight.portals[2 * static_cast<size_t>(i)];
    // The move empties line.points, so the reversed copy above has to be made first.
    first.points = std::move(line.points);
    first.plane.normal = Vec3(-line.plane.normal[0], -line.plane.normal[1], -line.plane.normal[2]);
    first.plane.dist = -line.plane.dist;
    first.cluster = line.clusters[1];
    ComputeSphere(first);
  });
  for (int c = 0; c < header.portalclusters; c++)
    vlight.clusters[static_cast<size_t>(c)].portals.reserve(static_cast<size_t>(counts[static_cast<size_t>(c)]));
  for (int i = 0; i < header.numportals; i++) {
    const PortalFileLine& line = lines[static_cast<size_t>(i)];
    vlight.clusters[static_cast<size_t>(line.clusters[0])].portals.push_back(2 * i);
    vlight.clusters[static_cast<size_t>(line.clusters[1])].portals.push_back(2 * i + 1);
  }
}

void LoadLightPortals(const std::string& path) {
  if (path == "-") {
    std::string text;
    if (!ReadStandardInput(text)) Error("Load Portals: couldn't read %s\n", path.c_str());
    LoadLightPortalText(text.data(), text.size());
    return;
  }
  char* buffer = nullptr;
  const int64_t length = TryLoadWholeFile(path, &buffer);
  if (length < 0) Error("Load Portals: couldn't read %s\n", path.c_str());
  // Frees the buffer on leaving the scope, also when an exception passes through.
  struct Release {
    char* p;
    ~Release() { std::free(p); }
  } release{buffer};
  LoadLightPortalText(buffer, static_cast<size_t>(length));
}
