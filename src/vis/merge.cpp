/*
 * Shrinks the portal graph in place before the flow runs. The cluster step moves one cluster's
 * faces and sides into a neighbour and leaves a merged link behind; the coplanar step then welds
 * sides of a surviving cluster that lead into the same neighbour. Sides are flagged removed rather
 * than erased, so side and cluster numbers stay valid as indexes. Clusters must be joined first,
 * because that can give two sides a common neighbour they did not have before.
 */
#include "vis/merge.h"

#include <cmath>

#include "base/output.h"

namespace {

bool PointsMatch(const Vec3& a, const Vec3& b) {
  for (int axis = 0; axis < 3; axis++)
    if (std::fabs(a[axis] - b[axis]) > 0.1f) return false;
  return true;
}

// Normals are compared with their sign, so two sides on one plane that face opposite ways do not
// match.
bool PlanesMatch(const PlaneEquation& a, const PlaneEquation& b) {
  for (int axis = 0; axis < 3; axis++)
    if (std::fabs(a.normal[axis] - b.normal[axis]) > 0.00001f) return false;
  return std::fabs(a.dist - b.dist) <= 0.01f;
}

enum CornerResult { CORNER_REJECT, CORNER_KEEP, CORNER_DROP };

// The corner of the merged outline at corner, where the edge along runs into
// it (or out of it) and test is the next point of the other polygon. up is the
// side from which the outline runs clockwise.
CornerResult TestCorner(const Vec3& corner, const Vec3& delta, const Vec3& test, const Vec3& up) {
  // sep points out of the outline, so d is how far test sticks out past the line of the edge. With
  // up (0,0,-1) and delta (64,0,0), sep is (0,-1,0): a test point 1 lower in y gives d = 1, a
  // reflex turn, while one level with the corner gives 0 and the corner is dropped.
  Vec3 sep;
  Vec3Cross(up, delta, sep);
  // An edge of zero length has no direction to test against.
  if (Vec3Normalise(sep, sep) == 0.0f) return CORNER_REJECT;
  Vec3 offset;
  Vec3Sub(test, corner, offset);
  const float d = Vec3Dot(offset, sep);
  if (d > 0.005f) return CORNER_REJECT;
  if (d < -0.005f) return CORNER_KEEP;
  return CORNER_DROP;
}

// Calls visit(record) for the faces and then the portal sides of a cluster,
// leaving out the sides that lead to other.
template <typename Visit>
bool AllRecords(const VisLeaf& leaf, int other, Visit visit) {
  for (int f : leaf.faces)
    if (!visit(vis.faces[f])) return false;
  for (int p : leaf.portals)
    if (vis.portals[p].leaf != other && !visit(vis.portals[p])) return false;
  return true;
}

}  // namespace

bool WindingsConcave(const VisPortal& a, const VisPortal& b) {
  // A record without a polygon cannot block a merge.
  if (a.winding.empty() || b.winding.empty()) return false;
  for (const Vec3& point : a.winding)
    if (PlaneDistance(point, b.plane) > 0.2f) return true;
  for (const Vec3& point : b.winding)
    if (PlaneDistance(point, a.plane) > 0.2f) return true;
  return false;
}

bool TryMergeClusterPair(int l1, int l2) {
  VisLeaf& first = vis.leafs[l1];
  VisLeaf& second = vis.leafs[l2];
  const bool convex = AllRecords(first, l2, [&](const VisPortal& a) {
    return AllRecords(second, l1, [&](const VisPortal& b) { return !WindingsConcave(a, b); });
  });
  if (!convex) return false;

  // Both joined lists must fit before anything changes.
  size_t portalCount = 0;
  // Sides between the two clusters vanish in the merge, so they do not count towards the limit; a
  // joined list of exactly 128 still fits.
  for (int p : first.portals) portalCount += vis.portals[p].leaf != l2;
  for (int p : second.portals) portalCount += vis.portals[p].leaf != l1;
  if (first.faces.size() + second.faces.size() > MAX_FACES_ON_LEAF || portalCount > MAX_PORTALS_ON_LEAF)
    return false;

  std::vector<int> faces = first.faces;
  faces.insert(faces.end(), second.faces.begin(), second.faces.end());
  std::vector<int> portals;
  portals.reserve(portalCount);
  // Every side between the pair goes, hint sides included, and the second loop does the same for
  // the opposite direction.
  for (int p : first.portals) {
    if (vis.portals[p].leaf != l2)
      portals.push_back(p);
    else
      vis.portals[p].removed = 1;
  }
  for (int p : second.portals) {
    if (vis.portals[p].leaf != l1)
      portals.push_back(p);
    else
      vis.portals[p].removed = 1;
  }
  second.faces = std::move(faces);
  second.portals = std::move(portals);
  first.faces.clear();
  first.portals.clear();
  // Sides in other clusters still lead into l1 at this point; RelinkMergedPortals has to run
  // before the next pair is tried.
  first.merged = l2;
  return true;
}

void RelinkMergedPortals() {
  // Links can chain: if 3 went into 7 and 7 into 9, a side leading to 3 ends up leading to 9.
  for (int k = 0; k < vis.numSides; k++) {
    VisPortal& p = vis.portals[k];
    if (p.removed) continue;
    while (vis.leafs[p.leaf].merged >= 0) p.leaf = vis.leafs[p.leaf].merged;
  }
}

void MergeClusters() {
  int total = 0;
  // A merge can make a pair possible that failed or was passed earlier, so passes repeat until one
  // changes nothing.
  for (;;) {
    int changes = 0;
    for (int j = 0; j < vis.portalclusters; j++) {
      if (vis.leafs[j].merged >= 0) continue;
      for (int index : vis.leafs[j].portals) {
        const VisPortal& p = vis.portals[index];
        // A hint side never starts a merge itself.
        if (p.removed || p.hint || p.leaf == j) continue;
        if (TryMergeClusterPair(j, p.leaf)) {
          RelinkMergedPortals();
          changes++;
          // The merge has just emptied the list this loop walks, so the loop must not go on.
          break;
        }
      }
    }
    total += changes;
    if (!changes) break;
  }
  Print("%6d leaves merged\n", total);
}

bool MergePortalWindings(const std::vector<Vec3>& f1, const std::vector<Vec3>& f2, const Vec3& normal,
                         std::vector<Vec3>& merged) {
  const int k1 = static_cast<int>(f1.size());
  const int k2 = static_cast<int>(f2.size());
  if (k1 < 3 || k2 < 3) return false;
  // The index wraps both ways: with four points, -1 gives 3 and 4 gives 0.
  auto at1 = [&](int i) -> const Vec3& { return f1[static_cast<size_t>(((i % k1) + k1) % k1)]; };
  auto at2 = [&](int j) -> const Vec3& { return f2[static_cast<size_t>(((j % k2) + k2) % k2)]; };

  // The shared edge: f1[i] -> f1[i + 1] is f2[j + 1] -> f2[j].
  int i = -1, j = -1;
  for (int a = 0; a < k1 && i < 0; a++)
    for (int b = 0; b < k2; b++)
      if (PointsMatch(at1(a), at2(b + 1)) && PointsMatch(at1(a + 1), at2(b))) {
        i = a;
        j = b;
        break;
      }
  if (i < 0) return false;

  // The sides run clockwise seen from behind their plane, so the corner test
  // looks from there and only convex corners pass.
  const Vec3 up(-normal[0], -normal[1], -normal[2]);
  const Vec3& p1 = at1(i);
  const Vec3& p2 = at1(i + 1);
  Vec3 delta;
  // At p1 the edge of f1 runs in and f2 carries on; at p2 the edge of f1 runs out, and the point
  // of f2 before it is tested.
  Vec3Sub(p1, at1(i - 1), delta);
  const CornerResult atP1 = TestCorner(p1, delta, at2(j + 2), up);
  Vec3Sub(at1(i + 2), p2, delta);
  const CornerResult atP2 = TestCorner(p2, delta, at2(j - 1), up);
  if (atP1 == CORNER_REJECT || atP2 == CORNER_REJECT) return false;

  const bool keepP1 = atP1 == CORNER_KEEP;
  const bool keepP2 = atP2 == CORNER_KEEP;
  // Each polygon gives all its points but one, so each shared corner comes in once, less the
  // dropped ones. Two squares side by side drop both corners: (4 - 1 - 1) + (4 - 1 - 1) = 4.
  const int count = (k1 - 1 - !keepP2) + (k2 - 1 - !keepP1);
  if (count > MAX_VIS_POINTS || count < 3) return false;
  // merged is cleared before f1 and f2 are read for the last time, so it must be a different
  // vector from both.
  merged.clear();
  merged.reserve(static_cast<size_t>(count));
  // This run starts at p2 and stops short of p1, which opens the second run.
  for (int k = 0; k < k1 - 1; k++)
    if (k > 0 || keepP2) merged.push_back(at1(i + 1 + k));
  for (int k = 0; k < k2 - 1; k++)
    if (k > 0 || keepP1) merged.push_back(at2(j + 1 + k));
  return true;
}

void MergeCoplanarPortals() {
  int merges = 0, hintMerges = 0;
  std::vector<Vec3> joined;
  for (int c = 0; c < vis.portalclusters; c++) {
    VisLeaf& leaf = vis.leafs[c];
    if (leaf.merged >= 0) continue;
    bool again = true;
    // The joined polygon has new edges that may fit sides already compared, so the search starts
    // over after each join.
    while (again) {
      again = false;
      for (size_t a = 0; a < leaf.portals.size() && !again; a++) {
        VisPortal& p1 = vis.portals[leaf.portals[a]];
        if (p1.removed) continue;
        for (size_t b = a + 1; b < leaf.portals.size(); b++) {
          VisPortal& p2 = vis.portals[leaf.portals[b]];
          if (p2.removed || p2.leaf != p1.leaf) continue;
          // Only polygons of one plane stay planar when joined.
          if (!PlanesMatch(p1.plane, p2.plane)) continue;
          if (!MergePortalWindings(p1.winding, p2.winding, p1.plane.normal, joined)) continue;
          p1.winding = joined;
          // Counted before the flags are combined; afterwards p1 would look like a hint whenever
          // p2 was one.
          if (p1.hint && p2.hint) hintMerges++;
          p1.hint |= p2.hint;
          ComputePortalSphere(p1);
          // The index stays in the cluster's list, so readers of the list have to check removed.
          p2.removed = 1;
          merges++;
          again = true;
          break;
        }
      }
    }
  }
  Print("%6d portals merged\n", merges);
  Print("%6d hint portals merged\n", hintMerges);
}
