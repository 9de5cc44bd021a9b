/*
 * Tests a level's cluster visibility rows by random sampling: two points with a clear line between
 * them must lie in clusters that see each other. ReadLevel loads and validates the tables it needs
 * from the file, and the walks in Level rely on those checks. CheckVisConservative gathers the
 * open leaves, draws point pairs, traces each segment through the tree and looks up the rows for
 * clear pairs. DescribeVisCheck turns the counts into text.
 */
#include "vis_check.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>

namespace {

// A segment this close to an opaque leaf counts as blocked: a line that only
// grazes a wall is no sight line the rows must keep.
constexpr double CLEAR_MARGIN = 1.0;
// Limits the example texts; faults beyond it are still counted.
constexpr int MAX_EXAMPLES = 8;

struct Plane {
  float normal[3];
  float dist;
};
// A child of zero or more is a node index; a negative one is leaf -(c + 1), so -1 is leaf 0 and -5
// is leaf 4.
struct Node {
  int32_t plane;
  int32_t child[2];
};
// A negative cluster marks the leaf as opaque.
struct Leaf {
  int32_t cluster;
  int32_t mins[3];
  int32_t maxs[3];
};
struct Point {
  double v[3];
};

// Assembles a little-endian word whatever the host's byte order. There is no bounds check here, so
// callers must have checked the range.
int32_t Word(const std::string& bytes, size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; i--) v = (v << 8) | static_cast<uint8_t>(bytes[at + static_cast<size_t>(i)]);
  int32_t out;
  std::memcpy(&out, &v, 4);
  return out;
}
float Float(const std::string& bytes, size_t at) {
  int32_t w = Word(bytes, at);
  float f;
  std::memcpy(&f, &w, 4);
  return f;
}

struct Level {
  std::vector<Plane> planes;
  std::vector<Node> nodes;
  std::vector<Leaf> leafs;
  float worldMins[3] = {0, 0, 0}, worldMaxs[3] = {0, 0, 0};
  int32_t clusters = 0, rowBytes = 0;
  std::string rows;

  // Each row belongs to the cluster looking, with one bit per cluster seen: for to = 11 that is
  // byte 1, bit 3. Both numbers must be below clusters.
  bool Sees(int from, int to) const {
    const size_t at = static_cast<size_t>(from) * static_cast<size_t>(rowBytes) + static_cast<size_t>(to >> 3);
    return (static_cast<uint8_t>(rows[at]) >> (to & 7)) & 1;
  }

  // Signed distance to the node's plane, positive on the side of child[0].
  double Distance(const Node& node, const Point& p) const {
    const Plane& plane = planes[static_cast<size_t>(node.plane)];
    return p.v[0] * plane.normal[0] + p.v[1] * plane.normal[1] + p.v[2] * plane.normal[2] - plane.dist;
  }

  // Walks down from node 0, so the tree must not be empty. A point exactly on a plane goes to the
  // front child.
  int LeafOf(const Point& p) const {
    int n = 0;
    while (n >= 0) {
      const Node& node = nodes[static_cast<size_t>(n)];
      n = Distance(node, p) >= 0 ? node.child[0] : node.child[1];
    }
    return -(n + 1);
  }

  // False when the segment comes within the margin of an opaque leaf.
  bool SegmentClear(const Point& a, const Point& b) const {
    // A subtree still to visit, with the stretch of the segment, as fractions from a to b, that
    // can reach it.
    struct Item {
      int node;
      double t0, t1;
    };
    std::vector<Item> stack{{0, 0.0, 1.0}};
    while (!stack.empty()) {
      Item item = stack.back();
      stack.pop_back();
      if (item.node < 0) {
        // One opaque leaf within reach settles the answer for the whole segment.
        if (leafs[static_cast<size_t>(-(item.node + 1))].cluster < 0) return false;
        continue;
      }
      const Node& node = nodes[static_cast<size_t>(item.node)];
      const double da = Distance(node, a), db = Distance(node, b);
      // d(t) = da + (db - da) t; front holds d >= -margin, back d <= margin.
      auto part = [&](double sign, int child) {
        // Solves base + slope * t >= 0 for one side. With da = 5 and db = -5 the front keeps t up
        // to 0.6 and the back starts at 0.4, so the stretch from 0.4 to 0.6 goes down both sides.
        const double base = sign * da + CLEAR_MARGIN, slope = sign * (db - da);
        double lo = item.t0, hi = item.t1;
        // The segment runs parallel to the plane, so it is wholly inside this side or wholly
        // outside, and dividing by slope is avoided.
        if (slope == 0.0) {
          if (base < 0.0) return;
        } else if (slope > 0.0) {
          lo = std::max(lo, -base / slope);
        } else {
          hi = std::min(hi, -base / slope);
        }
        // A stretch shrunk to a single point still counts as touching.
        if (lo <= hi) stack.push_back({child, lo, hi});
      };
      part(-1.0, node.child[1]);
      part(1.0, node.child[0]);
    }
    return true;
  }
};

// Fills level from the file, or sets error and returns false. Planes and leaves are read before
// nodes because each node is checked against both tables.
bool ReadLevel(const std::string& path, Level& level, std::string& error) {
  std::ifstream in(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // 144 bytes hold the directory up to lump 16, the last one used: 8 + 17 * 8. A file that could
  // not be opened arrives here as empty bytes and fails too.
  if (bytes.size() < 144 || bytes.compare(0, 4, "ZBSP") != 0) {
    error = path + " is no level file";
    return false;
  }
  // Finds a lump's offset and record count, refusing one that leaves the file or does not hold
  // whole records. Lump 2, for instance, has its offset at byte 24 and its length at byte 28.
  auto lump = [&](int index, size_t record, size_t& offset, size_t& count) {
    const int32_t o = Word(bytes, 8 + 8 * static_cast<size_t>(index));
    const int32_t l = Word(bytes, 12 + 8 * static_cast<size_t>(index));
    if (o < 0 || l < 0 || static_cast<size_t>(o) + static_cast<size_t>(l) > bytes.size() || l % record) return false;
    offset = static_cast<size_t>(o);
    count = static_cast<size_t>(l) / record;
    return true;
  };
  size_t off, count;
  // The comma expression sets the error text and then returns false.
  if (!lump(2, 16, off, count)) return error = "bad planes lump", false;
  for (size_t i = 0; i < count; i++) {
    Plane p;
    for (int k = 0; k < 3; k++) p.normal[k] = Float(bytes, off + 16 * i + 4 * static_cast<size_t>(k));
    p.dist = Float(bytes, off + 16 * i + 12);
    level.planes.push_back(p);
  }
  if (!lump(4, 48, off, count)) return error = "bad leafs lump", false;
  for (size_t i = 0; i < count; i++) {
    Leaf leaf;
    const size_t at = off + 48 * i;
    leaf.cluster = Word(bytes, at);
    for (int k = 0; k < 3; k++) {
      leaf.mins[k] = Word(bytes, at + 8 + 4 * static_cast<size_t>(k));
      leaf.maxs[k] = Word(bytes, at + 20 + 4 * static_cast<size_t>(k));
    }
    level.leafs.push_back(leaf);
  }
  if (!lump(3, 36, off, count)) return error = "bad nodes lump", false;
  for (size_t i = 0; i < count; i++) {
    Node node;
    node.plane = Word(bytes, off + 36 * i);
    node.child[0] = Word(bytes, off + 36 * i + 4);
    node.child[1] = Word(bytes, off + 36 * i + 8);
    const bool planeOk = node.plane >= 0 && static_cast<size_t>(node.plane) < level.planes.size();
    // Children point forward or into the leaves, so every descent ends.
    for (int32_t c : node.child) {
      const bool ok = c < 0 ? static_cast<size_t>(-(int64_t(c) + 1)) < level.leafs.size()
                            : c > static_cast<int32_t>(i) && static_cast<size_t>(c) < count;
      if (!ok || !planeOk) return error = "node " + std::to_string(i) + " is broken", false;
    }
    level.nodes.push_back(node);
  }
  // The tree walks start at node 0 without checking that it exists.
  if (level.nodes.empty()) return error = "the level has no world tree", false;
  if (!lump(7, 40, off, count) || count == 0) return error = "the level has no world model", false;
  for (int k = 0; k < 3; k++) {
    level.worldMins[k] = Float(bytes, off + 4 * static_cast<size_t>(k));
    level.worldMaxs[k] = Float(bytes, off + 12 + 4 * static_cast<size_t>(k));
  }
  if (!lump(16, 1, off, count) || count < 8) return error = "the level has no cluster rows", false;
  level.clusters = Word(bytes, off);
  level.rowBytes = Word(bytes, off + 4);
  // A row needs a bit for each cluster, so 10 clusters take at least 2 bytes. The product is taken
  // in 64 bits so that large counts cannot wrap past the size check.
  if (level.clusters < 0 || level.rowBytes < (level.clusters + 7) / 8 ||
      int64_t(level.clusters) * level.rowBytes + 8 > int64_t(count))
    return error = "the cluster rows do not fit their lump", false;
  // Drops the two leading counts, so that row 0 starts at byte 0 for Sees.
  level.rows = bytes.substr(off + 8, static_cast<size_t>(level.clusters) * static_cast<size_t>(level.rowBytes));
  return true;
}

}  // namespace

// Repeatable for a given level and seed. On an error the result carries its text; otherwise the
// counts narrow step by step from pairs to clear, crossCluster and faults.
VisCheckResult CheckVisConservative(const std::string& bspPath, int64_t pairs, uint32_t seed) {
  VisCheckResult result;
  Level level;
  if (!ReadLevel(bspPath, level, result.error)) return result;
  result.clusters = level.clusters;

  // The open leaves the world tree reaches; sub-models have leaves of their own.
  std::vector<int> open;
  std::vector<int> stack{0};
  while (!stack.empty()) {
    // This refers to an element of level.nodes, not of the stack, so it outlives the pop and the
    // pushes below.
    const Node& node = level.nodes[static_cast<size_t>(stack.back())];
    stack.pop_back();
    for (int32_t c : node.child) {
      if (c >= 0) {
        stack.push_back(c);
      } else if (level.leafs[static_cast<size_t>(-(c + 1))].cluster >= 0) {
        const int leaf = -(c + 1);
        // Keeps the later Sees lookups inside the rows.
        if (level.leafs[static_cast<size_t>(leaf)].cluster >= level.clusters) {
          result.error = "leaf " + std::to_string(leaf) + " has a cluster beyond the rows";
          return result;
        }
        open.push_back(leaf);
      }
    }
  }
  result.openLeaves = static_cast<int>(open.size());
  // Without open leaves sample could never finish, and its modulo would divide by zero.
  if (open.empty()) return result;

  std::mt19937 random(seed);
  auto uniform = [&](double lo, double hi) {
    // Dividing by 2 to the 32nd maps the generator's range onto 0 up to but not including 1.
    return lo + (hi - lo) * (static_cast<double>(random()) / 4294967296.0);
  };
  // Half the points are spread over the volume, half over the leaves, so the
  // small leaves by slanted brushes and detail get their share.
  auto sample = [&](Point& p, int& cluster) {
    for (;;) {
      if (random() & 1) {
        for (int k = 0; k < 3; k++) p.v[k] = uniform(level.worldMins[k], level.worldMaxs[k]);
        cluster = level.leafs[static_cast<size_t>(level.LeafOf(p))].cluster;
        // Points in opaque leaves are thrown away and the choice of method is made afresh.
        if (cluster >= 0) return;
        continue;
      }
      const int leaf = open[random() % open.size()];
      const Leaf& l = level.leafs[static_cast<size_t>(leaf)];
      // A leaf may fill little of its box, so after 16 misses another draw is made instead of
      // trying the same leaf forever.
      for (int attempt = 0; attempt < 16; attempt++) {
        // The box is in whole numbers and is widened by one unit each way; LeafOf decides whether
        // the point really belongs to the leaf.
        for (int k = 0; k < 3; k++) p.v[k] = uniform(l.mins[k] - 1.0, l.maxs[k] + 1.0);
        if (level.LeafOf(p) == leaf) {
          cluster = l.cluster;
          return;
        }
      }
    }
  };

  for (int64_t i = 0; i < pairs; i++) {
    Point a, b;
    int ca, cb;
    sample(a, ca);
    sample(b, cb);
    result.pairs++;
    if (!level.SegmentClear(a, b)) continue;
    result.clear++;
    // Within one cluster there is no row entry to test.
    if (ca == cb) continue;
    result.crossCluster++;
    // Both directions must be set, so a one-sided row counts as a fault.
    if (level.Sees(ca, cb) && level.Sees(cb, ca)) continue;
    result.faults++;
    if (result.examples.size() < MAX_EXAMPLES) {
      char text[256];
      std::snprintf(text, sizeof(text), "(%.2f %.2f %.2f) in cluster %d and (%.2f %.2f %.2f) in cluster %d: %s",
                    a.v[0], a.v[1], a.v[2], ca, b.v[0], b.v[1], b.v[2], cb,
                    level.Sees(ca, cb) ? "only the second row misses the first" :
                    level.Sees(cb, ca) ? "only the first row misses the second" : "neither row has the other");
      result.examples.push_back(text);
    }
  }
  return result;
}

std::string DescribeVisCheck(const VisCheckResult& result) {
  // An error replaces the counts, which mean nothing when the check did not run.
  if (!result.error.empty()) return "cannot check: " + result.error;
  std::string text = std::to_string(result.pairs) + " pairs in " + std::to_string(result.openLeaves) +
                     " open leaves of " + std::to_string(result.clusters) + " clusters, " +
                     std::to_string(result.clear) + " clear, " + std::to_string(result.crossCluster) +
                     " across clusters, " + std::to_string(result.faults) + " hidden";
  for (const std::string& example : result.examples) text += "\n  " + example;
  return text;
}
