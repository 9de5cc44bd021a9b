/*
 * Keeps the per-surface tables of the loaded level and answers which leaf and cluster a point lies
 * in and what a cluster sees. SetModelOrigins fills the origin table from the entities, and
 * SetupClusters derives each surface's cluster from the leaf lists. Point queries walk the node
 * tree of the trace, so that must be built before LeafForPoint or the functions resting on it are
 * called. ClusterVisible reads single bits out of the visibility rows. Model and leaf lists are
 * checked against the level before they index a table, and a bad one ends the run with Error.
 */
#include "light/lightlevel.h"

#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "base/output.h"
#include "formats/bspfile.h"
#include "formats/entities.h"
#include "light/trace.h"

LightState lightState;

void AllocateSurfaceTables() {
  // A negative count would turn into a huge size in the cast, so it gives empty tables instead.
  const size_t count = static_cast<size_t>(bsp.numDrawSurfaces > 0 ? bsp.numDrawSurfaces : 0);
  lightState.surfaceOrigin.assign(count, Vec3());
  lightState.surfaceHasOrigin.assign(count, 0);
  lightState.surfaceClusters.clear();
  lightState.clustersMade = false;
}

void ResetLightState() {
  lightState.surfaceOrigin.clear();
  lightState.surfaceHasOrigin.clear();
  lightState.surfaceClusters.clear();
  lightState.clustersMade = false;
  lightState.spanningSurfaces = 0;
  lightState.visibleSamples = 0;
  lightState.occludedSamples = 0;
  lightState.subsampledSamples = 0;
}

void CountLightmaps() {
  PrintVerbose("--- Counting Lightmaps ---\n");
  // Starting at 0 means that a level whose surfaces all carry negative page numbers still gets one
  // page.
  int largest = 0;
  for (int i = 0; i < bsp.numDrawSurfaces; i++)
    if (bsp.drawSurfaces[i].lmIndex > largest) largest = bsp.drawSurfaces[i].lmIndex;
  // Checked before the multiplication so that no page number overflows it.
  if (static_cast<long long>(largest) + 1 > MAX_MAP_LIGHTING / LIGHTMAP_PAGE_BYTES) Error("MAX_MAP_LIGHTING exceeded");
  SetLightBytes((largest + 1) * LIGHTMAP_PAGE_BYTES);
  PrintVerbose("%9d drawSurfaces\n", bsp.numDrawSurfaces);
  PrintVerbose("%9d lightmaps\n", largest + 1);
}

namespace {

// The model's draw surfaces, checked against the level's.
const BspModel& CheckedModel(int number) {
  const BspModel& m = bsp.models[number];
  // The end is summed in 64 bits, so a start and count near the int limit cannot wrap around and
  // pass.
  if (m.surfaceStart < 0 || m.surfaceCount < 0 ||
      static_cast<long long>(m.surfaceStart) + m.surfaceCount > bsp.numDrawSurfaces)
    Error("Model %i lists draw surfaces %i to %lld, outside the %i of the level", number, m.surfaceStart,
          static_cast<long long>(m.surfaceStart) + m.surfaceCount - 1, bsp.numDrawSurfaces);
  return m;
}

}  // namespace

void SetModelOrigins() {
  // Only a size mismatch makes new tables; otherwise origins set earlier stay, and this call
  // writes over them.
  if (lightState.surfaceOrigin.size() != static_cast<size_t>(bsp.numDrawSurfaces)) AllocateSurfaceTables();
  for (int e = 0; e < entityTable.num_entities; e++) {
    const Entity* entity = &entityTable.entities[e];
    const char* model = EntityKeyValue(entity, "model");
    // Needs a model of the form "*number" and a non-empty origin; surfaces of other models keep
    // the zero origin.
    if (model[0] != '*' || !EntityKeyValue(entity, "origin")[0]) continue;
    char* end = nullptr;
    const long number = std::strtol(model + 1, &end, 10);
    // If end has not moved past the star, no digits were read.
    if (end == model + 1 || number < 0 || number >= bsp.numModels)
      Error("Entity %i names model \"%s\", not one of the %i models of the level", e, model, bsp.numModels);
    float origin[3];
    EntityKeyVector(entity, "origin", origin);
    if (!std::isfinite(origin[0]) || !std::isfinite(origin[1]) || !std::isfinite(origin[2]))
      Error("Entity %i: its \"origin\" \"%s\" is not made of finite numbers", e, EntityKeyValue(entity, "origin"));
    const BspModel& m = CheckedModel(static_cast<int>(number));
    for (int s = m.surfaceStart; s < m.surfaceStart + m.surfaceCount; s++) {
      lightState.surfaceOrigin[static_cast<size_t>(s)] = Vec3(origin[0], origin[1], origin[2]);
      lightState.surfaceHasOrigin[static_cast<size_t>(s)] = 1;
    }
  }
}

void SetupClusters() {
  PrintVerbose("--- Setting up Clusters ---\n");
  // Its own mark, so that a surface first seen in cluster 0 still counts as seen.
  constexpr int NOT_SEEN = INT_MIN;
  std::vector<int>& clusters = lightState.surfaceClusters;
  clusters.assign(static_cast<size_t>(bsp.numDrawSurfaces), NOT_SEEN);
  int spanning = 0;
  for (int l = 0; l < bsp.numLeafs; l++) {
    const BspLeaf& leaf = bsp.leafs[l];
    if (leaf.cluster == -1) continue;
    if (leaf.leafSurfaceStart < 0 || leaf.leafSurfaceCount < 0 ||
        static_cast<long long>(leaf.leafSurfaceStart) + leaf.leafSurfaceCount > bsp.numLeafSurfaces)
      Error("SetupClusters: leaf %i lists leaf surfaces %i to %lld, outside the %i of the level", l,
            leaf.leafSurfaceStart, static_cast<long long>(leaf.leafSurfaceStart) + leaf.leafSurfaceCount - 1,
            bsp.numLeafSurfaces);
    for (int k = 0; k < leaf.leafSurfaceCount; k++) {
      const int s = bsp.leafSurfaces[leaf.leafSurfaceStart + k];
      if (s < 0 || s >= bsp.numDrawSurfaces)
        Error("SetupClusters: leaf %i lists draw surface %i, outside the %i of the level", l, s, bsp.numDrawSurfaces);
      int& entry = clusters[static_cast<size_t>(s)];
      // -1 is final, so a surface is counted as spanning once, however many more leaves list it.
      if (entry == -1) continue;
      if (entry == NOT_SEEN) {
        entry = leaf.cluster;
      } else if (entry != leaf.cluster) {
        // A surface listed by leaves of clusters 3, 3 and 7 goes from unseen to 3, stays 3, then
        // becomes -1 and adds one to the count.
        entry = -1;
        spanning++;
      }
    }
  }
  // Starts at 1 because model 0 is the world, whose surfaces keep the cluster found through the
  // leaves.
  for (int m = 1; m < bsp.numModels; m++) {
    const BspModel& model = CheckedModel(m);
    for (int s = model.surfaceStart; s < model.surfaceStart + model.surfaceCount; s++) {
      int& entry = clusters[static_cast<size_t>(s)];
      // A surface the leaf loop counted as spanning leaves the count, since it is now -1 for
      // belonging to a brush model.
      if (entry == -1) spanning--;
      entry = -1;
    }
  }
  // A surface no leaf lists is in no cluster, as the unseen mark was meant to be.
  for (int& entry : clusters)
    if (entry == NOT_SEEN) entry = 0;
  lightState.spanningSurfaces = spanning;
  lightState.clustersMade = true;
  PrintVerbose("%d of %d surfaces spanning > 1 clusters\n", spanning, bsp.numDrawSurfaces);
}

int LeafForPoint(const Vec3& point) {
  const int root = TraceRootChild();
  const TraceNode* nodes = TraceNodes();
  const int nodeCount = TraceNodeCount();
  // No nodes is valid when the root is itself a leaf; the walk below then ends at once.
  if (!nodeCount && !(static_cast<uint32_t>(root) & TRACE_LEAF_BIT))
    Error("LeafForPoint: the trace structures are not built");
  // Children still to try when a point within 0.1 of a plane finds an opaque
  // leaf in front; explicit, since the level decides the depth.
  thread_local std::vector<uint32_t> pending;
  pending.clear();
  uint32_t child = static_cast<uint32_t>(root);
  for (;;) {
    while (!(child & TRACE_LEAF_BIT)) {
      const TraceNode& node = nodes[child];
      const float d =
          point[0] * node.normal[0] + point[1] * node.normal[1] + point[2] * node.normal[2] - node.dist;
      if (d > 0.1f) {
        child = static_cast<uint32_t>(node.children[0]);
      } else if (d < -0.1f) {
        child = static_cast<uint32_t>(node.children[1]);
      } else {
        // Too close to the plane to choose: the front side is tried now and the back side waits.
        pending.push_back(static_cast<uint32_t>(node.children[1]));
        child = static_cast<uint32_t>(node.children[0]);
      }
    }
    // An opaque leaf is the answer only when no side is left to try. The latest undecided plane is
    // taken up first.
    if (!(child & TRACE_OPAQUE_BIT) || pending.empty()) return static_cast<int>(child & TRACE_LEAF_MASK);
    child = pending.back();
    pending.pop_back();
  }
}

int ClusterForPoint(const Vec3& point) { return bsp.leafs[LeafForPoint(point)].cluster; }

bool ClusterVisible(int a, int b) {
  if (a < 0 || b < 0) return false;
  // Eight bytes or fewer hold no rows after the two header numbers, so every cluster then sees
  // every other.
  if (a == b || bsp.visDataSize <= 8) return true;
  int32_t clusterCount, rowBytes;
  std::memcpy(&clusterCount, bsp.visData, 4);
  std::memcpy(&rowBytes, bsp.visData + 4, 4);
  // A cluster the rows do not hold sees nothing; the reader checked that the rows fit the lump.
  if (a >= clusterCount || b / 8 >= rowBytes) return false;
  // Bit b of row a: with 8 bytes per row, a = 2 and b = 13 give byte 8 + 16 + 1 = 25, bit 5.
  return (bsp.visData[8 + static_cast<size_t>(a) * static_cast<size_t>(rowBytes) + static_cast<size_t>(b / 8)] >>
          (b % 8)) &
         1;
}

bool PointSeesCluster(const Vec3& point, int cluster) {
  const int own = ClusterForPoint(point);
  if (own < 0) return false;
  return ClusterVisible(own, cluster);
}

void CheckLightLeafs() {
  // Stays -1 without visibility rows, which makes the leaf count the limit below.
  int32_t rowClusters = -1;
  if (bsp.visDataSize > 8) std::memcpy(&rowClusters, bsp.visData, 4);
  // A cluster joins leaves, so there are never more of them than leaves.
  const int limit = rowClusters >= 0 ? rowClusters : bsp.numLeafs;
  for (int l = 0; l < bsp.numLeafs; l++) {
    const int cluster = bsp.leafs[l].cluster;
    if (cluster < -1 || cluster >= limit)
      Error("Leaf %i is in cluster %i; the level's clusters are -1 (opaque) and 0 to %i", l, cluster, limit - 1);
  }
}
